// The log-likelihood of paired comparisons (Rao and Kupper's, ties counted
// as a win each) and its gradient in the log-strengths, for the Hamiltonian
// move of R/bt_moves.R. Each value is computed as the R code it replaces
// computes it (same operations in the same order, sums in long double as
// R's sum() and cumsum() run them), so that seeded draws are unchanged.
#include "checks.h"
#include <algorithm>
#include <cmath>

using namespace tolvane_core;

namespace {

// log(sigmoid(z)) and sigmoid(z), as log_sigmoid() and sigmoid_fast().
inline double log_sigmoid(double z) {
    const double a = std::fabs(z);
    return 0.5 * (z - a) - std::log1p(std::exp(-a));
}
inline double sigmoid(double z) { return 1 / (1 + std::exp(-z)); }

// d, A and B of P records; c NULL (no ties) or one number.
R_xlen_t check_records(SEXP d, SEXP c, SEXP A, SEXP B) {
    need_double(d, "d");
    const R_xlen_t P = XLENGTH(d);
    need_double(A, "A");
    need_length(A, P, "A");
    need_double(B, "B");
    need_length(B, P, "B");
    if (c != R_NilValue) {
        need_double(c, "c");
        need_length(c, 1, "c");
    }
    return P;
}

}  // namespace

// With c: sum(A log sigmoid(d - c) + B log sigmoid(-d - c)). Without (no
// ties, c = 0): sum(G log sigmoid(d)) - sum(B d), G = A + B the games, as
// bt_log_post_wins() has it.
extern "C" SEXP _TolvaneCore_pairs_loglik(SEXP d, SEXP c, SEXP A, SEXP B) {
    const R_xlen_t P = check_records(d, c, A, B);
    const double* x = REAL(d);
    const double* a = REAL(A);
    const double* b = REAL(B);
    if (c == R_NilValue) {
        long double s1 = 0, s2 = 0;
        for (R_xlen_t k = 0; k < P; ++k) {
            s1 += (a[k] + b[k]) * log_sigmoid(x[k]);
            s2 += b[k] * x[k];
        }
        return Rf_ScalarReal((double)s1 - (double)s2);
    }
    const double cc = REAL(c)[0];
    long double s = 0;
    for (R_xlen_t k = 0; k < P; ++k)
        s += a[k] * log_sigmoid(x[k] - cc) + b[k] * log_sigmoid(-x[k] - cc);
    return Rf_ScalarReal((double)s);
}

// The gradient of that log-likelihood in the S log-strengths (records
// sorted by their first side i), then, when `home` is given, in the log
// home advantage, and with c the sum over records of A (1 - P(i)) +
// B (1 - P(j)) (minus the derivative in c). The per-record derivative f is
// A sigmoid(c - d) - B sigmoid(c + d), or A - G sigmoid(d) without ties;
// it is summed to each strength as bt_scatter() does: differences of its
// running sums at the ends of each strength's run of records, by i
// (`ends_i`, `strength_i`), then by j (records in `order_j`, `ends_j`,
// `strength_j`) with the sign reversed.
extern "C" SEXP _TolvaneCore_pairs_grad(SEXP d, SEXP c, SEXP A, SEXP B, SEXP ends_i,
                                        SEXP strength_i, SEXP order_j, SEXP ends_j,
                                        SEXP strength_j, SEXP S_, SEXP home) {
    const R_xlen_t P = check_records(d, c, A, B);
    if (P > INT_MAX) Rf_error("Too many records.");
    const int S = scalar_int(S_, 0, INT_MAX - 2, "S");
    need_integer(ends_i, "ends_i");
    need_range(ends_i, 1, (int)P, "ends_i");
    need_integer(strength_i, "strength_i");
    need_length(strength_i, XLENGTH(ends_i), "strength_i");
    need_range(strength_i, 1, S, "strength_i");
    need_integer(order_j, "order_j");
    need_length(order_j, P, "order_j");
    need_range(order_j, 1, (int)P, "order_j");
    need_integer(ends_j, "ends_j");
    need_range(ends_j, 1, (int)P, "ends_j");
    need_integer(strength_j, "strength_j");
    need_length(strength_j, XLENGTH(ends_j), "strength_j");
    need_range(strength_j, 1, S, "strength_j");
    const bool has_home = home != R_NilValue;
    if (has_home) {
        need_double(home, "home");
        need_length(home, P, "home");
    }
    const bool ties = c != R_NilValue;

    const double* x = REAL(d);
    const double* a = REAL(A);
    const double* b = REAL(B);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)S + has_home + ties));
    double* g = REAL(out);
    std::fill(g, g + XLENGTH(out), 0.0);
    double* f = (double*)R_alloc(P > 0 ? P : 1, sizeof(double));
    double* cs = (double*)R_alloc(P > 0 ? P : 1, sizeof(double));
    if (ties) {
        const double cc = REAL(c)[0];
        long double both = 0;
        for (R_xlen_t k = 0; k < P; ++k) {
            const double f1 = a[k] * sigmoid(cc - x[k]);
            const double f2 = b[k] * sigmoid(cc + x[k]);
            f[k] = f1 - f2;
            both += f1 + f2;
        }
        g[S + has_home] = (double)both;
    } else {
        for (R_xlen_t k = 0; k < P; ++k) f[k] = a[k] - (a[k] + b[k]) * sigmoid(x[k]);
    }
    // By i.
    long double run = 0;
    for (R_xlen_t k = 0; k < P; ++k) {
        run += f[k];
        cs[k] = (double)run;
    }
    const int* e = INTEGER(ends_i);
    const int* s = INTEGER(strength_i);
    for (R_xlen_t r = 0; r < XLENGTH(ends_i); ++r)
        g[s[r] - 1] = cs[e[r] - 1] - (r > 0 ? cs[e[r - 1] - 1] : 0.0);
    // By j.
    const int* o = INTEGER(order_j);
    run = 0;
    for (R_xlen_t k = 0; k < P; ++k) {
        run += f[o[k] - 1];
        cs[k] = (double)run;
    }
    e = INTEGER(ends_j);
    s = INTEGER(strength_j);
    for (R_xlen_t r = 0; r < XLENGTH(ends_j); ++r)
        g[s[r] - 1] = g[s[r] - 1] - (cs[e[r] - 1] - (r > 0 ? cs[e[r - 1] - 1] : 0.0));
    if (has_home) {
        const double* h = REAL(home);
        long double sh = 0;
        for (R_xlen_t k = 0; k < P; ++k) sh += f[k] * h[k];
        g[S] = (double)sh;
    }
    UNPROTECT(1);
    return out;
}
