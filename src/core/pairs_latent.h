// The augmentation half of a sweep of paired comparisons, shared by the
// static sweeps (sweeps.cpp) and those over time (dynamic_sweeps.cpp).
#ifndef TOLVANE_CORE_PAIRS_LATENT_H
#define TOLVANE_CORE_PAIRS_LATENT_H

#include "checks.h"

namespace tolvane_core {

// The records of static paired comparisons and the priors, for the
// augmentation sweep, with its working space.
struct Pairs {
    R_xlen_t S = 0, P = 0;
    const int *si = nullptr, *sj = nullptr, *at_home = nullptr;
    const double *A = nullptr, *B = nullptr, *won = nullptr, *priors = nullptr;
    double n_ties = 0, home_won = 0;
    bool ties = false, has_home = false, rescale = false;
    double *z1 = nullptr, *z2 = nullptr, *ei = nullptr, *ej = nullptr;
};

Pairs check_pairs(SEXP lambda, SEXP theta, SEXP home, SEXP si, SEXP sj, SEXP A, SEXP B,
                  SEXP at_home, SEXP won, SEXP counts, SEXP priors, SEXP rescale);
void pairs_latent(const Pairs& d, const double* x, double& th, double& hm);

}  // namespace tolvane_core

#endif
