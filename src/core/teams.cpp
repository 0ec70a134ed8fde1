// The sums of the moves on the log scale of team games and placings of
// teams (R/teams_moves.R), which their Hamiltonian move runs at every
// leapfrog step.
#include "checks.h"
#include <cmath>

using namespace tolvane_core;

// The Plackett-Luce log-likelihood of rankings of lineups (units) and its
// gradient in the units' log-strengths: one pass back over each row's
// positions for the stages' denominators, one forward for each unit's
// share of them. s: the units' strengths (L). Rows 1..n of weight w; position k holds
// rows 1..e[k], whose units are pos[start_k + r] (positions one after the
// other in `pos`); each row's rest (the units left after its last
// position) are the entries of `rest` whose `rest_row` is that row.
// Returns the weighted log-likelihood, followed by its gradient when
// `grad` is TRUE: sum w (log s_chosen - log(s of the units still in the
// running)), and per unit the weights of its choices less its strength
// times the sum of w / denominator over the stages it ran in.
extern "C" SEXP _TolvaneCore_team_rankings_loglik(SEXP s, SEXP w, SEXP e, SEXP pos,
                                                  SEXP rest, SEXP rest_row, SEXP grad) {
    need_double(s, "s");
    if (XLENGTH(s) > INT_MAX - 1) Rf_error("`s` is too long.");
    const int L = (int)XLENGTH(s);
    need_double(w, "w");
    if (XLENGTH(w) > INT_MAX - 1) Rf_error("`w` is too long.");
    const int n = (int)XLENGTH(w);
    need_integer(e, "e");
    need_range(e, 1, n, "e");
    need_integer(pos, "pos");
    need_range(pos, 1, L, "pos");
    need_integer(rest, "rest");
    need_range(rest, 1, L, "rest");
    need_integer(rest_row, "rest_row");
    need_length(rest_row, XLENGTH(rest), "rest_row");
    need_range(rest_row, 1, n, "rest_row");
    if (TYPEOF(grad) != LGLSXP || XLENGTH(grad) != 1 || LOGICAL(grad)[0] == NA_LOGICAL)
        Rf_error("`grad` must be TRUE or FALSE.");
    const R_xlen_t E = XLENGTH(e);
    const int* ep = INTEGER(e);
    R_xlen_t total = 0;
    for (R_xlen_t k = 0; k < E; ++k) total += ep[k];
    need_length(pos, total, "pos");
    const bool g = LOGICAL(grad)[0];
    const double* sp = REAL(s);
    const double* wp = REAL(w);
    const int* pp = INTEGER(pos);
    const int* rp = INTEGER(rest);
    const int* rr = INTEGER(rest_row);
    const R_xlen_t R = XLENGTH(rest);

    SEXP out = PROTECT(Rf_allocVector(REALSXP, g ? (R_xlen_t)L + 1 : 1));
    double* acc = (double*)R_alloc((size_t)n + 1, sizeof(double));
    double* den = (double*)R_alloc((size_t)total + 1, sizeof(double));
    for (int r = 0; r < n; ++r) acc[r] = 0;
    for (R_xlen_t k = 0; k < R; ++k) acc[rr[k] - 1] += sp[rp[k] - 1];
    long double ll = 0;
    R_xlen_t start = total;
    for (R_xlen_t k = E - 1; k >= 0; --k) {
        start -= ep[k];
        for (int r = 0; r < ep[k]; ++r) {
            const double x = sp[pp[start + r] - 1];
            acc[r] += x;
            den[start + r] = acc[r];
            ll += wp[r] * (std::log(x) - std::log(acc[r]));
        }
    }
    double* o = REAL(out);
    o[0] = (double)ll;
    if (g) {
        double* gr = o + 1;
        for (int u = 0; u < L; ++u) gr[u] = 0;
        // acc now holds each row's running sum of w / denominator.
        for (int r = 0; r < n; ++r) acc[r] = 0;
        for (R_xlen_t k = 0; k < E; ++k) {
            for (int r = 0; r < ep[k]; ++r) {
                acc[r] += wp[r] / den[start + r];
                const int u = pp[start + r] - 1;
                gr[u] += wp[r] - sp[u] * acc[r];
            }
            start += ep[k];
        }
        for (R_xlen_t k = 0; k < R; ++k) {
            const int u = rp[k] - 1;
            gr[u] -= sp[u] * acc[rr[k] - 1];
        }
    }
    UNPROTECT(1);
    return out;
}

// The weighted sums of the moves of team games over the lineups' entries:
// out[by[k]] += weight[k] * x[index[k]], out of length n. With index the
// entries' players and by their lineups it gives the lineups' strengths
// from the players'; with the two swapped it pulls a gradient in the
// lineups' log-strengths back onto the players.
extern "C" SEXP _TolvaneCore_team_sums(SEXP x, SEXP index, SEXP weight, SEXP by, SEXP n_) {
    need_double(x, "x");
    if (XLENGTH(x) > INT_MAX - 1) Rf_error("`x` is too long.");
    need_integer(index, "index");
    need_range(index, 1, (int)XLENGTH(x), "index");
    need_double(weight, "weight");
    need_length(weight, XLENGTH(index), "weight");
    const int n = scalar_int(n_, 0, INT_MAX - 1, "n");
    need_integer(by, "by");
    need_length(by, XLENGTH(index), "by");
    need_range(by, 1, n, "by");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    double* o = REAL(out);
    for (int k = 0; k < n; ++k) o[k] = 0;
    const double* xp = REAL(x);
    const double* wp = REAL(weight);
    const int* ip = INTEGER(index);
    const int* bp = INTEGER(by);
    for (R_xlen_t k = 0; k < XLENGTH(index); ++k) o[bp[k] - 1] += wp[k] * xp[ip[k] - 1];
    UNPROTECT(1);
    return out;
}
