// The likelihood half of expert_target() (R/experts.R): the log-likelihood
// of a mixture of experts with the clusters summed out, at the K x J
// log-strengths and the K - 1 rows y_k = gamma_k - gamma_K, and its
// gradient, in one pass over the layout's rows (R/pl_layout.R). The priors
// stay in R. A row's likelihood under a cluster is its chosen strengths'
// product over its sets' strengths' product, a log every 16 positions,
// redone on the log scale where a product leaves the normal range, as
// rows_loglik() does; with the waits at their means, the gradient in the
// log-strengths is wins minus strength times exposure, as pl_waiting(),
// choice_counts() and exposure() give it. Values equal the R code's to
// rounding (ref_expert_loglik() in tests/testthat/helper-reference.R).
#include "checks.h"
#include <R_ext/Random.h>
#include <Rmath.h>
#include <cfloat>
#include <cmath>

using namespace tolvane_core;

namespace {

struct Layout {
    int K, J, n, P, Emax;
    const double* q;       // K * J log-strengths, then (K - 1) * P of y
    const int* e;          // rows with a k-th position, non-increasing
    const int* items;      // position k of row r at start[k] + r, 1-based
    bool all;              // sets of all items: rest = total - named
    const int* rest_items; // all: each row's last item or 0; else the rests
    const int* rest_ends;  // not all: row r's rest ends before rest_ends[r]
    const double* w;       // each row's weight
    const double* X;       // n x P, the rows' judges
};

// `X` NULL (for EM): q holds the K x J log-strengths alone.
Layout check_layout(SEXP q, SEXP K, SEXP e, SEXP items, SEXP rest_items, SEXP rest_ends,
                    SEXP w, SEXP X) {
    Layout L;
    L.K = scalar_int(K, 1, 1000, "K");
    need_integer(e, "e");
    if (XLENGTH(e) > INT_MAX) Rf_error("`e` is too long.");
    L.Emax = (int)XLENGTH(e);
    L.e = INTEGER(e);
    L.n = L.Emax ? L.e[0] : 0;
    double positions = 0;
    for (int k = 0; k < L.Emax; ++k) {
        const int v = L.e[k];
        if (v == NA_INTEGER || v < 1 || (k && v > L.e[k - 1]))
            Rf_error("`e` must be positive and non-increasing: entry %d is not.", k + 1);
        positions += v;
    }
    L.P = 0;
    L.X = NULL;
    if (X != R_NilValue) {
        need_double(X, "X");
        if (!Rf_isMatrix(X) || Rf_nrows(X) != L.n || Rf_ncols(X) < 1)
            Rf_error("`X` must be a matrix with one row per row of the layout (%d) and at "
                     "least one column.", L.n);
        L.P = Rf_ncols(X);
        L.X = REAL(X);
    }
    need_double(q, "q");
    const double rest = (double)XLENGTH(q) - (double)(L.K - 1) * L.P;
    if (rest < L.K || std::fmod(rest, (double)L.K) != 0 || rest / L.K > INT_MAX)
        Rf_error("`q` must hold K x J log-strengths then (K - 1) x %d coefficients.", L.P);
    L.J = (int)(rest / L.K);
    L.q = REAL(q);
    need_integer(items, "items");
    need_length(items, (R_xlen_t)positions, "items");
    need_range(items, 1, L.J, "items");
    L.items = INTEGER(items);
    L.all = rest_ends == R_NilValue;
    L.rest_ends = need_rests(rest_items, rest_ends, L.n, L.J);
    L.rest_items = INTEGER(rest_items);
    need_double(w, "w");
    need_length(w, L.n, "w");
    L.w = REAL(w);
    return L;
}

// What one pass over the rows adds up: the log-likelihood; with `sums`,
// the responsibilities' wins and exposures by cluster and item (K x J,
// item innermost), their totals by cluster, and with X the gradient in y.
struct Sums {
    double lp;
    double *wins, *expo, *size, *gy;
};

// One pass: each row's likelihood under every cluster, its log cluster
// probabilities from X y' (with X) or `logw`, the log of their mixture;
// with `sums`, the responsibilities' waits at their means.
void mixture_pass(const Layout& L, const double* logw, bool sums, Sums& out) {
    const int K = L.K, J = L.J, n = L.n, P = L.P, nl = K * J;
    double* lam = (double*)R_alloc(nl, sizeof(double));
    double* total = (double*)R_alloc(K, sizeof(double));
    double* restv = (double*)R_alloc(K, sizeof(double));
    double* a = (double*)R_alloc(K, sizeof(double));
    double* eta = (double*)R_alloc(K, sizeof(double));
    // Per cluster: the summed wait of the row's sets from position k on.
    double* inv = (double*)R_alloc((size_t)K * (L.Emax + 1), sizeof(double));
    double* every = (double*)R_alloc(K, sizeof(double));
    int* it = (int*)R_alloc(L.Emax + 1, sizeof(int));
    int* mark = (int*)R_alloc(J, sizeof(int));
    for (int j = 0; j < J; ++j) mark[j] = 0;
    for (int c = 0; c < K; ++c) {
        total[c] = 0;
        every[c] = 0;
        for (int j = 0; j < J; ++j) {
            lam[c * J + j] = std::exp(L.q[c * J + j]);
            total[c] += lam[c * J + j];
        }
    }
    if (sums) {
        for (int i = 0; i < nl; ++i) out.wins[i] = out.expo[i] = 0;
        for (int c = 0; c < K; ++c) out.size[c] = 0;
        if (L.X)
            for (int i = 0; i < (K - 1) * P; ++i) out.gy[i] = 0;
    }
    const double* y = L.q + nl;
    double lp = 0;
    for (int r = 0, E = L.Emax; r < n; ++r) {
        while (E > 0 && L.e[E - 1] <= r) --E;
        for (int k = 0, at = r; k < E; at += L.e[k], ++k) it[k] = L.items[at] - 1;
        // Log cluster probabilities: the softmax of (X y', 0), or logw.
        double lse_eta = 0;
        if (L.X) {
            double top = 0;
            for (int c = 0; c < K - 1; ++c) {
                double s = 0;
                for (int p = 0; p < P; ++p) s += L.X[(size_t)p * n + r] * y[c * P + p];
                eta[c] = s;
                if (s > top) top = s;
            }
            eta[K - 1] = 0;
            double se = 0;
            for (int c = 0; c < K; ++c) se += std::exp(eta[c] - top);
            lse_eta = top + std::log(se);
        } else {
            for (int c = 0; c < K; ++c) eta[c] = logw[c];
        }
        double amax = -HUGE_VAL;
        for (int c = 0; c < K; ++c) {
            const double* lc = lam + c * J;
            double rest = 0;
            if (!L.all) {
                for (int p = r ? L.rest_ends[r - 1] : 0; p < L.rest_ends[r]; ++p)
                    rest += lc[L.rest_items[p] - 1];
            } else if (L.rest_items[r]) {
                rest = lc[L.rest_items[r] - 1];
            } else {
                double named = 0;
                for (int k = 0; k < E; ++k) named += lc[it[k]];
                rest = total[c] - named;
                if (rest < total[c] * 0x1p-20) {
                    // The difference has lost the unnamed items' digits.
                    for (int k = 0; k < E; ++k) mark[it[k]] = 1;
                    rest = 0;
                    for (int j = 0; j < J; ++j) {
                        if (!mark[j]) rest += lc[j];
                        mark[j] = 0;
                    }
                }
            }
            restv[c] = rest;
            double acc = rest, prob = 1, l = 0;
            bool exact = false;
            for (int k = E - 1, done = 1; k >= 0; --k, ++done) {
                const double x = lc[it[k]];
                acc += x;
                prob *= x / acc;
                if (done % 16 == 0 || k == 0) {
                    if (!(prob >= DBL_MIN)) {
                        exact = true;
                        break;
                    }
                    l += std::log(prob);
                    prob = 1;
                }
            }
            if (exact) {
                acc = rest;
                l = 0;
                for (int k = E - 1; k >= 0; --k) {
                    const double x = lc[it[k]];
                    acc += x;
                    l += std::log(x) - std::log(acc);
                }
            }
            a[c] = l + eta[c] - lse_eta;
            if (a[c] > amax || std::isnan(a[c])) amax = a[c];
        }
        double s = 0;
        for (int c = 0; c < K; ++c) s += std::exp(a[c] - amax);
        const double lse = amax + std::log(s);
        lp += L.w[r] * lse;
        if (!sums || !std::isfinite(lp)) continue;
        for (int c = 0; c < K; ++c) {
            // The row's responsibility under cluster c, its waits at their
            // means: n / S at every set S.
            const double resp = L.w[r] * std::exp(a[c] - lse);
            const double* lc = lam + c * J;
            double* ic = inv + (size_t)c * (L.Emax + 1);
            double acc = restv[c];
            ic[E] = 0;
            for (int k = E - 1; k >= 0; --k) {
                acc += lc[it[k]];
                ic[k] = ic[k + 1] + resp / acc;
            }
            double* wc = out.wins + c * J;
            double* xc = out.expo + c * J;
            out.size[c] += resp;
            if (L.all) {
                // Every item gains the whole wait; a named one gives back
                // the wait after its position.
                every[c] += ic[0];
                for (int k = 0; k < E; ++k) {
                    wc[it[k]] += resp;
                    xc[it[k]] -= ic[k + 1];
                }
            } else {
                for (int k = 0; k < E; ++k) {
                    wc[it[k]] += resp;
                    xc[it[k]] += ic[0] - ic[k + 1];
                }
                for (int p = r ? L.rest_ends[r - 1] : 0; p < L.rest_ends[r]; ++p)
                    xc[L.rest_items[p] - 1] += ic[0];
            }
            if (L.X && c < K - 1) {
                const double d = resp - L.w[r] * std::exp(eta[c] - lse_eta);
                for (int p = 0; p < P; ++p) out.gy[c * P + p] += d * L.X[(size_t)p * n + r];
            }
        }
    }
    out.lp = std::isfinite(lp) ? lp : -HUGE_VAL;
    if (sums)
        for (int c = 0; c < K; ++c)
            for (int j = 0; j < J; ++j) out.expo[c * J + j] += every[c];
}

}  // namespace

