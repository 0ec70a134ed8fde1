// Runs of augmentation sweeps of static paired comparisons in one call:
// the latent gammas of every record, theta and home given them, then the
// strengths from their gamma conditionals (rescaled), as bt_pair_step() and
// prior_gamma()$draw() of R/ do them. Every variate comes from R's
// generator in the order those R steps draw it, and every sum runs as R
// runs it (long double for sum(), double in record order for the
// incidence products), so that seeded draws are those of the R steps.
#include "checks.h"
#include <R_ext/Random.h>
#include <Rmath.h>
#include <cfloat>

using namespace tolvane_core;

namespace {

inline double floor_positive(double x) { return x < DBL_MIN ? DBL_MIN : x; }

}  // namespace

// lambda (S), theta, home: the state. si, sj (P, in 1..S): the records'
// strengths, in the order of their draws. A (P): shapes of i's side, the
// records' games without ties; B (P) those of j's side, NULL without ties.
// at_home (P, 0/1) or NULL without home advantage. won (S): the
// strengths' wins. counts: ties and home wins. priors: theta's, home's
// and the strengths' gamma (shape, rate) pairs. rescale: 0/1. keep (n,
// logical): which of the n sweeps are recorded, as rows of
// c(lambda, theta if ties, home if home).
extern "C" SEXP _TolvaneCore_pairs_sweeps(SEXP lambda, SEXP theta, SEXP home, SEXP si,
                                          SEXP sj, SEXP A, SEXP B, SEXP at_home, SEXP won,
                                          SEXP counts, SEXP priors, SEXP rescale,
                                          SEXP keep) {
    need_double(lambda, "lambda");
    const R_xlen_t S = XLENGTH(lambda);
    if (S < 1 || S > INT_MAX - 2) Rf_error("`lambda` must have 1 to %d entries.", INT_MAX - 2);
    need_double(theta, "theta");
    need_length(theta, 1, "theta");
    need_double(home, "home");
    need_length(home, 1, "home");
    need_integer(si, "si");
    const R_xlen_t P = XLENGTH(si);
    need_range(si, 1, (int)S, "si");
    need_integer(sj, "sj");
    need_length(sj, P, "sj");
    need_range(sj, 1, (int)S, "sj");
    need_double(A, "A");
    need_length(A, P, "A");
    const bool ties = B != R_NilValue;
    if (ties) {
        need_double(B, "B");
        need_length(B, P, "B");
    }
    const bool has_home = at_home != R_NilValue;
    if (has_home) {
        need_integer(at_home, "at_home");
        need_length(at_home, P, "at_home");
        need_range(at_home, 0, 1, "at_home");
    }
    need_double(won, "won");
    need_length(won, S, "won");
    need_double(counts, "counts");
    need_length(counts, 2, "counts");
    need_double(priors, "priors");
    need_length(priors, 6, "priors");
    const int resc = scalar_int(rescale, 0, 1, "rescale");
    if (TYPEOF(keep) != LGLSXP) Rf_error("`keep` must be a logical vector.");
    const R_xlen_t n = XLENGTH(keep);
    R_xlen_t kept = 0;
    for (R_xlen_t t = 0; t < n; ++t) {
        const int k = LOGICAL(keep)[t];
        if (k == NA_LOGICAL) Rf_error("`keep` must not be NA.");
        kept += k;
    }
    const R_xlen_t V = S + ties + has_home;
    if (kept > 0 && (double)kept * (double)V > (double)R_XLEN_T_MAX)
        Rf_error("Too many draws to record.");

    SEXP lam = PROTECT(Rf_duplicate(lambda));
    SEXP draws = PROTECT(Rf_allocMatrix(REALSXP, kept > INT_MAX ? 0 : (int)kept,
                                        V > INT_MAX ? 0 : (int)V));
    double* x = REAL(lam);
    double* out = REAL(draws);
    double th = REAL(theta)[0];
    double hm = REAL(home)[0];
    const int* ii = INTEGER(si);
    const int* jj = INTEGER(sj);
    const double* a_shape = REAL(A);
    const double* b_shape = ties ? REAL(B) : nullptr;
    const int* hr = has_home ? INTEGER(at_home) : nullptr;
    const double* w = REAL(won);
    const double n_ties = REAL(counts)[0];
    const double home_won = REAL(counts)[1];
    const double* pr = REAL(priors);
    const double shape = pr[4], rate = pr[5];
    const R_xlen_t PP = P > 0 ? P : 1;
    double* z1 = (double*)R_alloc(PP, sizeof(double));
    const bool split = ties || has_home;
    double* z2 = split ? (double*)R_alloc(PP, sizeof(double)) : nullptr;
    double* ei = (double*)R_alloc(S, sizeof(double));
    double* ej = (double*)R_alloc(S, sizeof(double));

    GetRNGstate();
    R_xlen_t row = 0;
    for (R_xlen_t t = 0; t < n; ++t) {
        // The records' sides, home's factor on i's where it played at home.
        if (ties) {
            for (R_xlen_t k = 0; k < P; ++k) {
                double a = x[ii[k] - 1];
                if (has_home && hr[k]) a = a * hm;
                z1[k] = Rf_rgamma(a_shape[k], 1 / (a + th * x[jj[k] - 1]));
            }
            for (R_xlen_t k = 0; k < P; ++k) {
                double a = x[ii[k] - 1];
                if (has_home && hr[k]) a = a * hm;
                z2[k] = Rf_rgamma(b_shape[k], 1 / (th * a + x[jj[k] - 1]));
            }
            const double u = th - 1;
            const double kk = Rf_rbinom(n_ties, u / (u + 2));
            long double s = 0;
            for (R_xlen_t k = 0; k < P; ++k) {
                double a = x[ii[k] - 1];
                if (has_home && hr[k]) a = a * hm;
                s += x[jj[k] - 1] * z1[k] + a * z2[k];
            }
            th = 1 + Rf_rgamma(pr[0] + n_ties + kk, 1 / (pr[1] + (double)s));
            // z1 becomes i's exposure, z2 j's.
            for (R_xlen_t k = 0; k < P; ++k) {
                const double zi = z1[k] + th * z2[k];
                const double zj = th * z1[k] + z2[k];
                z1[k] = zi;
                z2[k] = zj;
            }
        } else {
            for (R_xlen_t k = 0; k < P; ++k) {
                double a = x[ii[k] - 1];
                if (has_home && hr[k]) a = a * hm;
                z1[k] = Rf_rgamma(a_shape[k], 1 / (a + x[jj[k] - 1]));
            }
            // j's side keeps the gammas that home's factor then scales on i's.
            if (has_home) for (R_xlen_t k = 0; k < P; ++k) z2[k] = z1[k];
        }
        if (has_home) {
            long double s = 0;
            for (R_xlen_t k = 0; k < P; ++k)
                if (hr[k]) s += x[ii[k] - 1] * z1[k];
            hm = floor_positive(Rf_rgamma(pr[2] + home_won, 1 / (pr[3] + (double)s)));
            for (R_xlen_t k = 0; k < P; ++k)
                if (hr[k]) z1[k] = z1[k] * hm;
        }
        // Exposures: i's and j's sides summed apart, then added, as the two
        // incidence products; without ties or home one sum takes both.
        const double* zj = split ? z2 : z1;
        for (R_xlen_t s = 0; s < S; ++s) ei[s] = ej[s] = 0;
        if (split) {
            for (R_xlen_t k = 0; k < P; ++k) ei[ii[k] - 1] += z1[k];
            for (R_xlen_t k = 0; k < P; ++k) ej[jj[k] - 1] += zj[k];
            for (R_xlen_t s = 0; s < S; ++s) ei[s] = ei[s] + ej[s];
        } else {
            for (R_xlen_t k = 0; k < P; ++k) {
                ei[ii[k] - 1] += z1[k];
                ei[jj[k] - 1] += z1[k];
            }
        }
        for (R_xlen_t s = 0; s < S; ++s) x[s] = Rf_rgamma(shape + w[s], 1 / (rate + ei[s]));
        if (resc) {
            long double tot = 0;
            for (R_xlen_t s = 0; s < S; ++s) tot += x[s];
            const double f = Rf_rgamma((double)S * shape, 1 / rate) / (double)tot;
            for (R_xlen_t s = 0; s < S; ++s) x[s] = x[s] * f;
        }
        for (R_xlen_t s = 0; s < S; ++s) x[s] = floor_positive(x[s]);
        if (LOGICAL(keep)[t]) {
            for (R_xlen_t s = 0; s < S; ++s) out[row + s * kept] = x[s];
            if (ties) out[row + S * kept] = th;
            if (has_home) out[row + (S + ties) * kept] = hm;
            ++row;
        }
    }
    PutRNGstate();

    SEXP res = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(res, 0, lam);
    SET_VECTOR_ELT(res, 1, Rf_ScalarReal(th));
    SET_VECTOR_ELT(res, 2, Rf_ScalarReal(hm));
    SET_VECTOR_ELT(res, 3, draws);
    SEXP nm = Rf_allocVector(STRSXP, 4);
    Rf_setAttrib(res, R_NamesSymbol, nm);
    SET_STRING_ELT(nm, 0, Rf_mkChar("lambda"));
    SET_STRING_ELT(nm, 1, Rf_mkChar("theta"));
    SET_STRING_ELT(nm, 2, Rf_mkChar("home"));
    SET_STRING_ELT(nm, 3, Rf_mkChar("draws"));
    UNPROTECT(3);
    return res;
}

