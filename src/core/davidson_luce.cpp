// The Davidson-Luce log-likelihood of tied rankings (R/pl_davidson_luce.R):
// log Z of every stage, the weighted log-likelihood at many points, or at
// one point with its gradient. Each value is computed as the R code it
// replaced computes it (ref_dl_log_z() and ref_dl_loglik() in
// tests/testthat/helper-reference.R): same operations in the same order,
// sums in long double where R's sum() and colSums() use it, in double where
// rowsum() does, so that seeded draws are unchanged. The items outside a
// stage's set, which only add zeros there, are skipped.
#include "checks.h"
#include <algorithm>
#include <cmath>
#include <limits>

using namespace tolvane_core;

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();

struct Layout {
    R_xlen_t n;      // stages
    R_xlen_t B;      // points
    int K, J, D;
    const int* ends;   // stage s holds items[ends[s - 1] .. ends[s] - 1]
    const int* items;  // 1-based
    const int* g;      // 1-based strength set of each stage
    int max_size;
};

Layout check_layout(SEXP ends, SEXP items, SEXP g, SEXP w, SEXP A, SEXP n_, SEXP X, SEXP U) {
    Layout L;
    need_integer(ends, "ends");
    L.n = XLENGTH(ends);
    need_integer(items, "items");
    if (XLENGTH(items) > INT_MAX) Rf_error("Too many items in the stages' sets.");
    need_integer(g, "g");
    need_length(g, L.n, "g");
    need_double(w, "w");
    need_length(w, L.n, "w");
    need_double(A, "A");
    if (!Rf_isMatrix(A) || Rf_nrows(A) < 1 || Rf_ncols(A) < 1)
        Rf_error("`A` must be a matrix with at least one row and one column.");
    L.K = Rf_nrows(A);
    L.J = Rf_ncols(A);
    if ((double)L.K * L.J > INT_MAX) Rf_error("`A` must have at most %d entries.", INT_MAX);
    need_double(n_, "n");
    // A group holds at most all J items.
    if (XLENGTH(n_) < 1 || XLENGTH(n_) > L.J)
        Rf_error("`n` must have length in [1, %d], not %.0f.", L.J, (double)XLENGTH(n_));
    L.D = (int)XLENGTH(n_);
    need_double(X, "X");
    const double KJ = (double)L.K * L.J;
    if (std::fmod((double)XLENGTH(X), KJ) != 0)
        Rf_error("`X` must have a multiple of %.0f entries, not %.0f.", KJ, (double)XLENGTH(X));
    L.B = (R_xlen_t)(XLENGTH(X) / KJ);
    need_double(U, "U");
    need_length(U, (R_xlen_t)(L.D - 1) * L.B, "U");
    need_range(g, 1, L.K, "g");
    // As need_range(), over the many entries with their length read once.
    const int* it = INTEGER(items);
    for (R_xlen_t k = 0, len = XLENGTH(items); k < len; ++k)
        if (it[k] == NA_INTEGER || it[k] < 1 || it[k] > L.J)
            Rf_error("`items` must lie in [1, %d]: entry %.0f does not.", L.J, (double)(k + 1));
    L.ends = INTEGER(ends);
    L.items = INTEGER(items);
    L.g = INTEGER(g);
    L.max_size = 0;
    int last = 0;
    for (R_xlen_t s = 0; s < L.n; ++s) {
        const int e = L.ends[s];
        if (e == NA_INTEGER || e <= last || e > (int)XLENGTH(items))
            Rf_error("`ends` must increase strictly within [1, %.0f]: entry %.0f does not.",
                     (double)XLENGTH(items), (double)(s + 1));
        L.max_size = std::max(L.max_size, e - last);
        last = e;
    }
    if (last != (int)XLENGTH(items))
        Rf_error("`ends` must end at the length of `items`, %.0f.", (double)XLENGTH(items));
    return L;
}

