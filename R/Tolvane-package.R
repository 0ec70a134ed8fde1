#' @keywords internal
#' @useDynLib Tolvane, .registration = TRUE
#' @useDynLib TolvaneCore, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
