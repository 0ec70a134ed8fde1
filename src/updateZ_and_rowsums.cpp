// Latent gamma variables of the Bradley-Terry data augmentation.
//
// The draws must come in row-major order over the upper triangle, but the
// counts are column-major, so walking a row of them strides through memory.
// The kernel takes the rows in strips: it first reads the strip's counts
// column by column (contiguous runs) and lists, row by row, the pairs that
// draw; then it draws in row order from those lists. Only the draws are
// written into the zero-filled Z. Working space is O(n).
#include "tolvane.h"
#include <algorithm>
#include <vector>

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
    Rcpp::NumericMatrix Z(tolvane::zeros(n, n));
    Rcpp::NumericVector row_sums(tolvane::zeros(nn));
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

    // For each row of a strip: the columns l of its drawing pairs, ascending,
    // and their counts.
    const R_xlen_t strip =
        std::max<R_xlen_t>(8, std::min<R_xlen_t>(64, 65536 / std::max<R_xlen_t>(nn, 1)));
    std::vector<int> other(strip * nn), count(strip * nn);
    std::vector<R_xlen_t> listed(strip);
    const int* counts = pair_counts.begin();

    for (R_xlen_t jb = 0; jb < nn; jb += strip) {
        const R_xlen_t je = std::min(jb + strip, nn);
        std::fill(listed.begin(), listed.end(), 0);
        for (R_xlen_t l = jb + 1; l < nn; ++l) {
            const int* col = counts + l * nn;
            const R_xlen_t jend = std::min(je, l);
            for (R_xlen_t j = jb; j < jend; ++j) {
                const int m = col[j];
                if (m <= 0) continue;
                const double t = unit[j] + unit[l];
                if (!tolvane::finite_positive(t)) continue;
                const R_xlen_t at = (j - jb) * nn + listed[j - jb]++;
                other[at] = static_cast<int>(l);
                count[at] = m;
            }
        }
        for (R_xlen_t j = jb; j < je; ++j) {
            const int* ls = other.data() + (j - jb) * nn;
            const int* ms = count.data() + (j - jb) * nn;
            for (R_xlen_t h = 0; h < listed[j - jb]; ++h) {
                const R_xlen_t l = ls[h];
                const double g = Rf_rgamma(ms[h], 1.0 / (unit[j] + unit[l]));
                z[l + j * nn] = g;
                z[j + l * nn] = g;
                rs[j] += g;
                rs[l] += g;
            }
        }
    }

    return tolvane::named_pair("Z", Z, "rowSumsZ", row_sums);
}
