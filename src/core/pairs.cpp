// The log-likelihood of paired comparisons (Rao and Kupper's, ties counted
// as a win each) and its gradient in the log-strengths, for the Hamiltonian
// move of R/bt_moves.R. pairs_loglik computes its value as the R code it
// replaced (sums in long double as R's sum() runs them); pairs_logprod and
// pairs_grad compute theirs as the compiled sweeps do (pairs_terms.h), so
// that the R moves and the compiled sweeps draw the same.
#include "checks.h"
#include "pairs_terms.h"
#include <algorithm>
#include <cmath>

using namespace tolvane_core;

namespace {

// sigmoid(z), as sigmoid_fast().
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

// The same sum, as the moves of bt_log_post() take it: the log of a
// product of the records' probabilities (LogProd), from the terms that
// the gradient takes (grad_lp() of sweeps.cpp gives the same value). `a`
// and `b` NULL: from d; else the records' sides' strengths (see
// wins_ab()), d serving the records whose terms are summed as logs.
extern "C" SEXP _TolvaneCore_pairs_logprod(SEXP d, SEXP c, SEXP A, SEXP B, SEXP sa, SEXP sb) {
    const R_xlen_t P = check_records(d, c, A, B);
    const bool sides = sa != R_NilValue;
    if (sides) {
        need_double(sa, "a");
        need_length(sa, P, "a");
        need_double(sb, "b");
        need_length(sb, P, "b");
    } else if (sb != R_NilValue) {
        Rf_error("`b` must be NULL without `a`.");
    }
    const double* x = REAL(d);
    const double* a = REAL(A);
    const double* b = REAL(B);
    const double* ea = sides ? REAL(sa) : nullptr;
    const double* eb = sides ? REAL(sb) : nullptr;
    LogProd ll;
    if (c == R_NilValue) {
        for (R_xlen_t k = 0; k < P; ++k) {
            if (sides) {
                double p1, p2;
                wins_ab(ea[k], eb[k], a[k], b[k], p1, p2);
                ll.add(p1, small_count(a[k]), a[k], x[k]);
                ll.add(p2, small_count(b[k]), b[k], -x[k]);
            } else {
                const double e = std::exp(-x[k]);
                wins_terms(ll, x[k], a[k], b[k], small_count(a[k]), small_count(b[k]), e,
                           1 / (1 + e));
            }
        }
        return Rf_ScalarReal(ll.value());
    }
    const double cc = REAL(c)[0];
    const double th = std::exp(cc);
    for (R_xlen_t k = 0; k < P; ++k) {
        double p1, p2;
        if (sides) {
            double f1, f2;
            ties_ab(ea[k], eb[k], th, a[k], b[k], f1, f2, p1, p2);
        } else {
            const double e1 = std::exp(-(cc - x[k]));
            const double e2 = std::exp(-(cc + x[k]));
            p1 = e1 * (1 / (1 + e1));
            p2 = e2 * (1 / (1 + e2));
        }
        ll.add(p1, small_count(a[k]), a[k], x[k] - cc);
        ll.add(p2, small_count(b[k]), b[k], -x[k] - cc);
    }
    return Rf_ScalarReal(ll.value());
}

// The gradient of that log-likelihood in the S log-strengths (records
// sorted by their first side i), then, when `home` is given, in the log
// home advantage, and with c the sum over records of A (1 - P(i)) +
// B (1 - P(j)) (minus the derivative in c). The per-record derivative f is
// A sigmoid(c - d) - B sigmoid(c + d), or A - G sigmoid(d) without ties;
// it is summed over each strength's run of records (run_sums()), by i
// (`ends_i`, `strength_i`), then by j (records in `order_j`, `ends_j`,
// `strength_j`) with the sign reversed.
// With `b` (the records' j sides' strengths), d holds their i sides'
// (see wins_ab()).
extern "C" SEXP _TolvaneCore_pairs_grad(SEXP d, SEXP c, SEXP A, SEXP B, SEXP ends_i,
                                        SEXP strength_i, SEXP order_j, SEXP ends_j,
                                        SEXP strength_j, SEXP S_, SEXP home, SEXP sb) {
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
    const bool sides = sb != R_NilValue;
    if (sides) {
        need_double(sb, "b");
        need_length(sb, P, "b");
    }

    const double* x = REAL(d);
    const double* eb = sides ? REAL(sb) : nullptr;
    const double* a = REAL(A);
    const double* b = REAL(B);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)S + has_home + ties));
    double* g = REAL(out);
    std::fill(g, g + XLENGTH(out), 0.0);
    double* f = (double*)R_alloc(P > 0 ? P : 1, sizeof(double));
    if (ties) {
        const double cc = REAL(c)[0];
        const double th = std::exp(cc);
        long double both = 0;
        for (R_xlen_t k = 0; k < P; ++k) {
            double f1, f2;
            if (sides) {
                double p1, p2;
                ties_ab(x[k], eb[k], th, a[k], b[k], f1, f2, p1, p2);
            } else {
                f1 = a[k] * sigmoid(cc - x[k]);
                f2 = b[k] * sigmoid(cc + x[k]);
            }
            f[k] = f1 - f2;
            both += f1 + f2;
        }
        g[S + has_home] = (double)both;
    } else if (sides) {
        double p1, p2;
        for (R_xlen_t k = 0; k < P; ++k) f[k] = wins_ab(x[k], eb[k], a[k], b[k], p1, p2);
    } else {
        for (R_xlen_t k = 0; k < P; ++k) f[k] = a[k] - (a[k] + b[k]) * sigmoid(x[k]);
    }
    // By i, then by j.
    run_sums(f, nullptr, INTEGER(ends_i), INTEGER(strength_i), (long)XLENGTH(ends_i), 1, g);
    run_sums(f, INTEGER(order_j), INTEGER(ends_j), INTEGER(strength_j), (long)XLENGTH(ends_j),
             -1, g);
    if (has_home) {
        const double* h = REAL(home);
        long double sh = 0;
        for (R_xlen_t k = 0; k < P; ++k) sh += f[k] * h[k];
        g[S] = (double)sh;
    }
    UNPROTECT(1);
    return out;
}