// Scratch of one evaluation, allocated once for all points.
struct Work {
    double* delta;   // D
    double* e;       // the polynomials e_0..e_d of each order d: D (D + 3) / 2
    double* y;       // lambda^(1/d) of the stage's items, order after order
    int* top;        // the item of each stage's largest strength, -1: none
    int* slot;       // of each (set, item): its row of the table, or -1
    double Z;        // the last stage's Z
    double* table;   // exp((x_j - x_t) / d) of each used (set, t), all j and d
    int capacity;    // the table's rows
    bool use_table;
};

// Where order d starts in Work::e.
inline size_t off(int d) { return (size_t)(d - 1) * (d + 2) / 2; }

// lambda^(1/d) of stage s's items (d = 1..D), as exp((x - top) / d).
inline void stage_powers(const Layout& L, const Work& W, const double* x, R_xlen_t s,
                         int from, int m) {
    const int base = (L.g[s] - 1) * L.J;
    const int t = W.top[s];
    if (W.use_table) {
        const double* row = W.table + (size_t)W.slot[base + t] * L.J * L.D;
        for (int d = 0; d < L.D; ++d)
            for (int p = 0; p < m; ++p)
                W.y[(size_t)d * m + p] = row[(size_t)d * L.J + L.items[from + p] - 1];
        return;
    }
    const double top = x[base + t];
    for (int d = 0; d < L.D; ++d)
        for (int p = 0; p < m; ++p)
            W.y[(size_t)d * m + p] = std::exp((x[base + L.items[from + p] - 1] - top) / (d + 1));
}

// The largest strength of each stage's set (the first of equals, as
// max.col(ties.method = "first") finds it; none where one is NaN), and the
// table of powers when the stages share few of them: when its rows hold
// fewer powers than the stages' sets (and at most 10^8).
void find_tops(const Layout& L, Work& W, const double* x) {
    std::fill(W.slot, W.slot + (size_t)L.K * L.J, -1);
    int used = 0;
    for (R_xlen_t s = 0; s < L.n; ++s) {
        const int from = s > 0 ? L.ends[s - 1] : 0;
        const int base = (L.g[s] - 1) * L.J;
        int t = L.items[from] - 1;
        double a = x[base + t];
        bool nan = std::isnan(a);
        for (int p = from + 1; p < L.ends[s]; ++p) {
            const double b = x[base + L.items[p] - 1];
            if (std::isnan(b)) nan = true;
            if (a < b) {
                a = b;
                t = L.items[p] - 1;
            }
        }
        W.top[s] = nan ? -1 : t;
        if (!nan && W.slot[base + t] < 0) W.slot[base + t] = used++;
    }
    const double size = (double)used * L.J;
    W.use_table = size <= (double)(L.n > 0 ? L.ends[L.n - 1] : 0) && size * L.D <= 1e8;
    if (!W.use_table) return;
    if (used > W.capacity) {
        W.table = (double*)R_alloc((size_t)used * L.J * L.D, sizeof(double));
        W.capacity = used;
    }
    for (int k = 0; k < L.K; ++k)
        for (int t = 0; t < L.J; ++t) {
            const int sl = W.slot[k * L.J + t];
            if (sl < 0) continue;
            double* row = W.table + (size_t)sl * L.J * L.D;
            const double top = x[k * L.J + t];
            for (int d = 0; d < L.D; ++d)
                for (int j = 0; j < L.J; ++j)
                    row[(size_t)d * L.J + j] = std::exp((x[k * L.J + j] - top) / (d + 1));
        }
}

