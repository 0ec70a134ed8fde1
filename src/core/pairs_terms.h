// Per-record terms of the paired comparisons' log-likelihood and gradient
// that the R moves' kernels (pairs.cpp) and the compiled sweeps
// (sweeps.cpp) share, so that both give the same values bit for bit.
#ifndef TOLVANE_CORE_PAIRS_TERMS_H
#define TOLVANE_CORE_PAIRS_TERMS_H

#include <cmath>

namespace tolvane_core {

// log(sigmoid(z)), as log_sigmoid() of R/likelihood_pairs.R.
inline double log_sigmoid(double z) {
    const double a = std::fabs(z);
    return 0.5 * (z - a) - std::log1p(std::exp(-a));
}

// A record's count as a power of the product below: whole numbers up to 4,
// else -1.
inline int small_count(double w) { return w >= 0 && w <= 4 && w == std::floor(w) ? (int)w : -1; }

// A sum of w log(p) over records as the log of a product of p^w, rescaled
// by 2^500 (exactly) as it shrinks, where w is a small whole count and p
// not tiny, and the other terms summed as w log_sigmoid(z), p = sigmoid(z):
// a few products per record where log1p() per record cost as much as four
// gradients.
struct LogProd {
    double prod = 1, rest = 0, expo = 0;
    inline void add(double p, int n, double w, double z) {
        if (n >= 0 && p >= 1e-16) {
            double t = 1;
            if (n == 1) t = p;
            else if (n == 2) t = p * p;
            else if (n == 3) t = p * p * p;
            else if (n == 4) t = (p * p) * (p * p);
            prod = prod * t;
            if (prod < 0x1p-500) {
                prod = prod * 0x1p500;
                expo = expo - 500;
            }
        } else if (w != 0) {
            rest = rest + w * log_sigmoid(z);
        }
    }
    double value() const { return std::log(prod) + expo * std::log(2.0) + rest; }
};

// One record's two probabilities from its d (and c = log theta with ties),
// with the exponentials the gradient's terms take: without ties
// sigmoid(d) = 1 / (1 + e) and sigmoid(-d) = e / (1 + e), e = exp(-d).
inline void wins_terms(LogProd& ll, double d, double A, double B, int na, int nb, double e,
                       double s1) {
    ll.add(s1, na, A, d);
    ll.add(e * s1, nb, B, -d);
}

// The same from the sides' strengths a = exp(x_i + eta home) and b =
// exp(x_j), where they are finite and positive: one division per record
// in place of an exponential, sigmoid(d) = a / (a + b). Returns the
// gradient's term A - G sigmoid(d), the probabilities in p1 and p2.
inline double wins_ab(double a, double b, double A, double B, double& p1, double& p2) {
    const double r = 1 / (a + b);
    p1 = a * r;
    p2 = b * r;
    return A - (A + B) * p1;
}

// With ties (th = theta = exp(c)): sigmoid(d - c) = a / (a + th b) in p1,
// sigmoid(-d - c) = b / (th a + b) in p2, and the gradient's terms
// A sigmoid(c - d) in f1 and B sigmoid(c + d) in f2.
inline void ties_ab(double a, double b, double th, double A, double B, double& f1,
                    double& f2, double& p1, double& p2) {
    const double r1 = 1 / (a + th * b), r2 = 1 / (th * a + b);
    p1 = a * r1;
    p2 = b * r2;
    f1 = A * (th * b * r1);
    f2 = B * (th * a * r2);
}

// The sum of f over each strength's run of records (ends[r] the last of
// run r, 1-based, in the order `order` gives, or as they are), added to
// g[strength[r] - 1] with `sign`, in record order in double.
inline void run_sums(const double* f, const int* order, const int* ends, const int* strength,
                     long n_runs, double sign, double* g) {
    int k = 0;
    for (long r = 0; r < n_runs; ++r) {
        double s = 0;
        for (; k < ends[r]; ++k) s += order ? f[order[k] - 1] : f[k];
        g[strength[r] - 1] = g[strength[r] - 1] + sign * s;
    }
}

}  // namespace tolvane_core

#endif
