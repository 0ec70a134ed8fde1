// Autocovariances of many chains' draws at a few lags, for the ESS of
// R/diagnostics.R: the same sums as chain_autocovariances() there, without
// its copies of the block (one per lag).
#include "checks.h"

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
