// The pointwise Plackett-Luce log-likelihood of log_lik() (R/log_lik.R):
// every draw of the strengths, every ranking, in one call. A ranking's
// layout row (R/pl_layout.R) is scored under a set of strengths as the
// product of its choice probabilities, one log per 16 positions, redone on
// the log scale where a product leaves the normal range (as
// rows_loglik() does). A mixture then takes log(sum_k w_k P_k) straight
// from the products, without exp(), and falls back to the log-sum-exp of
// the R code (ref_pl_log_lik() in tests/testthat/helper-reference.R) where a
// product or the sum is not normal. Values equal the R code's to rounding.
#include "checks.h"
#include <cfloat>
#include <cmath>

using namespace tolvane_core;

namespace {

// Draws written out together: the output is draws x rankings, a ranking's
// draws contiguous.
const int block = 32;

struct Input {
    int D, K, J, n, N, U, P;
    const double* lambda;  // D x K x J
    const int* e;          // rows with a k-th position, non-increasing
    int Emax;
    const int* items;      // position k of row r at start[k] + r, 1-based
    bool all;              // sets of all items: rest = total - named
    const int* rest_items; // all: each row's last item or 0; else the rests
    const int* rest_ends;  // not all: row r's rest ends before rest_ends[r]
    const int* row;        // each ranking's layout row, 1-based, 0: none
    const double* weight;
    const int* group;      // NULL, or each ranking's set of strengths
    const double* omega;   // NULL, or D x K
    const double* X;       // NULL, or U x P
    const int* judge;      // each ranking's row of X
    const double* gamma;   // D x K x P
};

void need_matrix(SEXP x, int rows, int cols, const char* what) {
    need_double(x, what);
    need_length(x, (R_xlen_t)rows * cols, what);
}

Input check_input(SEXP lambda, SEXP e, SEXP items, SEXP rest_items, SEXP rest_ends,
                  SEXP row, SEXP weight, SEXP group, SEXP omega, SEXP X, SEXP judge,
                  SEXP gamma) {
    Input in;
    need_double(lambda, "lambda");
    SEXP dim = Rf_getAttrib(lambda, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 3)
        Rf_error("`lambda` must be an array of draws x sets x items.");
    in.D = INTEGER(dim)[0];
    in.K = INTEGER(dim)[1];
    in.J = INTEGER(dim)[2];
    if (in.D < 1 || in.K < 1 || in.J < 1)
        Rf_error("`lambda` must have at least one draw, set and item.");
    in.lambda = REAL(lambda);

    need_integer(e, "e");
    if (XLENGTH(e) > INT_MAX) Rf_error("`e` is too long.");
    in.Emax = (int)XLENGTH(e);
    in.e = INTEGER(e);
    in.n = in.Emax ? in.e[0] : 0;
    double positions = 0;
    for (int k = 0; k < in.Emax; ++k) {
        const int v = in.e[k];
        if (v == NA_INTEGER || v < 1 || (k && v > in.e[k - 1]))
            Rf_error("`e` must be positive and non-increasing: entry %d is not.", k + 1);
        positions += v;
    }
    need_integer(items, "items");
    need_length(items, (R_xlen_t)positions, "items");
    need_range(items, 1, in.J, "items");
    in.items = INTEGER(items);

    need_integer(rest_items, "rest_items");
    in.all = rest_ends == R_NilValue;
    if (in.all) {
        need_length(rest_items, in.n, "rest_items");
        need_range(rest_items, 0, in.J, "rest_items");
        in.rest_ends = NULL;
    } else {
        need_range(rest_items, 1, in.J, "rest_items");
        need_integer(rest_ends, "rest_ends");
        need_length(rest_ends, in.n, "rest_ends");
        const int* r = INTEGER(rest_ends);
        int last = 0;
        for (int i = 0; i < in.n; ++i) {
            if (r[i] == NA_INTEGER || r[i] <= last || r[i] > XLENGTH(rest_items))
                Rf_error("`rest_ends` must increase strictly within [1, %.0f]: entry %d "
                         "does not.", (double)XLENGTH(rest_items), i + 1);
            last = r[i];
        }
        if (last != XLENGTH(rest_items))
            Rf_error("`rest_ends` must end at the length of `rest_items`.");
        in.rest_ends = r;
    }
    in.rest_items = INTEGER(rest_items);

    need_integer(row, "row");
    if (XLENGTH(row) > INT_MAX) Rf_error("`row` is too long.");
    in.N = (int)XLENGTH(row);
    need_range(row, 0, in.n, "row");
    in.row = INTEGER(row);
    need_double(weight, "weight");
    need_length(weight, in.N, "weight");
    in.weight = REAL(weight);

    in.group = NULL;
    in.omega = NULL;
    in.X = NULL;
    in.judge = NULL;
    in.gamma = NULL;
    in.U = in.P = 0;
    const int given = (group != R_NilValue) + (omega != R_NilValue) + (X != R_NilValue);
    if (given > 1) Rf_error("Give at most one of `group`, `omega` and `X`.");
    if (X == R_NilValue && (judge != R_NilValue || gamma != R_NilValue))
        Rf_error("`judge` and `gamma` go with `X`.");
    if (group != R_NilValue) {
        need_integer(group, "group");
        need_length(group, in.N, "group");
        need_range(group, 1, in.K, "group");
        in.group = INTEGER(group);
    } else if (omega != R_NilValue) {
        need_matrix(omega, in.D, in.K, "omega");
        in.omega = REAL(omega);
    } else if (X != R_NilValue) {
        need_double(X, "X");
        if (!Rf_isMatrix(X) || Rf_nrows(X) < 1 || Rf_ncols(X) < 1)
            Rf_error("`X` must be a matrix with at least one row and one column.");
        in.U = Rf_nrows(X);
        in.P = Rf_ncols(X);
        in.X = REAL(X);
        need_integer(judge, "judge");
        need_length(judge, in.N, "judge");
        need_range(judge, 1, in.U, "judge");
        in.judge = INTEGER(judge);
        need_double(gamma, "gamma");
        need_length(gamma, (R_xlen_t)in.D * in.K * in.P, "gamma");
        in.gamma = REAL(gamma);
    } else if (in.K != 1) {
        Rf_error("With %d sets of strengths, give `group`, `omega` or `X`.", in.K);
    }
    return in;
}

struct Work {
    double* lam;     // K x J, the draw's strengths, set after set
    double* total;   // K
    int* E;          // kept positions of each row
    int* start;      // Emax
    int* mark;       // J, for the rests of sets of all items
    double* prob;    // n x K: product of the row's probabilities, or NaN
    double* logp;    // n x K: its log-likelihood
    char* state;     // n x K: 0 not yet, 1 logp, 2 prob only
    double* w;       // U x K (or K): the cluster probabilities of the draw
};

// The strength of row r's rest under set c.
double rest_strength(const Input& in, const Work& W, int r, int c) {
    const double* lam = W.lam + (size_t)c * in.J;
    if (!in.all) {
        double s = 0;
        for (int p = r ? in.rest_ends[r - 1] : 0; p < in.rest_ends[r]; ++p)
            s += lam[in.rest_items[p] - 1];
        return s;
    }
    if (in.rest_items[r]) return lam[in.rest_items[r] - 1];
    double named = 0;
    for (int k = 0; k < W.E[r]; ++k) named += lam[in.items[W.start[k] + r] - 1];
    const double total = W.total[c];
    const double rest = total - named;
    if (!(rest < total * 0x1p-20)) return rest;
    // The difference has lost the unnamed items' digits: add them up.
    for (int k = 0; k < W.E[r]; ++k) W.mark[in.items[W.start[k] + r] - 1] = 1;
    double s = 0;
    for (int j = 0; j < in.J; ++j) {
        if (!W.mark[j]) s += lam[j];
        W.mark[j] = 0;
    }
    return s;
}

// Scores row r under set c into W.prob / W.logp, once per draw.
void score(const Input& in, Work& W, int r, int c) {
    const size_t at = (size_t)c * in.n + r;
    if (W.state[at]) return;
    const double* lam = W.lam + (size_t)c * in.J;
    const double rest = rest_strength(in, W, r, c);
    double acc = rest, prob = 1, ll = 0;
    bool exact = false;
    for (int k = W.E[r] - 1, done = 1; k >= 0; --k, ++done) {
        const double x = lam[in.items[W.start[k] + r] - 1];
        acc += x;
        prob *= x / acc;
        if (done % 16 == 0 || k == 0) {
            if (!(prob >= DBL_MIN)) {
                exact = true;
                break;
            }
            if (k) {
                ll += std::log(prob);
                prob = 1;
            }
        }
    }
    if (exact) {
        acc = rest;
        ll = 0;
        for (int k = W.E[r] - 1; k >= 0; --k) {
            const double x = lam[in.items[W.start[k] + r] - 1];
            acc += x;
            ll += std::log(x) - std::log(acc);
        }
        W.logp[at] = ll;
        W.state[at] = 1;
    } else if (W.E[r] <= 16) {
        W.prob[at] = prob;
        W.state[at] = 2;
    } else {
        W.logp[at] = ll + std::log(prob);
        W.state[at] = 1;
    }
}

// The log-likelihood of row r under set c (scored).
inline double row_log(const Input& in, Work& W, int r, int c) {
    const size_t at = (size_t)c * in.n + r;
    if (W.state[at] == 2) {
        W.logp[at] = std::log(W.prob[at]);
        W.state[at] = 1;
    }
    return W.logp[at];
}

// The draw's cluster probabilities: omega, or each row of X's softmax.
void cluster_probs(const Input& in, Work& W, int d) {
    if (in.omega) {
        for (int c = 0; c < in.K; ++c) W.w[c] = in.omega[(size_t)c * in.D + d];
        return;
    }
    for (int u = 0; u < in.U; ++u) {
        double* w = W.w + (size_t)u * in.K;
        double top = -HUGE_VAL;
        for (int c = 0; c < in.K; ++c) {
            double eta = 0;
            for (int p = 0; p < in.P; ++p)
                eta += in.X[(size_t)p * in.U + u] *
                       in.gamma[((size_t)p * in.K + c) * in.D + d];
            w[c] = eta;
            if (eta > top) top = eta;
        }
        double s = 0;
        for (int c = 0; c < in.K; ++c) s += (w[c] = std::exp(w[c] - top));
        for (int c = 0; c < in.K; ++c) w[c] /= s;
    }
}

// log(sum_k w_k L_k) of row r.
double mixture(const Input& in, Work& W, int r, const double* w) {
    bool products = true;
    for (int c = 0; c < in.K; ++c) {
        score(in, W, r, c);
        products = products && W.state[(size_t)c * in.n + r] == 2;
    }
    if (products) {
        double s = 0;
        for (int c = 0; c < in.K; ++c) s += w[c] * W.prob[(size_t)c * in.n + r];
        if (s >= DBL_MIN) return std::log(s);
    }
    double top = -HUGE_VAL;
    for (int c = 0; c < in.K; ++c) {
        const double lp = std::log(w[c]) + row_log(in, W, r, c);
        if (lp > top || std::isnan(lp)) top = lp;
    }
    if (std::isnan(top) || top == -HUGE_VAL) return top;
    double s = 0;
    for (int c = 0; c < in.K; ++c)
        s += std::exp(std::log(w[c]) + W.logp[(size_t)c * in.n + r] - top);
    return top + std::log(s);
}

}  // namespace

