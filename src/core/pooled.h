// The pooled prior's draw of K groups' strengths (R/prior_pooled.R's
// pooled_prior() with gamma parents), for the compiled sweeps: the
// strengths given their wins and exposures, then kappa, the parents'
// shape and the parents nu with the groups' and the common scale.
#ifndef TOLVANE_CORE_POOLED_H
#define TOLVANE_CORE_POOLED_H

#include "checks.h"

namespace tolvane_core {

struct Pooled {
    int K = 0;
    R_xlen_t S = 0;
    double kappa = 1, a = 1, k1 = 1, k2 = 1, scale = 1, low = 0;
    bool learn = false, rescale = false;
    double* nu = nullptr;
    // Working space: the items' sums over the groups, the groups' totals,
    // and K x S strengths, exposures and wins for callers that keep their
    // strengths set after set.
    double *L = nullptr, *T = nullptr, *tot = nullptr, *m = nullptr, *ex = nullptr,
           *won = nullptr;
};

// pooled = list(kappa, nu (S), a, kappa_prior (2), scale (NULL: a fixed),
// low) for K groups of S strengths, checked; nothing allocated.
Pooled check_pooled(SEXP pooled, int K, R_xlen_t S, bool rescale);

// The working space and a copy of nu (R_alloc).
void alloc_pooled(Pooled& p);

// m (K x S, column-major): the strengths drawn given the wins and
// exposures (K x S), then the prior's own parameters and the strengths'
// scales, as pooled_prior()'s draw() and update().
void pooled_draw(Pooled& p, double* m, const double* won, const double* ex);

// m (K x S): the prior's own parameters drawn given the strengths, and
// the strengths' scales, as pooled_prior()'s update().
void pooled_update(Pooled& p, double* m);

// list(kappa, nu, a): the prior's state after the sweeps.
SEXP pooled_state(const Pooled& p);

}  // namespace tolvane_core

#endif
