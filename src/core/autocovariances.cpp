// Autocovariances of many chains' draws at a few lags, for the ESS of
// R/diagnostics.R: the same sums as chain_autocovariances() there, without
// its copies of the block (one per lag).
#include "checks.h"
#include <algorithm>
#include <cmath>

using namespace tolvane_core;

// yc: n x (m * V) centred draws, chain-major within each variable; lags in
// 0..n-1; cols in 1..V. Entry [k, b]: the mean over the m chains of
// sum_i yc[i] yc[i + lags[k]] / n, for variable cols[b]. The sums run in
// long double, as R's colSums() do, so that the values agree to rounding.
extern "C" SEXP _TolvaneCore_chain_autocovariances(SEXP yc, SEXP n_, SEXP m_, SEXP lags,
                                                   SEXP cols) {
    need_double(yc, "yc");
    SEXP dim = Rf_getAttrib(yc, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) Rf_error("`yc` must be a matrix.");
    const int nrow = INTEGER(dim)[0];
    const int ncol = INTEGER(dim)[1];
    const int n = scalar_int(n_, 1, INT_MAX, "n");
    const int m = scalar_int(m_, 1, INT_MAX, "m");
    if (nrow != n) Rf_error("`yc` must have `n` = %d rows, not %d.", n, nrow);
    if (ncol % m != 0) Rf_error("`yc` must have a multiple of `m` = %d columns, not %d.", m, ncol);
    need_integer(lags, "lags");
    need_range(lags, 0, n - 1, "lags");
    need_integer(cols, "cols");
    need_range(cols, 1, ncol / m, "cols");

    const R_xlen_t L = XLENGTH(lags);
    const R_xlen_t V = XLENGTH(cols);
    if (L > INT_MAX || V > INT_MAX) Rf_error("Too many `lags` or `cols`.");
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, (int)L, (int)V));
    double* o = REAL(out);
    const double* y = REAL(yc);
    const int* lag = INTEGER(lags);
    const int* col = INTEGER(cols);
    for (R_xlen_t b = 0; b < V; ++b) {
        const double* block = y + (R_xlen_t)(col[b] - 1) * m * n;
        for (R_xlen_t k = 0; k < L; ++k) {
            const int t = lag[k];
            long double chains = 0;
            for (int c = 0; c < m; ++c) {
                const double* x = block + (R_xlen_t)c * n;
                long double s = 0;
                for (int i = 0; i + t < n; ++i) s += x[i] * x[i + t];
                chains += (double)s;
            }
            o[k + b * L] = (double)(chains / m) / n;
        }
    }
    UNPROTECT(1);
    return out;
}

namespace {

// Checks shared by split_rhat and split_ess: x an N x B double matrix whose
// columns hold M chains of n draws each, chain c at rows starts[c] + 0..n-1
// (0-based), and skip a logical of length B. Returns N.
int split_checks(SEXP x, SEXP n_, SEXP starts, SEXP skip, int* n) {
    need_double(x, "x");
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) Rf_error("`x` must be a matrix.");
    const int N = INTEGER(dim)[0];
    *n = scalar_int(n_, 1, N > 0 ? N : 1, "n");
    need_integer(starts, "starts");
    if (XLENGTH(starts) < 1 || XLENGTH(starts) > INT_MAX)
        Rf_error("`starts` must hold at least one chain.");
    need_range(starts, 0, N - *n, "starts");
    if (TYPEOF(skip) != LGLSXP) Rf_error("`skip` must be a logical vector.");
    need_length(skip, INTEGER(dim)[1], "skip");
    const int* sk = LOGICAL(skip);
    for (R_xlen_t b = 0; b < XLENGTH(skip); ++b)
        if (sk[b] == NA_LOGICAL) Rf_error("`skip` must not be missing: entry %.0f is.", (double)(b + 1));
    return N;
}

}  // namespace

