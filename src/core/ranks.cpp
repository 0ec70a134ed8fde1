// col_rank() of R/diagnostics.R: each column of a block of draws sorted
// (missing values last) with the average ranks of its values, as one
// radix order() of the whole block gave them: ties keep their order (a
// stable sort; -0 and 0 are one value), each missing value is a run of
// its own. A sort per column in place of one of the whole block and the
// R vector steps after it (a radix sort too, on the values' bits): the
// summaries of a fit rank every variable's draws twice.
#include "checks.h"
#include <cmath>
#include <cstdint>
#include <cstring>

using namespace tolvane_core;

namespace {

// A double's bits as an unsigned key in the order of the values, -0 as 0.
inline uint64_t key_of(double v) {
    if (v == 0) v = 0;
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return (b >> 63) ? ~b : (b | (uint64_t)1 << 63);
}

// Stable LSD radix sort of `at` (positions into x, the first `m` of them
// not missing) by key, a byte at a time, skipping bytes all keys share.
void radix_order(const double* x, R_xlen_t m, R_xlen_t* at, R_xlen_t* tmp, uint64_t* key,
                 uint64_t* ktmp) {
    for (R_xlen_t k = 0; k < m; ++k) key[k] = key_of(x[at[k]]);
    for (int shift = 0; shift < 64; shift += 8) {
        R_xlen_t count[257] = {0};
        for (R_xlen_t k = 0; k < m; ++k) ++count[((key[k] >> shift) & 0xff) + 1];
        bool one = false;
        for (int b = 1; b <= 256; ++b) one = one || count[b] == m;
        if (one) continue;
        for (int b = 1; b <= 256; ++b) count[b] += count[b - 1];
        for (R_xlen_t k = 0; k < m; ++k) {
            const R_xlen_t to = count[(key[k] >> shift) & 0xff]++;
            tmp[to] = at[k];
            ktmp[to] = key[k];
        }
        std::memcpy(at, tmp, (size_t)m * sizeof(R_xlen_t));
        std::memcpy(key, ktmp, (size_t)m * sizeof(uint64_t));
    }
}

}  // namespace

// x: an N x B double matrix. Returns list(sorted, rank, runs): the sorted
// columns, each value's average rank within its column, and the number of
// runs of equal values in each column.
extern "C" SEXP _TolvaneCore_col_rank(SEXP x) {
    need_double(x, "x");
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) Rf_error("`x` must be a matrix.");
    const R_xlen_t N = INTEGER(dim)[0], B = INTEGER(dim)[1];
    SEXP sorted = PROTECT(Rf_allocMatrix(REALSXP, (int)N, (int)B));
    SEXP rank = PROTECT(Rf_allocMatrix(REALSXP, (int)N, (int)B));
    SEXP runs = PROTECT(Rf_allocVector(REALSXP, B));
    const double* xv = REAL(x);
    double *sv = REAL(sorted), *rv = REAL(rank);
    const size_t len = (size_t)(N > 0 ? N : 1);
    R_xlen_t* at = (R_xlen_t*)R_alloc(len, sizeof(R_xlen_t));
    R_xlen_t* tmp = (R_xlen_t*)R_alloc(len, sizeof(R_xlen_t));
    uint64_t* key = (uint64_t*)R_alloc(len, sizeof(uint64_t));
    uint64_t* ktmp = (uint64_t*)R_alloc(len, sizeof(uint64_t));
    for (R_xlen_t c = 0; c < B; ++c) {
        const double* xc = xv + c * N;
        double* sc = sv + c * N;
        double* rc = rv + c * N;
        // Missing values after all others, in their order.
        R_xlen_t m = 0;
        for (R_xlen_t k = 0; k < N; ++k)
            if (!std::isnan(xc[k])) at[m++] = k;
        R_xlen_t j = m;
        for (R_xlen_t k = 0; k < N; ++k)
            if (std::isnan(xc[k])) at[j++] = k;
        radix_order(xc, m, at, tmp, key, ktmp);
        for (R_xlen_t k = 0; k < N; ++k) sc[k] = xc[at[k]];
        double count = 0;
        R_xlen_t a = 0;
        while (a < N) {
            // A run: equal values (NaN equals nothing).
            R_xlen_t b = a;
            while (b + 1 < N && !(sc[b + 1] != sc[b])) ++b;
            const double r = ((double)(a + 1) + (double)(b + 1)) / 2;
            for (R_xlen_t k = a; k <= b; ++k) rc[at[k]] = r;
            count += 1;
            a = b + 1;
        }
        REAL(runs)[c] = count;
    }
    const char* names[3] = {"sorted", "rank", "runs"};
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(out, 0, sorted);
    SET_VECTOR_ELT(out, 1, rank);
    SET_VECTOR_ELT(out, 2, runs);
    SEXP nm = Rf_allocVector(STRSXP, 3);
    Rf_setAttrib(out, R_NamesSymbol, nm);
    for (int k = 0; k < 3; ++k) SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
    UNPROTECT(4);
    return out;
}
