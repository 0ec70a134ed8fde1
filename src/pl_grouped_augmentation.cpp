// Waiting times and exposures of the Plackett-Luce data augmentation.
//
// Each cluster's strength row is checked and summed once, when the first
// ranking that names it is reached (a bad row therefore fails at the same
// ranking, after the same draws). Items a ranking never names are found with
// a per-item stamp instead of scanning the ranking, and each row of the
// exposure matrix is written once, so it needs no zero fill either.
#include "tolvane.h"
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

    Rcpp::NumericMatrix augmentation(tolvane::alloc_matrix(N, L));
    Rcpp::NumericMatrix exposure(tolvane::alloc_matrix(N, J));
    double* aug = augmentation.begin();
    double* expo = exposure.begin();
    const int* rank = rankings.begin();
    const int* label = ranking_cluster.begin();
    const double* strength = latent_strength.begin();
    const R_xlen_t nN = N, nK = K;

    // Per cluster: 0 not yet checked, 1 checked; total strength of the row.
    std::vector<char> checked(K, 0);
    std::vector<double> total_strength(K, 0.0);
    // stamp[m] == i when ranking i names item m; acc[m] is then its exposure.
    std::vector<R_xlen_t> stamp(J, -1);
    std::vector<double> acc(J, 0.0);

    for (R_xlen_t i = 0; i < nN; ++i) {
        const int cl = label[i];
        if (cl < 1 || cl > K)
            Rcpp::stop("`ranking_cluster` contains an out-of-range label.");
        const R_xlen_t c = cl - 1;
        const double* row = strength + c;  // row[j * nK] is item j's strength
        if (!checked[c]) {
            double S = 0;
            for (R_xlen_t j = 0; j < J; ++j) {
                const double d = row[j * nK];
                if (!R_finite(d) || d <= 0)
                    Rcpp::stop("`latent_strength` must be finite and strictly positive.");
                S += d;
            }
            total_strength[c] = S;
            checked[c] = 1;
        }
        const double S = total_strength[c];

        double total = 0, removed = 0;
        for (R_xlen_t k = 0; k < L; ++k) {
            const R_xlen_t at = i + k * nN;
            const int id = rank[at];
            if (id < 1 || id > J)
                Rcpp::stop("`rankings` contains an out-of-range item id.");
            const R_xlen_t item = id - 1;
            const double r = S - removed;
            if (!R_finite(r) || r <= 0)
                Rcpp::stop("PL risk-set strength became non-positive.");
            const double z = Rf_rexp(1.0 / r);
            aug[at] = z;
            total += z;
            if (stamp[item] != i) {
                stamp[item] = i;
                acc[item] = 0;
            }
            acc[item] += total;
            removed += row[item * nK];
        }
        // An item the ranking never names waited through all L positions.
        for (R_xlen_t m = 0; m < J; ++m)
            expo[i + m * nN] = (stamp[m] == i) ? acc[m] : total;
    }

    return tolvane::named_pair("augmentation", augmentation, "exposure", exposure);
}