// R-hat (posterior's .rhat()) of each column of x from its M chains of n
// draws (see split_checks()), NA where skip is set or R-hat is NaN: the
// arithmetic of rhat_columns() in R/diagnostics.R, step for step (chain
// means summed in double, the other sums in long double as R's colSums()
// and colMeans() take them).
extern "C" SEXP _TolvaneCore_split_rhat(SEXP x, SEXP n_, SEXP starts, SEXP skip) {
    int n;
    const int N = split_checks(x, n_, starts, skip, &n);
    const int B = INTEGER(Rf_getAttrib(x, R_DimSymbol))[1];
    const int M = (int)XLENGTH(starts);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, B));
    double* r = REAL(out);
    double* means = (double*)R_alloc(M, sizeof(double));
    double* vars = (double*)R_alloc(M, sizeof(double));
    const int* st = INTEGER(starts);
    const int* sk = LOGICAL(skip);
    for (int b = 0; b < B; ++b) {
        if (sk[b]) {
            r[b] = NA_REAL;
            continue;
        }
        const double* col = REAL(x) + (R_xlen_t)b * N;
        for (int c = 0; c < M; ++c) {
            const double* y = col + st[c];
            double s = 0;
            for (int i = 0; i < n; ++i) s += y[i];
            means[c] = s / n;
            long double ss = 0;
            for (int i = 0; i < n; ++i) {
                const double d = y[i] - means[c];
                ss += d * d;
            }
            vars[c] = (double)ss / (n - 1);
        }
        long double grand = 0, within = 0;
        for (int c = 0; c < M; ++c) {
            grand += means[c];
            within += vars[c];
        }
        const double gm = (double)(grand / M);
        long double between = 0;
        for (int c = 0; c < M; ++c) {
            const double d = means[c] - gm;
            between += d * d;
        }
        const double bw = n * (double)between / (M - 1);
        const double w = (double)(within / M);
        const double v = std::sqrt((bw / w + n - 1) / n);
        r[b] = ISNAN(v) ? NA_REAL : v;
    }
    UNPROTECT(1);
    return out;
}