// Runs of augmentation sweeps of Plackett-Luce rankings with one set of
// strengths, as pl_grouped_step() and prior_gamma()$draw() of R/ do them
// on a layout of R/pl_layout.R: e (non-increasing, e[1] the N rows), the
// items of the kept positions (position after position), the rows'
// weights w (NULL: one ranking each), and the rows' rests: for sets of
// all items (`last` given) the unnamed items, or the last item of a row
// that names every item (0 for the others); otherwise the (rest_item,
// rest_row) pairs, rest_row non-decreasing. won (J): the items' choices.
extern "C" SEXP _TolvaneCore_pl_sweeps(SEXP lambda, SEXP e, SEXP items, SEXP w, SEXP last,
                                       SEXP rest_item, SEXP rest_row, SEXP won,
                                       SEXP priors, SEXP rescale, SEXP keep) {
    need_double(lambda, "lambda");
    const R_xlen_t J = XLENGTH(lambda);
    if (J < 1 || J > INT_MAX - 1) Rf_error("`lambda` must have 1 to %d entries.", INT_MAX - 1);
    need_integer(e, "e");
    const R_xlen_t E = XLENGTH(e);
    const int* ee = INTEGER(e);
    const int N = E > 0 ? ee[0] : 0;
    R_xlen_t npos = 0;
    for (R_xlen_t k = 0; k < E; ++k) {
        if (ee[k] == NA_INTEGER || ee[k] < 1 || ee[k] > N || (k > 0 && ee[k] > ee[k - 1]))
            Rf_error("`e` must be positive and non-increasing: entry %.0f is not.",
                     (double)(k + 1));
        npos += ee[k];
    }
    need_integer(items, "items");
    need_length(items, npos, "items");
    need_range(items, 1, (int)J, "items");
    const bool weighted = w != R_NilValue;
    if (weighted) {
        need_double(w, "w");
        need_length(w, N, "w");
    }
    const bool all = last != R_NilValue;
    R_xlen_t R = 0;
    if (all) {
        need_integer(last, "last");
        need_length(last, N, "last");
        need_range(last, 0, (int)J, "last");
    } else {
        need_integer(rest_item, "rest_item");
        R = XLENGTH(rest_item);
        need_range(rest_item, 1, (int)J, "rest_item");
        need_integer(rest_row, "rest_row");
        need_length(rest_row, R, "rest_row");
        need_range(rest_row, 1, N > 0 ? N : 1, "rest_row");
        const int* rr = INTEGER(rest_row);
        for (R_xlen_t h = 1; h < R; ++h)
            if (rr[h] < rr[h - 1]) Rf_error("`rest_row` must be non-decreasing.");
        if (R > 0 && N == 0) Rf_error("`rest_row` names rows that `e` does not have.");
    }
    need_double(won, "won");
    need_length(won, J, "won");
    need_double(priors, "priors");
    need_length(priors, 2, "priors");
    const int resc = scalar_int(rescale, 0, 1, "rescale");
    if (TYPEOF(keep) != LGLSXP) Rf_error("`keep` must be a logical vector.");
    const R_xlen_t n = XLENGTH(keep);
    R_xlen_t kept = 0;
    for (R_xlen_t t = 0; t < n; ++t) {
        const int k = LOGICAL(keep)[t];
        if (k == NA_LOGICAL) Rf_error("`keep` must not be NA.");
        kept += k;
    }
    if (kept > INT_MAX) Rf_error("Too many draws to record.");

    SEXP lam = PROTECT(Rf_duplicate(lambda));
    SEXP draws = PROTECT(Rf_allocMatrix(REALSXP, (int)kept, (int)J));
    double* x = REAL(lam);
    double* out = REAL(draws);
    const int* it = INTEGER(items);
    const double* wt = weighted ? REAL(w) : nullptr;
    const int* lst = all ? INTEGER(last) : nullptr;
    const int* ri = all ? nullptr : INTEGER(rest_item);
    const int* rr = all ? nullptr : INTEGER(rest_row);
    const double* wn = REAL(won);
    const double shape = REAL(priors)[0], rate = REAL(priors)[1];
    const R_xlen_t NN = N > 0 ? N : 1, PP = npos > 0 ? npos : 1;
    // start[k]: positions before position k's.
    R_xlen_t* start = (R_xlen_t*)R_alloc(E > 0 ? E : 1, sizeof(R_xlen_t));
    for (R_xlen_t k = 0, s = 0; k < E; s += ee[k], ++k) start[k] = s;
    double* suffix = (double*)R_alloc(PP, sizeof(double));
    double* value = (double*)R_alloc(PP, sizeof(double));
    double* rest = (double*)R_alloc(NN, sizeof(double));
    double* later = (double*)R_alloc(NN, sizeof(double));
    long double* acc = (long double*)R_alloc(J, sizeof(long double));
    long double* racc = (long double*)R_alloc(NN, sizeof(long double));
    int* mark = (int*)R_alloc(J, sizeof(int));
    R_xlen_t n_full = 0;
    if (all)
        for (int r = 0; r < N; ++r) n_full += lst[r] > 0;

    GetRNGstate();
    R_xlen_t row = 0;
    for (R_xlen_t t = 0; t < n; ++t) {
        // Each row's strength from position k on, from the last back.
        for (R_xlen_t k = E - 1; k >= 0; --k) {
            const R_xlen_t m = ee[k], next = k + 1 < E ? ee[k + 1] : 0;
            const int* col = it + start[k];
            double* sk = suffix + start[k];
            for (R_xlen_t r = 0; r < m; ++r) {
                const double v = x[col[r] - 1];
                sk[r] = r < next ? suffix[start[k + 1] + r] + v : v;
            }
        }
        // The rests' strengths, as rest_strength().
        if (all) {
            if (n_full == N) {
                for (int r = 0; r < N; ++r) rest[r] = x[lst[r] - 1];
            } else {
                long double tl = 0;
                for (R_xlen_t j = 0; j < J; ++j) tl += x[j];
                const double total = (double)tl;
                for (int r = 0; r < N; ++r) {
                    if (lst[r] > 0) {
                        rest[r] = x[lst[r] - 1];
                        continue;
                    }
                    rest[r] = total - suffix[r];
                    if (!(rest[r] < total * 0x1p-20)) continue;
                    // The unnamed items' strengths lost in the difference.
                    for (R_xlen_t j = 0; j < J; ++j) mark[j] = 0;
                    for (R_xlen_t k = 0; k < E && r < ee[k]; ++k) mark[it[start[k] + r] - 1] = 1;
                    long double s = 0;
                    for (R_xlen_t j = 0; j < J; ++j)
                        if (!mark[j]) s += x[j];
                    rest[r] = (double)s;
                }
            }
        } else {
            for (int r = 0; r < N; ++r) racc[r] = 0;
            for (R_xlen_t h = 0; h < R; ++h) racc[rr[h] - 1] += x[ri[h] - 1];
            for (int r = 0; r < N; ++r) rest[r] = (double)racc[r];
        }
        // The waits, from the last position back; value[] keeps the wait
        // still to come after each position.
        for (int r = 0; r < N; ++r) later[r] = 0;
        for (R_xlen_t k = E - 1; k >= 0; --k) {
            const R_xlen_t m = ee[k];
            const double* sk = suffix + start[k];
            double* vk = value + start[k];
            for (R_xlen_t r = 0; r < m; ++r) {
                vk[r] = later[r];
                const double gap = weighted ? Rf_rgamma(wt[r], 1.0) : Rf_rexp(1.0);
                later[r] = later[r] + gap / (sk[r] + rest[r]);
            }
        }
        // Exposures, summed by item in the order of item_bins().
        for (R_xlen_t j = 0; j < J; ++j) acc[j] = 0;
        if (all) {
            for (R_xlen_t p = 0; p < npos; ++p) acc[it[p] - 1] += value[p];
            long double tl = 0;
            for (int r = 0; r < N; ++r) tl += later[r];
            const double total = (double)tl;
            for (R_xlen_t j = 0; j < J; ++j) x[j] = total - (double)acc[j];
        } else {
            for (R_xlen_t k = 0; k < E; ++k) {
                const int* col = it + start[k];
                const double* vk = value + start[k];
                for (R_xlen_t r = 0; r < ee[k]; ++r) acc[col[r] - 1] += later[r] - vk[r];
            }
            for (R_xlen_t h = 0; h < R; ++h) acc[ri[h] - 1] += later[rr[h] - 1];
            for (R_xlen_t j = 0; j < J; ++j) x[j] = (double)acc[j];
        }
        // x holds the exposures: the strengths from their conditionals.
        for (R_xlen_t j = 0; j < J; ++j) x[j] = Rf_rgamma(shape + wn[j], 1 / (rate + x[j]));
        if (resc) {
            long double tl = 0;
            for (R_xlen_t j = 0; j < J; ++j) tl += x[j];
            const double f = Rf_rgamma((double)J * shape, 1 / rate) / (double)tl;
            for (R_xlen_t j = 0; j < J; ++j) x[j] = x[j] * f;
        }
        for (R_xlen_t j = 0; j < J; ++j) x[j] = floor_positive(x[j]);
        if (LOGICAL(keep)[t]) {
            for (R_xlen_t j = 0; j < J; ++j) out[row + j * kept] = x[j];
            ++row;
        }
    }
    PutRNGstate();

    SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(res, 0, lam);
    SET_VECTOR_ELT(res, 1, draws);
    SEXP nm = Rf_allocVector(STRSXP, 2);
    Rf_setAttrib(res, R_NamesSymbol, nm);
    SET_STRING_ELT(nm, 0, Rf_mkChar("lambda"));
    SET_STRING_ELT(nm, 1, Rf_mkChar("draws"));
    UNPROTECT(3);
    return res;
}
