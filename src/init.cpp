// Entry points and registration. The glue follows Rcpp's generated exports
// (same scope, conversion order and error handling) but converts arguments
// through tolvane::coerce_arg, so that an R error during coercion unwinds.
#include "tolvane.h"
#include <R_ext/Rdynload.h>

RcppExport SEXP _Tolvane_updateZ_and_rowsums(SEXP pair_countsSEXP, SEXP strength_indexSEXP,
                                             SEXP strengthsSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    const Rcpp::IntegerMatrix pair_counts(tolvane::coerce_arg<INTSXP>(pair_countsSEXP));
    const Rcpp::IntegerVector strength_index(tolvane::coerce_arg<INTSXP>(strength_indexSEXP));
    const Rcpp::NumericVector strengths(tolvane::coerce_arg<REALSXP>(strengthsSEXP));
    rcpp_result_gen = Rcpp::wrap(updateZ_and_rowsums(pair_counts, strength_index, strengths));
    return rcpp_result_gen;
END_RCPP
}

RcppExport SEXP _Tolvane_pl_grouped_augmentation_cpp(SEXP rankingsSEXP, SEXP ranking_clusterSEXP,
                                                     SEXP latent_strengthSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    const Rcpp::IntegerMatrix rankings(tolvane::coerce_arg<INTSXP>(rankingsSEXP));
    const Rcpp::IntegerVector ranking_cluster(tolvane::coerce_arg<INTSXP>(ranking_clusterSEXP));
    const Rcpp::NumericMatrix latent_strength(tolvane::coerce_arg<REALSXP>(latent_strengthSEXP));
    rcpp_result_gen = Rcpp::wrap(
        pl_grouped_augmentation_cpp(rankings, ranking_cluster, latent_strength));
    return rcpp_result_gen;
END_RCPP
}

// Going through void (*)(void), the generic function pointer type, keeps
// -Wcast-function-type quiet about the cast to DL_FUNC.
typedef void (*any_fn)(void);

static const R_CallMethodDef CallEntries[] = {
    {"_Tolvane_pl_grouped_augmentation_cpp",
     (DL_FUNC)(any_fn)&_Tolvane_pl_grouped_augmentation_cpp, 3},
    {"_Tolvane_updateZ_and_rowsums", (DL_FUNC)(any_fn)&_Tolvane_updateZ_and_rowsums, 3},
    {NULL, NULL, 0}
};

RcppExport void R_init_Tolvane(DllInfo* dll) {
    R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
