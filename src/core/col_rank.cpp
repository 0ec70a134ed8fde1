// Each column of a block of draws sorted, and the average ranks of its
// values, for the summaries of R/diagnostics.R: what col_rank() there took
// from one radix sort of the whole block and a dozen passes over it.
#include "checks.h"
#include <algorithm>

using namespace tolvane_core;

namespace {

struct Keyed {
    double v;
    int i;
};

// Ascending, equal values in their order in the column (a stable sort).
inline bool before(const Keyed& a, const Keyed& b) { return a.v < b.v || (a.v == b.v && a.i < b.i); }

}  // namespace

// x: an N x B double matrix. Returns list(sorted, rank, runs): each column
// sorted ascending with missing values (NA, NaN) last, in their order; the
// average rank of each value (ties share their mean rank, each missing
// value its own position); and each column's number of runs of equal
// values (each missing value a run of its own).
extern "C" SEXP _TolvaneCore_col_rank(SEXP x) {
    need_double(x, "x");
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) Rf_error("`x` must be a matrix.");
    const int N = INTEGER(dim)[0];
    const int B = INTEGER(dim)[1];
    SEXP sorted = PROTECT(Rf_allocMatrix(REALSXP, N, B));
    SEXP rank = PROTECT(Rf_allocMatrix(REALSXP, N, B));
    SEXP runs = PROTECT(Rf_allocVector(REALSXP, B));
    Keyed* key = (Keyed*)R_alloc(N > 0 ? N : 1, sizeof(Keyed));
    int* missing = (int*)R_alloc(N > 0 ? N : 1, sizeof(int));
    const double* xx = REAL(x);
    for (int b = 0; b < B; ++b) {
        const double* col = xx + (R_xlen_t)b * N;
        double* s = REAL(sorted) + (R_xlen_t)b * N;
        double* r = REAL(rank) + (R_xlen_t)b * N;
        int n = 0, n_missing = 0;
        for (int i = 0; i < N; ++i) {
            if (ISNAN(col[i])) missing[n_missing++] = i;
            else key[n++] = Keyed{col[i], i};
        }
        std::sort(key, key + n, before);
        double n_runs = 0;
        for (int k = 0; k < n;) {
            int end = k + 1;
            while (end < n && key[end].v == key[k].v) ++end;
            // Positions k + 1 to end (1-based): their mean.
            const double mid = ((double)(k + 1) + (double)end) / 2;
            for (int h = k; h < end; ++h) {
                s[h] = key[h].v;
                r[key[h].i] = mid;
            }
            n_runs += 1;
            k = end;
        }
        for (int h = 0; h < n_missing; ++h) {
            s[n + h] = col[missing[h]];
            r[missing[h]] = n + h + 1;
        }
        REAL(runs)[b] = n_runs + n_missing;
    }
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(res, 0, sorted);
    SET_VECTOR_ELT(res, 1, rank);
    SET_VECTOR_ELT(res, 2, runs);
    SEXP nm = Rf_allocVector(STRSXP, 3);
    Rf_setAttrib(res, R_NamesSymbol, nm);
    SET_STRING_ELT(nm, 0, Rf_mkChar("sorted"));
    SET_STRING_ELT(nm, 1, Rf_mkChar("rank"));
    SET_STRING_ELT(nm, 2, Rf_mkChar("runs"));
    UNPROTECT(4);
    return res;
}