// c(log-likelihood, its gradient in q) with `grad` TRUE, else the
// log-likelihood alone. -Inf (and a gradient of NA) where it is not finite.
extern "C" SEXP _TolvaneCore_expert_loglik(SEXP q, SEXP K_, SEXP e, SEXP items,
                                           SEXP rest_items, SEXP rest_ends, SEXP w, SEXP X,
                                           SEXP grad_) {
    if (X == R_NilValue) Rf_error("`X` must be a matrix, not NULL.");
    const Layout L = check_layout(q, K_, e, items, rest_items, rest_ends, w, X);
    if (TYPEOF(grad_) != LGLSXP || XLENGTH(grad_) != 1 || LOGICAL(grad_)[0] == NA_LOGICAL)
        Rf_error("`grad` must be TRUE or FALSE.");
    const bool grad = LOGICAL(grad_)[0];
    const int K = L.K, J = L.J, nl = K * J;
    const int dim = nl + (K - 1) * L.P;
    SEXP out = PROTECT(Rf_allocVector(REALSXP, grad ? 1 + dim : 1));
    double* res = REAL(out);
    Sums S;
    S.wins = (double*)R_alloc(nl, sizeof(double));
    S.expo = (double*)R_alloc(nl, sizeof(double));
    S.size = (double*)R_alloc(K, sizeof(double));
    S.gy = grad ? res + 1 + nl : NULL;
    mixture_pass(L, NULL, grad, S);
    res[0] = S.lp;
    if (grad) {
        double* g = res + 1;
        if (S.lp == -HUGE_VAL) {
            for (int i = 0; i < dim; ++i) g[i] = NA_REAL;
        } else {
            for (int i = 0; i < nl; ++i) g[i] = S.wins[i] - std::exp(L.q[i]) * S.expo[i];
        }
    }
    UNPROTECT(1);
    return out;
}

