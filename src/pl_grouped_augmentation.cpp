// Waiting times and exposures of the Plackett-Luce data augmentation.
//
// Each cluster's strength row is checked and summed once, when the first
// ranking that names it is reached, so a bad row still fails at the same
// ranking after the same draws.
//
// A row of a column-major matrix strides through memory. Waiting times are
// few per ranking and go straight to their place, but exposures cover every
// item: they are held for a block of rankings and written column by column.
// Every exposure column first gets each ranking's full waiting time (the
// exposure of an item the ranking never names); the items a ranking does name
// are patched after. So there is no scan for unnamed items, and the working
// space stays within the size of the results (and 1 MB for rankings of up
// to 8192 positions) plus O(J + K).
#include "tolvane.h"
#include <algorithm>
#include <vector>

Rcpp::List pl_grouped_augmentation_cpp(const Rcpp::IntegerMatrix& rankings,
                                       const Rcpp::IntegerVector& ranking_cluster,
                                       const Rcpp::NumericMatrix& latent_strength) {
    const int N = rankings.nrow();
    const int L = rankings.ncol();
    const int K = latent_strength.nrow();
    const int J = latent_strength.ncol();
    if (ranking_cluster.size() != N)
        Rcpp::stop("`ranking_cluster` must have one label per ranking.");
    if (K < 1 || J < 1)
        Rcpp::stop("`latent_strength` must have at least one row and one column.");

    const R_xlen_t nN = N, nK = K, nL = L, nJ = J;
    Rcpp::NumericMatrix augmentation(tolvane::zeros(N, L));
    Rcpp::NumericMatrix exposure(tolvane::zeros(N, J));
    double* aug = augmentation.begin();
    double* expo = exposure.begin();
    const int* rank = rankings.begin();
    const int* label = ranking_cluster.begin();
    const double* strength = latent_strength.begin();

    // Per cluster: checked yet, and the total strength of its row.
    std::vector<char> checked(K, 0);
    std::vector<double> total_strength(K, 0.0);
    // seen[m] == i once ranking i has named item m; sum is for repeated items.
    std::vector<int> seen(J, -1);
    std::vector<double> sum(J, 0.0);

    // One block of rankings: the items each names and their exposures (L per
    // ranking, row-major), and each ranking's full waiting time. Under 1 MB
    // unless a single ranking is longer, so that the patches hit cache; never
    // more rankings than there are, so that the buffers stay within the size
    // of the results.
    const R_xlen_t block = std::min(
        nN, std::max<R_xlen_t>(1, std::min<R_xlen_t>(4096, 65536 / std::max<R_xlen_t>(nL, 1))));
    std::vector<int> named(block * nL);
    std::vector<double> named_exposure(block * nL), totals(block);
    R_xlen_t first = 0;  // the ranking in row 0 of the block

    for (R_xlen_t i = 0; i < nN; ++i) {
        const int cl = label[i];
        if (cl < 1 || cl > K)
            Rcpp::stop("`ranking_cluster` contains an out-of-range label.");
        const R_xlen_t c = cl - 1;
        const double* row = strength + c;  // row[j * nK] is item j's strength
        if (!checked[c]) {
            double S = 0;
            for (R_xlen_t j = 0; j < nJ; ++j) {
                const double d = row[j * nK];
                if (!tolvane::finite_positive(d))
                    Rcpp::stop("`latent_strength` must be finite and strictly positive.");
                S += d;
            }
            total_strength[c] = S;
            checked[c] = 1;
        }
        const double S = total_strength[c];

        const R_xlen_t b = i - first;
        int* item = named.data() + b * nL;
        double* value = named_exposure.data() + b * nL;
        const int* ids = rank + i;  // ids[k * nN] is the item at position k
        const int me = static_cast<int>(i);
        double removed = 0, total = 0;
        bool repeats = false;
        double* out = aug + i;
        for (R_xlen_t k = 0; k < nL; ++k, ids += nN, out += nN) {
            const int id = *ids;
            if (id < 1 || id > J)
                Rcpp::stop("`rankings` contains an out-of-range item id.");
            const double r = S - removed;
            if (!tolvane::finite_positive(r))
                Rcpp::stop("PL risk-set strength became non-positive.");
            const double z = Rf_rexp(1.0 / r);
            *out = z;
            total += z;
            value[k] = total;
            item[k] = id - 1;
            repeats |= seen[id - 1] == me;
            seen[id - 1] = me;
            removed += row[(id - 1) * nK];
        }
        totals[b] = total;
        if (repeats) {
            // An item named more than once waited through each of its
            // positions: its exposure is the sum of those running totals.
            for (R_xlen_t k = 0; k < nL; ++k) sum[item[k]] = 0;
            for (R_xlen_t k = 0; k < nL; ++k) sum[item[k]] += value[k];
            for (R_xlen_t k = 0; k < nL; ++k) value[k] = sum[item[k]];
        }

        if (b + 1 < block && i + 1 < nN) continue;
        const R_xlen_t held = b + 1;
        for (R_xlen_t m = 0; m < nJ; ++m)
            std::copy(totals.begin(), totals.begin() + held, expo + first + m * nN);
        const int* patch_item = named.data();
        const double* patch = named_exposure.data();
        for (R_xlen_t h = 0; h < held; ++h) {
            double* at = expo + first + h;
            for (R_xlen_t k = 0; k < nL; ++k) at[patch_item[k] * nN] = patch[k];
            patch_item += nL;
            patch += nL;
        }
        first = i + 1;
    }

    return tolvane::named_pair("augmentation", augmentation, "exposure", exposure);
}
