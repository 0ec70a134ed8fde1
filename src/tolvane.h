#ifndef TOLVANE_H
#define TOLVANE_H

#include <Rcpp.h>

Rcpp::List updateZ_and_rowsums(const Rcpp::IntegerMatrix& pair_counts,
                               const Rcpp::IntegerVector& strength_index,
                               const Rcpp::NumericVector& strengths);

Rcpp::List pl_grouped_augmentation_cpp(const Rcpp::IntegerMatrix& rankings,
                                       const Rcpp::IntegerVector& ranking_cluster,
                                       const Rcpp::NumericMatrix& latent_strength);

namespace tolvane {

// Finite and > 0 (false for NA and NaN): R_finite(x) && x > 0, inlined.
inline bool finite_positive(double x) { return x > 0 && x < R_PosInf; }

// R reports a failed allocation (or a warning promoted to an error) with a
// longjmp, which would skip every destructor on the way out: the views would
// stay preserved for the rest of the session and the RNG scope would never
// close. Running such R calls under unwindProtect turns the jump into a C++
// exception that unwinds normally and is resumed by the entry point.

// Zero-filled double results. The fill also touches fresh pages in address
// order: on the machines here a scattered first touch by the kernels' own
// writes costs far more than this pass.
inline SEXP zeros(R_xlen_t n) {
    return Rcpp::unwindProtect([&] {
        SEXP x = Rf_allocVector(REALSXP, n);
        std::fill(REAL(x), REAL(x) + n, 0.0);
        return x;
    });
}

inline SEXP zeros(int nrow, int ncol) {
    return Rcpp::unwindProtect([&] {
        SEXP x = Rf_allocMatrix(REALSXP, nrow, ncol);
        std::fill(REAL(x), REAL(x) + XLENGTH(x), 0.0);
        return x;
    });
}

// A two-element list with the given names and elements.
// The elements must be protected by the caller.
inline Rcpp::List named_pair(const char* name1, SEXP x1, const char* name2, SEXP x2) {
    return Rcpp::unwindProtect([&] {
        SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
        SET_VECTOR_ELT(out, 0, x1);
        SET_VECTOR_ELT(out, 1, x2);
        SEXP names = Rf_allocVector(STRSXP, 2);
        Rf_setAttrib(out, R_NamesSymbol, names);
        SET_STRING_ELT(names, 0, Rf_mkChar(name1));
        SET_STRING_ELT(names, 1, Rf_mkChar(name2));
        UNPROTECT(1);
        return out;
    });
}

// The argument conversion of the entry points, with R's coercion run so that
// its errors unwind; Rcpp's own type errors are carried out of the callback
// and rethrown here, never across R's frames.
template <int RTYPE>
SEXP coerce_arg(SEXP x) {
    std::exception_ptr failure;
    SEXP out = Rcpp::unwindProtect([&]() -> SEXP {
        try {
            return Rcpp::r_cast<RTYPE>(x);
        } catch (...) {
            failure = std::current_exception();
            return R_NilValue;
        }
    });
    if (failure) std::rethrow_exception(failure);
    return out;
}

}  // namespace tolvane

#endif