// EM's E-step for the mixture (pl_mixture_em()): at the K x J log-strengths
// q (cluster after cluster) and log weights logw, list(lp, size, wins,
// exposure): the log-likelihood, the responsibilities' totals by cluster,
// and their choices and expected exposures (K x J matrices).
extern "C" SEXP _TolvaneCore_mixture_estep(SEXP q, SEXP logw, SEXP e, SEXP items,
                                           SEXP rest_items, SEXP rest_ends, SEXP w) {
    need_double(logw, "logw");
    if (XLENGTH(logw) < 1 || XLENGTH(logw) > 1000)
        Rf_error("`logw` must have between 1 and 1000 entries.");
    SEXP K_ = PROTECT(Rf_ScalarInteger((int)XLENGTH(logw)));
    const Layout L = check_layout(q, K_, e, items, rest_items, rest_ends, w, R_NilValue);
    const int K = L.K, J = L.J, nl = K * J;
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
    const char* nm[] = {"lp", "size", "wins", "exposure"};
    for (int i = 0; i < 4; ++i) SET_STRING_ELT(names, i, Rf_mkChar(nm[i]));
    Rf_setAttrib(out, R_NamesSymbol, names);
    SEXP size = PROTECT(Rf_allocVector(REALSXP, K));
    SET_VECTOR_ELT(out, 1, size);
    SEXP wins = PROTECT(Rf_allocMatrix(REALSXP, K, J));
    SET_VECTOR_ELT(out, 2, wins);
    SEXP expo = PROTECT(Rf_allocMatrix(REALSXP, K, J));
    SET_VECTOR_ELT(out, 3, expo);
    Sums S;
    S.wins = (double*)R_alloc(nl, sizeof(double));
    S.expo = (double*)R_alloc(nl, sizeof(double));
    S.size = REAL(size);
    S.gy = NULL;
    mixture_pass(L, REAL(logw), true, S);
    SET_VECTOR_ELT(out, 0, Rf_ScalarReal(S.lp));
    // Item innermost to the clusters' rows of K x J matrices.
    for (int c = 0; c < K; ++c)
        for (int j = 0; j < J; ++j) {
            REAL(wins)[(size_t)j * K + c] = S.wins[c * J + j];
            REAL(expo)[(size_t)j * K + c] = S.expo[c * J + j];
        }
    UNPROTECT(6);
    return out;
}

