// Each column of a block of draws sorted, and the average ranks of its
// values, for the summaries of R/diagnostics.R: what col_rank() there took
// from one radix sort of the whole block and a dozen passes over it.
#include "checks.h"
#include <Rmath.h>
#include <cstdint>
#include <cstring>

using namespace tolvane_core;

namespace {

// An unsigned key in the order of the doubles (-0 as 0).
inline uint64_t order_key(double v) {
    if (v == 0) v = 0;
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return (b >> 63) ? ~b : b ^ 0x8000000000000000ULL;
}

// Stable least-significant-digit radix sort of n keys with their indices,
// 11 bits at a time, digits that every key shares skipped. Sorted in place
// (key, idx), with tk, ti of n as workspace and count of 2048.
void radix_sort(uint64_t* key, int* idx, uint64_t* tk, int* ti, int n, int* count) {
    for (int shift = 0; shift < 64; shift += 11) {
        std::memset(count, 0, 2048 * sizeof(int));
        for (int k = 0; k < n; ++k) ++count[(key[k] >> shift) & 2047];
        if (n == 0 || count[(key[0] >> shift) & 2047] == n) continue;
        int at = 0;
        for (int c = 0; c < 2048; ++c) {
            const int m = count[c];
            count[c] = at;
            at += m;
        }
        for (int k = 0; k < n; ++k) {
            const int c = (int)((key[k] >> shift) & 2047);
            tk[count[c]] = key[k];
            ti[count[c]++] = idx[k];
        }
        std::memcpy(key, tk, (size_t)n * sizeof(uint64_t));
        std::memcpy(idx, ti, (size_t)n * sizeof(int));
    }
}

// The score of rank k / 2, k = 1..2N, as z_scale() computes it, at
// [k]: kept between calls (a summary makes one call per block of
// columns, all of N draws), in an R vector preserved from collection.
SEXP kept_scores = nullptr;
const double* scores(int N) {
    if (kept_scores && XLENGTH(kept_scores) == 2 * (R_xlen_t)N + 1) return REAL(kept_scores);
    SEXP v = PROTECT(Rf_allocVector(REALSXP, 2 * (R_xlen_t)N + 1));
    double* sc = REAL(v);
    sc[0] = NA_REAL;
    for (R_xlen_t k = 1; k <= 2 * (R_xlen_t)N; ++k)
        sc[k] = Rf_qnorm5(((double)k / 2 - 3.0 / 8) / ((double)N - 2 * 3.0 / 8 + 1), 0.0, 1.0,
                          1, 0);
    if (kept_scores) R_ReleaseObject(kept_scores);
    R_PreserveObject(v);
    kept_scores = v;
    UNPROTECT(1);
    return sc;
}

}  // namespace

// x: an N x B double matrix. Returns list(sorted, rank, runs, z): each
// column sorted ascending with missing values (NA, NaN) last, in their
// order; the average rank of each value (ties share their mean rank, each
// missing value its own position); each column's number of runs of equal
// values (each missing value a run of its own); and the normal scores of
// the ranks, qnorm((rank - 3/8) / (N + 1/4)) as posterior's z_scale() has
// them, NA in columns with a missing value. Ranks are halves of whole
// numbers, so qnorm() runs once per possible rank.
extern "C" SEXP _TolvaneCore_col_rank(SEXP x) {
    need_double(x, "x");
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) Rf_error("`x` must be a matrix.");
    const int N = INTEGER(dim)[0];
    const int B = INTEGER(dim)[1];
    SEXP sorted = PROTECT(Rf_allocMatrix(REALSXP, N, B));
    SEXP rank = PROTECT(Rf_allocMatrix(REALSXP, N, B));
    SEXP runs = PROTECT(Rf_allocVector(REALSXP, B));
    SEXP zs = PROTECT(Rf_allocMatrix(REALSXP, N, B));
    const int NN = N > 0 ? N : 1;
    uint64_t* key = (uint64_t*)R_alloc(NN, sizeof(uint64_t));
    uint64_t* tk = (uint64_t*)R_alloc(NN, sizeof(uint64_t));
    int* idx = (int*)R_alloc(NN, sizeof(int));
    int* ti = (int*)R_alloc(NN, sizeof(int));
    int* missing = (int*)R_alloc(NN, sizeof(int));
    int* count = (int*)R_alloc(2048, sizeof(int));
    const double* score = scores(N);
    const double* xx = REAL(x);
    for (int b = 0; b < B; ++b) {
        const double* col = xx + (R_xlen_t)b * N;
        double* s = REAL(sorted) + (R_xlen_t)b * N;
        double* r = REAL(rank) + (R_xlen_t)b * N;
        int n = 0, n_missing = 0;
        for (int i = 0; i < N; ++i) {
            if (ISNAN(col[i])) {
                missing[n_missing++] = i;
            } else {
                key[n] = order_key(col[i]);
                idx[n++] = i;
            }
        }
        radix_sort(key, idx, tk, ti, n, count);
        double n_runs = 0;
        for (int k = 0; k < n;) {
            int end = k + 1;
            while (end < n && key[end] == key[k]) ++end;
            // Positions k + 1 to end (1-based): their mean.
            const double mid = ((double)(k + 1) + (double)end) / 2;
            for (int h = k; h < end; ++h) {
                s[h] = col[idx[h]];
                r[idx[h]] = mid;
            }
            n_runs += 1;
            k = end;
        }
        for (int h = 0; h < n_missing; ++h) {
            s[n + h] = col[missing[h]];
            r[missing[h]] = n + h + 1;
        }
        REAL(runs)[b] = n_runs + n_missing;
        double* z = REAL(zs) + (R_xlen_t)b * N;
        for (int i = 0; i < N; ++i) z[i] = n_missing ? NA_REAL : score[(R_xlen_t)(2 * r[i])];
    }
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(res, 0, sorted);
    SET_VECTOR_ELT(res, 1, rank);
    SET_VECTOR_ELT(res, 2, runs);
    SET_VECTOR_ELT(res, 3, zs);
    SEXP nm = Rf_allocVector(STRSXP, 4);
    Rf_setAttrib(res, R_NamesSymbol, nm);
    SET_STRING_ELT(nm, 0, Rf_mkChar("sorted"));
    SET_STRING_ELT(nm, 1, Rf_mkChar("rank"));
    SET_STRING_ELT(nm, 2, Rf_mkChar("runs"));
    SET_STRING_ELT(nm, 3, Rf_mkChar("z"));
    UNPROTECT(5);
    return res;
}