// Bulk ESS (posterior's .ess()) of each column of x from its M chains of n
// draws (see split_checks()), or with `below` (a double per column) that of
// the indicators x <= below. NA where skip is set, or the draws (the
// indicators) hold a missing value or never vary, or n < 3. The arithmetic
// of ess_columns() in R/diagnostics.R: autocovariances lag pair by lag pair
// only until Geyer's initial positive sequence ends, for each column alone.
extern "C" SEXP _TolvaneCore_split_ess(SEXP x, SEXP n_, SEXP starts, SEXP skip, SEXP below) {
    int n;
    const int N = split_checks(x, n_, starts, skip, &n);
    const int B = INTEGER(Rf_getAttrib(x, R_DimSymbol))[1];
    const int M = (int)XLENGTH(starts);
    if (below != R_NilValue) {
        need_double(below, "below");
        need_length(below, B, "below");
    }
    const R_xlen_t total = (R_xlen_t)n * M;
    SEXP out = PROTECT(Rf_allocVector(REALSXP, B));
    double* ess = REAL(out);
    double* yc = (double*)R_alloc(total, sizeof(double));
    double* mu = (double*)R_alloc(M, sizeof(double));
    const int jmax = n >= 5 ? (n - 4) / 2 : 0;  // ceiling((n - 5) / 2)
    // rho at lags 0..2 jmax + 1.
    double* rho = (double*)R_alloc(2 * (size_t)jmax + 2, sizeof(double));
    double* pairs = (double*)R_alloc((size_t)jmax + 1, sizeof(double));
    const int max_lag = 2 * jmax + 1;
    double* acv = (double*)R_alloc((size_t)max_lag + 1, sizeof(double));
    const int* st = INTEGER(starts);
    const int* sk = LOGICAL(skip);
    const double floor_tau = 1 / std::log10((double)total);
    for (int b = 0; b < B; ++b) {
        ess[b] = NA_REAL;
        if (sk[b] || n < 3) continue;
        const double* col = REAL(x) + (R_xlen_t)b * N;
        // The chains, as values or indicators; skipped if missing or constant.
        bool missing = false, varies = false;
        const double thr = below == R_NilValue ? 0 : REAL(below)[b];
        for (int c = 0; c < M && !missing; ++c) {
            const double* y = col + st[c];
            double* o = yc + (R_xlen_t)c * n;
            for (int i = 0; i < n; ++i) {
                const double v = below == R_NilValue ? y[i]
                                 : (ISNAN(y[i]) || ISNAN(thr)) ? NA_REAL
                                 : (y[i] <= thr ? 1.0 : 0.0);
                if (ISNAN(v)) {
                    missing = true;
                    break;
                }
                o[i] = v;
                if (v != yc[0]) varies = true;
            }
        }
        if (missing || !varies) continue;
        for (int c = 0; c < M; ++c) {
            double* o = yc + (R_xlen_t)c * n;
            long double s = 0;
            for (int i = 0; i < n; ++i) s += o[i];
            mu[c] = (double)(s / n);
            for (int i = 0; i < n; ++i) o[i] -= mu[c];
        }
        // Autocovariances four lags per pass over the chains (independent
        // sums run faster than one), each summed in the order of the lag
        // by lag sums, at lags 0..have - 1 so far.
        int have = 0;
        auto fill = [&](int upto) {
            while (have < upto) {
                const int t0 = have, L = std::min(4, max_lag + 1 - t0);
                long double chains[4] = {0, 0, 0, 0};
                for (int c = 0; c < M; ++c) {
                    const double* y = yc + (R_xlen_t)c * n;
                    long double s[4] = {0, 0, 0, 0};
                    const int common = n - (t0 + L - 1);
                    int i = 0;
                    if (L == 4) {
                        for (; i < common; ++i) {
                            const double v = y[i];
                            s[0] += v * y[i + t0];
                            s[1] += v * y[i + t0 + 1];
                            s[2] += v * y[i + t0 + 2];
                            s[3] += v * y[i + t0 + 3];
                        }
                    }
                    for (int l = 0; l < L; ++l)
                        for (int k = i; k + t0 + l < n; ++k) s[l] += y[k] * y[k + t0 + l];
                    for (int l = 0; l < L; ++l) chains[l] += (double)s[l];
                }
                for (int l = 0; l < L; ++l) acv[t0 + l] = (double)(chains[l] / M) / n;
                have += L;
            }
        };
        auto acov = [&](int t) {
            if (t >= have) fill(t + 1);
            return acv[t];
        };
        const double mean_var = acov(0) * n / (n - 1);
        double var_plus = mean_var * (n - 1) / n;
        if (M > 1) {
            long double g = 0;
            for (int c = 0; c < M; ++c) g += mu[c];
            const double gm = (double)(g / M);
            long double s = 0;
            for (int c = 0; c < M; ++c) {
                const double d = mu[c] - gm;
                s += d * d;
            }
            var_plus += (double)s / (M - 1);
        }
        auto rho_at = [&](double a) { return 1 - (mean_var - a) / var_plus; };
        // Pairs (2j, 2j + 1) up to the first not positive, or to jmax.
        int J = 0;
        for (;; ++J) {
            rho[2 * J] = J == 0 ? 1 : rho_at(acov(2 * J));
            rho[2 * J + 1] = rho_at(acov(2 * J + 1));
            pairs[J] = rho[2 * J] + rho[2 * J + 1];
            if (!(pairs[J] > 0) || J == jmax) break;
        }
        const double last_pair = pairs[J];
        const double even = rho[2 * J];
        // Summed in long double, as colSums() does.
        long double sum = 0;
        double run = 0;
        for (int j = 0; j < J; ++j) {
            run = j == 0 ? pairs[0] : std::min(pairs[j], run);
            sum += run;
        }
        double tau;
        if (J == 0) {
            tau = 2;
        } else {
            // ifelse(last_pair >= 0 | even > 0, even, 0), NA as R has it.
            const bool a = last_pair >= 0, e = even > 0;
            double add;
            if (a || e) add = even;
            else if (ISNAN(last_pair) || ISNAN(even)) add = NA_REAL;
            else add = 0;
            tau = -1 + 2 * (double)sum + add;
        }
        if (ISNAN(tau)) continue;
        tau = std::max(tau, floor_tau);
        ess[b] = (double)total / tau;
    }
    UNPROTECT(1);
    return out;
}