// One row of gamma given the others: expert_row_step() of R/experts.R. The
// conditional is a logistic regression with offsets o, counts n of each
// row's w judges in the cluster and Normal(0, 1 / prec) coefficients; the
// proposal a multivariate t (8 degrees of freedom) at its mode, found by
// damped Newton steps from a start that depends on (n, o) only, scaled by
// the curvature there. Draws: P normals, a chi-square, a uniform, in the
// order of the R code.
namespace {

const double row_df = 8;

struct RowStep {
    int N, P;
    const double *n, *o, *X, *w, *prec;
    double *u, *H, *R, *grad, *step, *cand;
};

// The log density at b (and u = X b - o into S.u).
double row_target(const RowStep& S, const double* b, double* u) {
    double f = 0;
    for (int r = 0; r < S.N; ++r) {
        double v = -S.o[r];
        for (int p = 0; p < S.P; ++p) v += S.X[(size_t)p * S.N + r] * b[p];
        u[r] = v;
        f += S.n[r] * v + S.w[r] * Rf_plogis(-v, 0, 1, 1, 1);
    }
    double pen = 0;
    for (int p = 0; p < S.P; ++p) pen += S.prec[p] * b[p] * b[p];
    return f - 0.5 * pen;
}

// H = X' diag(w s (1 - s)) X + diag(prec) at u (lower triangle used),
// and with `grad` the gradient X'(n - w s) - prec b into S.grad.
void row_curvature(const RowStep& S, const double* u, const double* b = NULL) {
    const int P = S.P;
    for (int i = 0; i < P * P; ++i) S.H[i] = 0;
    if (b)
        for (int p = 0; p < P; ++p) S.grad[p] = -S.prec[p] * b[p];
    for (int r = 0; r < S.N; ++r) {
        const double s = 1 / (1 + std::exp(-u[r]));
        if (b) {
            const double d = S.n[r] - S.w[r] * s;
            for (int p = 0; p < P; ++p) S.grad[p] += d * S.X[(size_t)p * S.N + r];
        }
        const double v = S.w[r] * s * (1 - s);
        if (v == 0) continue;
        for (int a = 0; a < P; ++a) {
            const double xa = v * S.X[(size_t)a * S.N + r];
            for (int c = 0; c <= a; ++c) S.H[a * P + c] += xa * S.X[(size_t)c * S.N + r];
        }
    }
    for (int p = 0; p < P; ++p) S.H[p * P + p] += S.prec[p];
}

// Upper R with R'R = H (R[i * P + j], i <= j, row i); false if H is not
// positive definite to working precision.
bool row_chol(const RowStep& S) {
    const int P = S.P;
    for (int i = 0; i < P * P; ++i) S.R[i] = 0;
    for (int j = 0; j < P; ++j) {
        for (int i = 0; i <= j; ++i) {
            double s = S.H[j * P + i];
            for (int k = 0; k < i; ++k) s -= S.R[k * P + i] * S.R[k * P + j];
            if (i == j) {
                if (!(s > 0)) return false;
                S.R[i * P + i] = std::sqrt(s);
            } else {
                S.R[i * P + j] = s / S.R[i * P + i];
            }
        }
    }
    return true;
}

// x = H^-1 g through R'R.
void row_solve(const RowStep& S, const double* g, double* x) {
    const int P = S.P;
    for (int i = 0; i < P; ++i) {
        double s = g[i];
        for (int k = 0; k < i; ++k) s -= S.R[k * P + i] * x[k];
        x[i] = s / S.R[i * P + i];
    }
    for (int i = P - 1; i >= 0; --i) {
        double s = x[i];
        for (int k = i + 1; k < P; ++k) s -= S.R[i * P + k] * x[k];
        x[i] = s / S.R[i * P + i];
    }
}

// The t proposal's log density at x, up to a constant.
double row_log_q(const RowStep& S, const double* mode, const double* x) {
    const int P = S.P;
    double ss = 0;
    for (int i = 0; i < P; ++i) {
        double z = 0;
        for (int j = i; j < P; ++j) z += S.R[i * P + j] * (x[j] - mode[j]);
        ss += z * z;
    }
    return -0.5 * (row_df + P) * std::log1p(ss / row_df);
}

}  // namespace

