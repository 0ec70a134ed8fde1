// Input checks of the TolvaneCore routines. They are reachable by .Call
// with anything, so every type, length and index they rely on is checked
// before any allocation; Rf_error then leaves nothing behind (the routines
// hold no C++ objects with destructors).
#ifndef TOLVANE_CORE_CHECKS_H
#define TOLVANE_CORE_CHECKS_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <climits>
#include <cstdint>

namespace tolvane_core {

inline void need_double(SEXP x, const char* what) {
    if (TYPEOF(x) != REALSXP) Rf_error("`%s` must be a double vector, not of type %s.", what,
                                       Rf_type2char(TYPEOF(x)));
}

inline void need_integer(SEXP x, const char* what) {
    if (TYPEOF(x) != INTSXP || Rf_isFactor(x))
        Rf_error("`%s` must be an integer vector, not of type %s.", what,
                 Rf_isFactor(x) ? "factor" : Rf_type2char(TYPEOF(x)));
}

inline void need_length(SEXP x, R_xlen_t n, const char* what) {
    if (XLENGTH(x) != n)
        Rf_error("`%s` must have length %.0f, not %.0f.", what, (double)n, (double)XLENGTH(x));
}

// n long doubles from R_alloc (freed with the call, even by an error):
// R_alloc aligns for double only, and long double wants 16 bytes.
inline long double* alloc_long_double(R_xlen_t n) {
    const size_t align = alignof(long double);
    char* raw = R_alloc((size_t)n * sizeof(long double) + align, 1);
    const size_t shift = (align - (size_t)((uintptr_t)raw % align)) % align;
    return (long double*)(void*)(raw + shift);
}

// A single integer in [lo, hi].
inline int scalar_int(SEXP x, int lo, int hi, const char* what) {
    need_integer(x, what);
    need_length(x, 1, what);
    int v = INTEGER(x)[0];
    if (v == NA_INTEGER || v < lo || v > hi)
        Rf_error("`%s` must be an integer in [%d, %d].", what, lo, hi);
    return v;
}

// Every entry of an integer vector in [lo, hi] (NA is out of range).
inline void need_range(SEXP x, int lo, int hi, const char* what) {
    const int* p = INTEGER(x);
    for (R_xlen_t k = 0; k < XLENGTH(x); ++k)
        if (p[k] == NA_INTEGER || p[k] < lo || p[k] > hi)
            Rf_error("`%s` must lie in [%d, %d]: entry %.0f does not.", what, lo, hi,
                     (double)(k + 1));
}

// A rankings layout's rests, for n rankings of J items. With `rest_ends`
// NULL (sets of all items) one entry a ranking: its last item or 0;
// else the items of ranking r's rest end before rest_ends[r]. Returns
// rest_ends' entries, or NULL.
inline const int* need_rests(SEXP rest_items, SEXP rest_ends, int n, int J) {
    need_integer(rest_items, "rest_items");
    if (rest_ends == R_NilValue) {
        need_length(rest_items, n, "rest_items");
        need_range(rest_items, 0, J, "rest_items");
        return nullptr;
    }
    need_range(rest_items, 1, J, "rest_items");
    need_integer(rest_ends, "rest_ends");
    need_length(rest_ends, n, "rest_ends");
    const int* r = INTEGER(rest_ends);
    int last = 0;
    for (int i = 0; i < n; ++i) {
        if (r[i] == NA_INTEGER || r[i] <= last || r[i] > XLENGTH(rest_items))
            Rf_error("`rest_ends` must increase strictly within [1, %.0f]: entry %d "
                     "does not.", (double)XLENGTH(rest_items), i + 1);
        last = r[i];
    }
    if (last != XLENGTH(rest_items))
        Rf_error("`rest_ends` must end at the length of `rest_items`.");
    return r;
}

}  // namespace tolvane_core

#endif
