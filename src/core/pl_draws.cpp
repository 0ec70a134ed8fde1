// The pointwise Plackett-Luce log-likelihood of log_lik() (R/log_lik.R):
// every draw of the strengths, every ranking, in one call, a block of draws
// at a time. A ranking's layout row (R/pl_layout.R) is scored under a set
// of strengths as its chosen strengths' product over its sets' strengths'
// product (up to 16 positions; beyond, one log per 16 positions), redone on
// the log scale where a product leaves the normal range, as rows_loglik()
// does. A mixture then takes log(sum_k w_k P_k) straight from the
// products, without exp(), and falls back to the log-sum-exp of the R code
// (pl_log_lik_sets()) where a product or the sum is not normal. Values
// equal the R code's to rounding (ref_pl_log_lik() in
// tests/testthat/helper-reference.R).
#include "checks.h"
#include <cfloat>
#include <cmath>

using namespace tolvane_core;

namespace {

// Draws scored together: the output is draws x rankings, a ranking's draws
// contiguous.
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

    in.all = rest_ends == R_NilValue;
    in.rest_ends = need_rests(rest_items, rest_ends, in.n, in.J);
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

// Scratch of one call. Strengths are held draw-innermost, a block of draws
// at a time, so that each position's arithmetic runs over the block: over
// the whole block, a constant length the compiler vectorises, the draws
// past the last one (in the last block) holding strengths of 1.
struct Work {
    double* lam;     // K x J x block
    double* total;   // K x block
    int* E;          // kept positions of each row
    int* roff;       // where each row's items start in ritems
    int* ritems;     // the rows' items, row after row, 0-based
    int* mark;       // J, for the rests of sets of all items
    double* rest;    // block (draws past the block's last: see the gathering)
    double* prob;    // K x block: a row's probability under each set
    double* logp;    // K x block: its log, where prob is not usable
    char* ok;        // K x block: prob usable
    double* w;       // U x K x block (or K x block): cluster probabilities
};

// Log-likelihood of one row under one set and draw on the log scale (lam
// with stride `step`): the probabilities multiplied, a log every 16
// positions, all logs where a product leaves the normal range.
double row_log_scalar(const double* lam, int step, const int* it, int E, double rest) {
    double acc = rest, prob = 1, ll = 0;
    bool exact = false;
    for (int k = E - 1, done = 1; k >= 0; --k, ++done) {
        const double x = lam[(size_t)it[k] * step];
        acc += x;
        prob *= x / acc;
        if (done % 16 == 0 || k == 0) {
            if (!(prob >= DBL_MIN)) {
                exact = true;
                break;
            }
            ll += std::log(prob);
            prob = 1;
        }
    }
    if (!exact) return ll;
    acc = rest;
    ll = 0;
    for (int k = E - 1; k >= 0; --k) {
        const double x = lam[(size_t)it[k] * step];
        acc += x;
        ll += std::log(x) - std::log(acc);
    }
    return ll;
}

// Row r under set c for the B draws of the block, into W.prob, W.logp and
// W.ok at set c. Up to 16 positions the probability is the product of the
// chosen strengths over that of the sets' strengths, one division.
void score(const Input& in, Work& W, int r, int c, int B) {
    const double* lam = W.lam + (size_t)c * in.J * block;
    const double* total = W.total + (size_t)c * block;
    const int* it = W.ritems + W.roff[r];
    const int E = W.E[r];
    double* rest = W.rest;
    if (!in.all) {
        for (int b = 0; b < block; ++b) rest[b] = 0;
        for (int p = r ? in.rest_ends[r - 1] : 0; p < in.rest_ends[r]; ++p) {
            const double* __restrict x = lam + (size_t)(in.rest_items[p] - 1) * block;
            for (int b = 0; b < block; ++b) rest[b] += x[b];
        }
    } else if (in.rest_items[r]) {
        const double* x = lam + (size_t)(in.rest_items[r] - 1) * block;
        for (int b = 0; b < block; ++b) rest[b] = x[b];
    } else {
        double named[block];
        for (int b = 0; b < block; ++b) named[b] = 0;
        for (int k = 0; k < E; ++k) {
            const double* __restrict x = lam + (size_t)it[k] * block;
            for (int b = 0; b < block; ++b) named[b] += x[b];
        }
        for (int b = 0; b < block; ++b) rest[b] = total[b] - named[b];
        for (int b = 0; b < B; ++b) {
            if (!(rest[b] < total[b] * 0x1p-20)) continue;
            // The difference has lost the unnamed items' digits: add them up.
            for (int k = 0; k < E; ++k) W.mark[it[k]] = 1;
            double s = 0;
            for (int j = 0; j < in.J; ++j) {
                if (!W.mark[j]) s += lam[(size_t)j * block + b];
                W.mark[j] = 0;
            }
            rest[b] = s;
        }
    }
    double* prob = W.prob + (size_t)c * block;
    double* logp = W.logp + (size_t)c * block;
    char* ok = W.ok + (size_t)c * block;
    if (E <= 16) {
        // On the stack, so that the compiler sees they alias nothing.
        double acc[block], num[block], den[block];
        for (int b = 0; b < block; ++b) {
            acc[b] = rest[b];
            num[b] = den[b] = 1;
        }
        for (int k = E - 1; k >= 0; --k) {
            const double* __restrict x = lam + (size_t)it[k] * block;
            for (int b = 0; b < block; ++b) {
                acc[b] += x[b];
                num[b] *= x[b];
                den[b] *= acc[b];
            }
        }
        for (int b = 0; b < B; ++b) {
            prob[b] = num[b] / den[b];
            ok[b] = num[b] >= DBL_MIN && num[b] <= DBL_MAX && den[b] >= DBL_MIN &&
                    den[b] <= DBL_MAX && prob[b] >= DBL_MIN;
        }
    } else {
        for (int b = 0; b < B; ++b) ok[b] = 0;
    }
    for (int b = 0; b < B; ++b)
        if (!ok[b]) logp[b] = row_log_scalar(lam + b, block, it, E, rest[b]);
}

// The block's cluster probabilities: omega, or each row of X's softmax.
void cluster_probs(const Input& in, Work& W, int d0, int B) {
    const int K = in.K;
    if (in.omega) {
        for (int c = 0; c < K; ++c)
            for (int b = 0; b < B; ++b)
                W.w[(size_t)c * block + b] = in.omega[(size_t)c * in.D + d0 + b];
        return;
    }
    for (int u = 0; u < in.U; ++u) {
        double* w = W.w + (size_t)u * K * block;
        for (int b = 0; b < B; ++b) {
            double top = -HUGE_VAL;
            for (int c = 0; c < K; ++c) {
                double eta = 0;
                for (int p = 0; p < in.P; ++p)
                    eta += in.X[(size_t)p * in.U + u] *
                           in.gamma[((size_t)p * K + c) * in.D + d0 + b];
                w[(size_t)c * block + b] = eta;
                if (eta > top) top = eta;
            }
            double s = 0;
            for (int c = 0; c < K; ++c) {
                double& v = w[(size_t)c * block + b];
                v = std::exp(v - top);
                s += v;
            }
            for (int c = 0; c < K; ++c) w[(size_t)c * block + b] /= s;
        }
    }
}

// log(sum_c w_c L_c) at draw b of the block, the rows' sets scored: from the
// probabilities, or the log-sum-exp where one of them or the sum is not
// normal.
double mixture(const Input& in, const Work& W, const double* w, int b) {
    bool products = true;
    double s = 0;
    for (int c = 0; c < in.K; ++c) {
        products = products && W.ok[(size_t)c * block + b];
        s += w[(size_t)c * block + b] * W.prob[(size_t)c * block + b];
    }
    if (products && s >= DBL_MIN) return std::log(s);
    double top = -HUGE_VAL;
    for (int c = 0; c < in.K; ++c) {
        const size_t at = (size_t)c * block + b;
        const double lp = std::log(w[at]) + (W.ok[at] ? std::log(W.prob[at]) : W.logp[at]);
        if (lp > top || std::isnan(lp)) top = lp;
    }
    if (std::isnan(top) || top == -HUGE_VAL) return top;
    s = 0;
    for (int c = 0; c < in.K; ++c) {
        const size_t at = (size_t)c * block + b;
        s += std::exp(std::log(w[at]) + (W.ok[at] ? std::log(W.prob[at]) : W.logp[at]) - top);
    }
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
    W.lam = (double*)R_alloc((size_t)K * J * block, sizeof(double));
    W.total = (double*)R_alloc((size_t)K * block, sizeof(double));
    W.E = (int*)R_alloc(n + 1, sizeof(int));
    W.roff = (int*)R_alloc(n + 1, sizeof(int));
    W.ritems = (int*)R_alloc(XLENGTH(items) + 1, sizeof(int));
    W.mark = (int*)R_alloc(J, sizeof(int));
    W.rest = (double*)R_alloc(block, sizeof(double));
    W.prob = (double*)R_alloc((size_t)K * block, sizeof(double));
    W.logp = (double*)R_alloc((size_t)K * block, sizeof(double));
    W.ok = (char*)R_alloc((size_t)K * block, sizeof(char));
    const bool mix = in.omega || in.X;
    W.w = (double*)R_alloc((size_t)(in.X ? in.U : 1) * K * block, sizeof(double));
    for (int j = 0; j < J; ++j) W.mark[j] = 0;
    // The rankings sorted by row (those carrying no information first).
    int* first = (int*)R_alloc(n + 2, sizeof(int));
    int* order = (int*)R_alloc(N + 1, sizeof(int));
    char* scored = (char*)R_alloc(K, sizeof(char));
    double* val = (double*)R_alloc(block, sizeof(double));
    for (int r = 0; r < n + 2; ++r) first[r] = 0;
    for (int o = 0; o < N; ++o) ++first[in.row[o] + 1];
    for (int r = 0; r <= n; ++r) first[r + 1] += first[r];
    for (int o = 0; o < N; ++o) order[first[in.row[o]]++] = o;
    for (int r = n; r > 0; --r) first[r] = first[r - 1];
    first[0] = 0;
    // Each row's kept positions, and its items side by side.
    for (int r = 0, k = in.Emax; r < n; ++r) {
        while (k > 0 && in.e[k - 1] <= r) --k;
        W.E[r] = k;
    }
    for (int r = 0, p = 0; r < n; ++r) {
        W.roff[r] = p;
        for (int k = 0, at = r; k < W.E[r]; at += in.e[k], ++k)
            W.ritems[p++] = in.items[at] - 1;
    }
    for (int d0 = 0; d0 < D; d0 += block) {
        const int B = D - d0 < block ? D - d0 : block;
        for (int c = 0; c < K; ++c) {
            double* total = W.total + (size_t)c * block;
            for (int b = 0; b < B; ++b) total[b] = 0;
            for (int j = 0; j < J; ++j) {
                const double* x = in.lambda + ((size_t)j * K + c) * D + d0;
                double* to = W.lam + ((size_t)c * J + j) * block;
                for (int b = 0; b < B; ++b) {
                    to[b] = x[b];
                    total[b] += x[b];
                }
                for (int b = B; b < block; ++b) to[b] = 1;
            }
            for (int b = B; b < block; ++b) total[b] = J;
        }
        if (mix) cluster_probs(in, W, d0, B);
        // The rankings row by row: each row's sets scored once per block,
        // and with omega its mixture too.
        for (int r = -1; r < n; ++r) {
            for (int c = 0; c < K; ++c) scored[c] = 0;
            bool have_val = false;
            for (int q = first[r + 1]; q < first[r + 2]; ++q) {
                const int o = order[q];
                const double wo = in.weight[o];
                double* to = res + (size_t)o * D + d0;
                if (mix) {
                    const double* w = in.X ? W.w + (size_t)(in.judge[o] - 1) * K * block : W.w;
                    if (r < 0) {
                        for (int b = 0; b < B; ++b) {
                            double s = 0;
                            for (int c = 0; c < K; ++c) s += w[(size_t)c * block + b];
                            to[b] = std::log(s) * wo;
                        }
                        continue;
                    }
                    for (int c = 0; c < K; ++c) {
                        if (!scored[c]) score(in, W, r, c, B);
                        scored[c] = 1;
                    }
                    if (in.X) {
                        for (int b = 0; b < B; ++b) to[b] = mixture(in, W, w, b) * wo;
                        continue;
                    }
                    if (!have_val)
                        for (int b = 0; b < B; ++b) val[b] = mixture(in, W, w, b);
                    have_val = true;
                    for (int b = 0; b < B; ++b) to[b] = val[b] * wo;
                } else if (r < 0) {
                    for (int b = 0; b < B; ++b) to[b] = 0 * wo;
                } else {
                    const int c = in.group ? in.group[o] - 1 : 0;
                    if (!scored[c]) score(in, W, r, c, B);
                    scored[c] = 1;
                    const double* prob = W.prob + (size_t)c * block;
                    const double* logp = W.logp + (size_t)c * block;
                    const char* ok = W.ok + (size_t)c * block;
                    for (int b = 0; b < B; ++b)
                        to[b] = (ok[b] ? std::log(prob[b]) : logp[b]) * wo;
                }
            }
        }
    }
    UNPROTECT(1);
    return out;
}
