// Small pieces the TolvaneCore routines share: the floor of a strength,
// R's slice step drawn as R/slice.R draws it, and named result lists.
#ifndef TOLVANE_CORE_COMMON_H
#define TOLVANE_CORE_COMMON_H

#include "checks.h"
#include <R_ext/Random.h>
#include <cfloat>
#include <cmath>

namespace tolvane_core {

// A strength kept positive, as pmax(x, .Machine$double.xmin) in R.
inline double floor_positive(double x) { return x < DBL_MIN ? DBL_MIN : x; }

// runif(1): R redraws 0 and 1.
inline double runif1() {
    double u;
    do u = unif_rand();
    while (u <= 0 || u >= 1);
    return u;
}

// slice_step(x, f, w, 50) of R/slice.R (Neal's stepping out and
// shrinkage), drawing rexp(1) and runif(1) in its order, so that the
// compiled moves' draws are the R moves'.
template <class F>
double slice_step(double x, F f, double w) {
    const int max_steps = 50;
    const double fx = f(x);
    if (std::isnan(fx)) return x;
    const double level = fx - exp_rand();
    double lo = x - w * runif1();
    double hi = lo + w;
    double j = std::floor(max_steps * runif1());
    double k = max_steps - 1 - j;
    while (j > 0 && f(lo) > level) {
        lo = lo - w;
        j = j - 1;
    }
    while (k > 0 && f(hi) > level) {
        hi = hi + w;
        k = k - 1;
    }
    for (int t = 0; t < 2000; ++t) {
        const double nw = lo + (hi - lo) * runif1();
        const double fn = f(nw);
        if (std::isfinite(fn) && fn > level) return nw;
        if (nw < x) lo = nw;
        else hi = nw;
    }
    return x;
}

// A list of n entries named `names`, holding `values` (or NULLs to set).
inline SEXP named_list(int n, const char** names, SEXP* values = nullptr) {
    SEXP res = PROTECT(Rf_allocVector(VECSXP, n));
    if (values)
        for (int k = 0; k < n; ++k) SET_VECTOR_ELT(res, k, values[k]);
    SEXP nm = Rf_allocVector(STRSXP, n);
    Rf_setAttrib(res, R_NamesSymbol, nm);
    for (int k = 0; k < n; ++k) SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
    UNPROTECT(1);
    return res;
}

}  // namespace tolvane_core

#endif
