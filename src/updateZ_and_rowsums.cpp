// Latent gamma variables of the Bradley-Terry data augmentation.
//
// The draws must come in row-major order over the upper triangle, but both
// matrices are column-major, so walking a row strides through memory. The
// kernel therefore works in three passes over Z, each touching memory in
// tiles or contiguous runs:
//   1. copy each usable pair's count, transposed, into the lower triangle
//      of Z (0 for pairs that draw nothing);
//   2. walk row j of the pairs, which is now the contiguous column j of the
//      lower triangle, and replace each count by its draw;
//   3. mirror the lower triangle into the upper one.
// Every element of Z is written once before it is read, so no zero fill is
// needed, and the only working space is O(n).
#include "tolvane.h"
#include <algorithm>
#include <vector>

namespace {

const R_xlen_t tile = 64;

}  // namespace

Rcpp::List updateZ_and_rowsums(const Rcpp::IntegerMatrix& pair_counts,
                               const Rcpp::IntegerVector& strength_index,
                               const Rcpp::NumericVector& strengths) {
    const int n = pair_counts.nrow();
    // Reading past the end of either input would be undefined; refuse it
    // before anything is allocated or drawn.
    if (pair_counts.ncol() < n)
        Rcpp::stop("`pair_counts` must have at least as many columns as rows.");
    if (strength_index.size() < n)
        Rcpp::stop("`strength_index` must have an entry for every row of `pair_counts`.");

    const R_xlen_t nn = n;
    Rcpp::NumericMatrix Z(tolvane::alloc_matrix(n, n));
    Rcpp::NumericVector row_sums(tolvane::alloc_zeros(nn));
    double* z = Z.begin();
    double* rs = row_sums.begin();

    // Unit strengths: NA where a unit has no usable strength.
    std::vector<double> unit(nn);
    const R_xlen_t n_strengths = strengths.size();
    for (R_xlen_t i = 0; i < nn; ++i) {
        const int v = strength_index[i];
        const double x = (v < 1 || v > n_strengths) ? NA_REAL : strengths[v - 1];
        unit[i] = ISNAN(x) ? NA_REAL : x;
    }

    // Pass 1: lower[l, j] = usable count of pair (j, l), j < l.
    std::vector<R_xlen_t> draws_in_row(nn, 0);
    const int* counts = pair_counts.begin();
    for (R_xlen_t jb = 0; jb < nn; jb += tile) {
        const R_xlen_t je = std::min(jb + tile, nn);
        for (R_xlen_t lb = jb; lb < nn; lb += tile) {
            const R_xlen_t le = std::min(lb + tile, nn);
            for (R_xlen_t l = lb; l < le; ++l) {
                const int* col = counts + l * nn;
                const R_xlen_t jend = std::min(je, l);
                for (R_xlen_t j = jb; j < jend; ++j) {
                    const int m = col[j];
                    double shape = 0.0;
                    if (m > 0) {
                        const double t = unit[j] + unit[l];
                        if (R_finite(t) && t > 0) {
                            shape = m;
                            ++draws_in_row[j];
                        }
                    }
                    z[l + j * nn] = shape;
                }
            }
        }
    }

    // Pass 2: the draws, in row-major pair order.
    for (R_xlen_t j = 0; j < nn; ++j) {
        double* lower = z + j * nn;
        lower[j] = 0.0;
        R_xlen_t left = draws_in_row[j];
        for (R_xlen_t l = j + 1; left > 0; ++l) {
            const double shape = lower[l];
            if (shape == 0.0) continue;
            const double t = unit[j] + unit[l];
            const double g = Rf_rgamma(shape, 1.0 / t);
            lower[l] = g;
            rs[j] += g;
            rs[l] += g;
            --left;
        }
    }

    // Pass 3: upper[j, l] = lower[l, j].
    for (R_xlen_t lb = 0; lb < nn; lb += tile) {
        const R_xlen_t le = std::min(lb + tile, nn);
        for (R_xlen_t jb = 0; jb < le; jb += tile) {
            const R_xlen_t je = std::min(jb + tile, nn);
            for (R_xlen_t l = lb; l < le; ++l) {
                double* upper = z + l * nn;
                const R_xlen_t jend = std::min(je, l);
                for (R_xlen_t j = jb; j < jend; ++j) upper[j] = z[l + j * nn];
            }
        }
    }

    return tolvane::named_pair("Z", Z, "rowSumsZ", row_sums);
}