// Draws x rankings: ranking o's log-likelihood times weight[o] under every
// draw, under set group[o] with groups, summed over the clusters with omega
// or with the judges' covariates X (its row judge[o]) and gamma.
extern "C" SEXP _TolvaneCore_pl_draws_loglik(SEXP lambda, SEXP e, SEXP items,
                                             SEXP rest_items, SEXP rest_ends, SEXP row,
                                             SEXP weight, SEXP group, SEXP omega, SEXP X,
                                             SEXP judge, SEXP gamma) {
    const Input in = check_input(lambda, e, items, rest_items, rest_ends, row, weight, group,
                                 omega, X, judge, gamma);
    const int D = in.D, K = in.K, J = in.J, n = in.n, N = in.N;
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, D, N));
    double* res = REAL(out);
    Work W;
    W.lam = (double*)R_alloc((size_t)K * J, sizeof(double));
    W.total = (double*)R_alloc(K, sizeof(double));
    W.E = (int*)R_alloc(n + 1, sizeof(int));
    W.start = (int*)R_alloc(in.Emax + 1, sizeof(int));
    W.mark = (int*)R_alloc(J, sizeof(int));
    W.prob = (double*)R_alloc((size_t)n * K + 1, sizeof(double));
    W.logp = (double*)R_alloc((size_t)n * K + 1, sizeof(double));
    W.state = (char*)R_alloc((size_t)n * K + 1, sizeof(char));
    const bool mix = in.omega || in.X;
    W.w = (double*)R_alloc((size_t)(in.X ? in.U : 1) * K, sizeof(double));
    double* buf = (double*)R_alloc((size_t)N * block + 1, sizeof(double));
    for (int j = 0; j < J; ++j) W.mark[j] = 0;
    for (int k = 0, s = 0; k < in.Emax; s += in.e[k], ++k) W.start[k] = s;
    for (int r = 0, k = in.Emax; r < n; ++r) {
        while (k > 0 && in.e[k - 1] <= r) --k;
        W.E[r] = k;
    }
    for (int d0 = 0; d0 < D; d0 += block) {
        const int B = D - d0 < block ? D - d0 : block;
        for (int b = 0; b < B; ++b) {
            const int d = d0 + b;
            for (int c = 0; c < K; ++c) {
                double t = 0;
                for (int j = 0; j < J; ++j) {
                    const double v = in.lambda[((size_t)j * K + c) * D + d];
                    W.lam[(size_t)c * J + j] = v;
                    t += v;
                }
                W.total[c] = t;
            }
            for (size_t a = 0; a < (size_t)n * K; ++a) W.state[a] = 0;
            if (mix) cluster_probs(in, W, d);
            for (int o = 0; o < N; ++o) {
                const int r = in.row[o] - 1;
                double v;
                if (mix) {
                    const double* w = in.X ? W.w + (size_t)(in.judge[o] - 1) * K : W.w;
                    if (r < 0) {
                        double s = 0;
                        for (int c = 0; c < K; ++c) s += w[c];
                        v = std::log(s);
                    } else {
                        v = mixture(in, W, r, w);
                    }
                } else if (r < 0) {
                    v = 0;
                } else {
                    const int c = in.group ? in.group[o] - 1 : 0;
                    score(in, W, r, c);
                    v = row_log(in, W, r, c);
                }
                buf[(size_t)o * block + b] = v * in.weight[o];
            }
        }
        for (int o = 0; o < N; ++o)
            for (int b = 0; b < B; ++b)
                res[(size_t)o * D + d0 + b] = buf[(size_t)o * block + b];
    }
    UNPROTECT(1);
    return out;
}