extern "C" SEXP _TolvaneCore_expert_row_step(SEXP g, SEXP n, SEXP o, SEXP X, SEXP w,
                                             SEXP prec) {
    need_double(X, "X");
    if (!Rf_isMatrix(X) || Rf_ncols(X) < 1)
        Rf_error("`X` must be a matrix with at least one column.");
    RowStep S;
    S.N = Rf_nrows(X);
    S.P = Rf_ncols(X);
    const int N = S.N, P = S.P;
    need_double(g, "g");
    need_length(g, P, "g");
    need_double(n, "n");
    need_length(n, N, "n");
    need_double(o, "o");
    need_length(o, N, "o");
    need_double(w, "w");
    need_length(w, N, "w");
    need_double(prec, "prec");
    need_length(prec, P, "prec");
    S.n = REAL(n);
    S.o = REAL(o);
    S.X = REAL(X);
    S.w = REAL(w);
    S.prec = REAL(prec);
    for (int p = 0; p < P; ++p)
        if (!(S.prec[p] > 0) || !std::isfinite(S.prec[p]))
            Rf_error("`prec` must be finite and positive: entry %d is not.", p + 1);
    S.u = (double*)R_alloc(N + 1, sizeof(double));
    double* u_new = (double*)R_alloc(N + 1, sizeof(double));
    S.H = (double*)R_alloc((size_t)P * P, sizeof(double));
    S.R = (double*)R_alloc((size_t)P * P, sizeof(double));
    S.grad = (double*)R_alloc(P, sizeof(double));
    S.step = (double*)R_alloc(P, sizeof(double));
    S.cand = (double*)R_alloc(P, sizeof(double));
    double* b = (double*)R_alloc(P, sizeof(double));
    SEXP out = PROTECT(Rf_allocVector(REALSXP, P));
    double* res = REAL(out);
    const double* cur = REAL(g);
    // Start: the intercept that matches the cluster's share, slopes 0.
    double sn = 0, sw = 0, swo = 0;
    for (int r = 0; r < N; ++r) {
        sn += S.n[r];
        sw += S.w[r];
        swo += S.w[r] * S.o[r];
    }
    for (int p = 0; p < P; ++p) b[p] = 0;
    b[0] = std::log((sn + 0.5) / (sw - sn + 0.5)) + swo / (sw > 1e-300 ? sw : 1e-300);
    double f = row_target(S, b, S.u);
    for (int it = 0; it < 50; ++it) {
        row_curvature(S, S.u, b);
        // H is at least the prior's precision: positive definite.
        if (!row_chol(S)) break;
        row_solve(S, S.grad, S.step);
        double dec = 0;
        for (int p = 0; p < P; ++p) dec += S.grad[p] * S.step[p];
        // Newton's decrement: the log density has at most this much to gain.
        if (!(dec >= 1e-10)) break;
        double t = 1, f_new = 0;
        for (;;) {
            for (int p = 0; p < P; ++p) S.cand[p] = b[p] + t * S.step[p];
            f_new = row_target(S, S.cand, u_new);
            if (std::isfinite(f_new) && f_new >= f - 1e-12) break;
            t /= 2;
            if (t < 1e-10) break;
        }
        if (t < 1e-10) break;
        for (int p = 0; p < P; ++p) b[p] = S.cand[p];
        for (int r = 0; r < N; ++r) S.u[r] = u_new[r];
        f = f_new;
    }
    row_curvature(S, S.u);
    if (!row_chol(S)) {
        for (int i = 0; i < P * P; ++i) S.R[i] = 0;
        for (int p = 0; p < P; ++p) S.R[p * P + p] = std::sqrt(S.H[p * P + p]);
    }
    GetRNGstate();
    for (int p = 0; p < P; ++p) S.step[p] = norm_rand();
    const double scale = std::sqrt(row_df / Rf_rchisq(row_df));
    // backsolve(R, z): R upper.
    for (int i = P - 1; i >= 0; --i) {
        double s = S.step[i];
        for (int k = i + 1; k < P; ++k) s -= S.R[i * P + k] * S.cand[k];
        S.cand[i] = s / S.R[i * P + i];
    }
    for (int p = 0; p < P; ++p) S.cand[p] = b[p] + S.cand[p] * scale;
    const double ratio = row_target(S, S.cand, u_new) - row_target(S, cur, u_new) -
                         row_log_q(S, b, S.cand) + row_log_q(S, b, cur);
    // As in R, the uniform is drawn only for a finite ratio.
    const bool take = std::isfinite(ratio) && std::log(unif_rand()) < ratio;
    PutRNGstate();
    for (int p = 0; p < P; ++p) res[p] = take ? S.cand[p] : cur[p];
    UNPROTECT(1);
    return out;
}
