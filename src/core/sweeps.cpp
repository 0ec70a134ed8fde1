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
