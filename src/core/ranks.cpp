// col_rank() of R/diagnostics.R: each column of a block of draws sorted
// (missing values last) with the average ranks of its values, as one
// radix order() of the whole block gave them: ties keep their order (a
// stable sort; -0 and 0 are one value), each missing value is a run of
// its own. A sort per column in place of one of the whole block and the
// R vector steps after it: the summaries of a fit rank every variable's
// draws twice.
#include "checks.h"
#include <algorithm>
#include <cmath>

using namespace tolvane_core;

namespace {
struct Entry {
    double v;
    R_xlen_t at;
};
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
    // Missing values after all others, in their order.
    Entry* col = (Entry*)R_alloc(N > 0 ? N : 1, sizeof(Entry));
    auto before = [](const Entry& a, const Entry& b) {
        const bool na = std::isnan(a.v), nb = std::isnan(b.v);
        if (na || nb) return !na || (nb && a.at < b.at);
        if (a.v < b.v) return true;
        if (b.v < a.v) return false;
        return a.at < b.at;
    };
    for (R_xlen_t c = 0; c < B; ++c) {
        const double* xc = xv + c * N;
        double* sc = sv + c * N;
        double* rc = rv + c * N;
        for (R_xlen_t k = 0; k < N; ++k) {
            col[k].v = xc[k];
            col[k].at = k;
        }
        std::sort(col, col + N, before);
        for (R_xlen_t k = 0; k < N; ++k) sc[k] = col[k].v;
        double count = 0;
        R_xlen_t a = 0;
        while (a < N) {
            // A run: equal values (NaN equals nothing).
            R_xlen_t b = a;
            while (b + 1 < N && !(sc[b + 1] != sc[b])) ++b;
            const double r = ((double)(a + 1) + (double)(b + 1)) / 2;
            for (R_xlen_t k = a; k <= b; ++k) rc[col[k].at] = r;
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