// log Z of stage s, its polynomials left in W.e, its powers in W.y.
double stage_log_z(const Layout& L, Work& W, const double* x, R_xlen_t s) {
    if (W.top[s] < 0) return nan_value;
    const int from = s > 0 ? L.ends[s - 1] : 0;
    const int m = L.ends[s] - from;
    stage_powers(L, W, x, s, from, m);
    // Order after order, item after item: each e_k sums in the R code's
    // order; the orders' recursions are interleaved, as they are independent.
    double* __restrict E = W.e;
    const double* __restrict Y = W.y;
    for (int d = 1; d <= L.D; ++d) {
        E[off(d)] = 1;
        std::fill(E + off(d) + 1, E + off(d) + d + 1, 0.0);
    }
    for (int p = 0; p < m; ++p)
        for (int d = 1; d <= L.D; ++d) {
            double* __restrict e = E + off(d);
            const double yp = Y[(size_t)(d - 1) * m + p];
            for (int k = std::min(d, p + 1); k >= 1; --k) e[k] = e[k] + yp * e[k - 1];
        }
    double Z = 0;
    for (int d = 1; d <= L.D; ++d) Z = Z + W.delta[d - 1] * E[off(d) + d];
    W.Z = Z;
    return x[(L.g[s] - 1) * L.J + W.top[s]] + std::log(Z);
}

}  // namespace

