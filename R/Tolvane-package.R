#' @keywords internal
#' @useDynLib Tolvane, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