// `what` 0: log Z of every stage at every point (stages x points); 1: the
// weighted log-likelihood at every point; 2: at one point, followed by its
// gradient in x (set after set) and in u. The points are the columns of X
// (K J log-strengths, set after set) and of U (log delta_2..D); a stage's
// set is its entries of `items` (ends[s - 1] + 1 .. ends[s]), `g` its
// strength set, `w` its weight; A (K x J) and n (D) are the layout's sums
// of dl_layout(). A stage whose largest strength is NaN has log Z NaN and
// a NaN gradient, as do those whose terms are not finite.
extern "C" SEXP _TolvaneCore_dl_loglik(SEXP ends, SEXP items, SEXP g, SEXP w, SEXP A, SEXP n_,
                                       SEXP X, SEXP U, SEXP what_) {
    const Layout L = check_layout(ends, items, g, w, A, n_, X, U);
    const int what = scalar_int(what_, 0, 2, "what");
    if (what == 2 && L.B != 1) Rf_error("A gradient needs one point, not %.0f.", (double)L.B);
    const int K = L.K, J = L.J, D = L.D;
    const R_xlen_t KJ = (R_xlen_t)K * J;

    if (what == 0 && (L.n > INT_MAX || L.B > INT_MAX))
        Rf_error("Too many stages or points for a matrix of log Z.");
    SEXP out = PROTECT(what == 0 ? Rf_allocMatrix(REALSXP, (int)L.n, (int)L.B)
                                 : Rf_allocVector(REALSXP, what == 1 ? L.B : 1 + KJ + D - 1));
    double* res = REAL(out);

    Work W;
    W.delta = (double*)R_alloc(D, sizeof(double));
    W.e = (double*)R_alloc((size_t)D * (D + 3) / 2, sizeof(double));
    W.y = (double*)R_alloc((size_t)std::max(L.max_size, 1) * D, sizeof(double));
    W.top = (int*)R_alloc(std::max<R_xlen_t>(L.n, 1), sizeof(int));
    W.slot = (int*)R_alloc(std::max<R_xlen_t>(KJ, 1), sizeof(int));
    W.table = NULL;
    W.capacity = 0;

    const double* x_all = REAL(X);
    const double* u_all = REAL(U);
    const double* wt = REAL(w);
    const double* a = REAL(A);
    const double* nn = REAL(n_);
    for (R_xlen_t b = 0; b < L.B; ++b) {
        const double* x = x_all + b * KJ;
        const double* u = u_all + b * (D - 1);
        W.delta[0] = 1;
        for (int d = 1; d < D; ++d) W.delta[d] = std::exp(u[d - 1]);
        find_tops(L, W, x);
        if (what == 0) {
            double* lz = res + b * L.n;
            for (R_xlen_t s = 0; s < L.n; ++s) lz[s] = stage_log_z(L, W, x, s);
            continue;
        }
        // sum(A * X) over A's K x J entries, column after column.
        long double s1 = 0, s2 = 0, s3 = 0;
        for (int j = 0; j < J; ++j)
            for (int k = 0; k < K; ++k) s1 += a[k + (R_xlen_t)K * j] * x[(R_xlen_t)k * J + j];
        s2 += nn[0] * 0.0;
        for (int d = 1; d < D; ++d) s2 += nn[d] * u[d - 1];
        if (what == 1) {
            for (R_xlen_t s = 0; s < L.n; ++s) s3 += wt[s] * stage_log_z(L, W, x, s);
            res[b] = ((double)s1 + (double)s2) - (double)s3;
            continue;
        }
        // With the gradient: each item's expected share of the chosen group,
        // weighted, summed over the stages to its strength (in long double
        // with one set, as colSums(); in double with more, as rowsum()).
        long double* acc = alloc_long_double(K == 1 ? J : 1);
        double* G = (double*)R_alloc(K == 1 ? 1 : KJ, sizeof(double));
        long double* gu = alloc_long_double(D);
        double* c = (double*)R_alloc(D, sizeof(double));
        double* P = (double*)R_alloc(std::max(L.max_size, 1), sizeof(double));
        if (K == 1) std::fill(acc, acc + J, 0.0L);
        else std::fill(G, G + KJ, 0.0);
        std::fill(gu, gu + D, 0.0L);
        for (R_xlen_t s = 0; s < L.n; ++s) {
            const double lz = stage_log_z(L, W, x, s);
            s3 += wt[s] * lz;
            const int from = s > 0 ? L.ends[s - 1] : 0;
            const int m = L.ends[s] - from;
            const int base = (L.g[s] - 1) * J;
            bool bad = std::isnan(lz) || W.top[s] < 0;
            if (!bad) {
                const double Z = W.Z;
                for (int d = 1; d <= D; ++d) {
                    c[d - 1] = W.delta[d - 1] / Z;
                    if (!std::isfinite(c[d - 1])) bad = true;
                }
            }
            if (bad) {
                for (int d = 1; d < D; ++d) gu[d] += nan_value;
                if (K == 1) for (int j = 0; j < J; ++j) acc[j] += nan_value;
                else for (int j = 0; j < J; ++j) G[base + j] = G[base + j] + nan_value;
                continue;
            }
            for (int d = 2; d <= D; ++d) gu[d - 1] += wt[s] * c[d - 1] * W.e[off(d) + d];
            // Item after item, the orders in turn: P sums them in the R
            // code's order.
            for (int d = 2; d <= D; ++d) c[d - 1] = c[d - 1] / d;
            for (int p = 0; p < m; ++p) {
                double Pp = 0 + c[0] * W.y[p];
                for (int d = 2; d <= D; ++d) {
                    const double* e = W.e + off(d);
                    const double yp = W.y[(size_t)(d - 1) * m + p];
                    double loo = 1;
                    for (int k = 1; k < d; ++k) {
                        const double v = e[k] - yp * loo;
                        loo = 0 > v ? 0 : v;
                    }
                    Pp = Pp + c[d - 1] * yp * loo;
                }
                P[p] = Pp;
            }
            for (int p = 0; p < m; ++p) {
                const int j = L.items[from + p] - 1;
                const double wp = wt[s] * P[p];
                if (K == 1) acc[j] += wp;
                else G[base + j] = G[base + j] + wp;
            }
        }
        res[0] = ((double)s1 + (double)s2) - (double)s3;
        for (int k = 0; k < K; ++k)
            for (int j = 0; j < J; ++j) {
                const double gx = K == 1 ? (double)acc[j] : G[(R_xlen_t)k * J + j];
                res[1 + (R_xlen_t)k * J + j] = a[k + (R_xlen_t)K * j] - gx;
            }
        for (int d = 1; d < D; ++d) res[KJ + d] = nn[d] - (double)gu[d];
    }
    UNPROTECT(1);
    return out;
}
