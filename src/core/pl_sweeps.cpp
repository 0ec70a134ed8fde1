// Runs of augmentation sweeps of Plackett-Luce rankings in one call, one set
// of strengths or a set per group: each group's waiting times given its
// strengths, then every strength from its gamma conditional (rescaled), as
// pl_grouped_step() and prior_gamma()$draw() of R/ do them on the layouts
// of R/pl_layout.R. Every variate comes from R's generator in the order
// those R steps draw it, and every sum runs as R runs it, so that seeded
// draws are those of the R steps.
#include "checks.h"
#include "common.h"
#include "pooled.h"
#include <R_ext/Random.h>
#include <Rmath.h>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <new>

using namespace tolvane_core;

namespace {

// One layout (a group's rows) and its working space: e (non-increasing,
// e[1] the N rows), the items of the kept positions (position after
// position), the rows' weights w (NULL: one ranking each), and the rows'
// rests: for sets of all items (`last` given) the unnamed items, or the
// last item of a row that names every item (0 for the others); otherwise
// the (rest_item, rest_row) pairs, rest_row non-decreasing.
struct Rows {
    R_xlen_t J = 0, E = 0, npos = 0, R = 0, n_full = 0;
    int N = 0;
    bool weighted = false, all = false;
    const int *ee = nullptr, *it = nullptr, *lst = nullptr, *ri = nullptr, *rr = nullptr;
    const double* wt = nullptr;
    R_xlen_t* start = nullptr;
    double *suffix = nullptr, *value = nullptr, *rest = nullptr, *later = nullptr;
    long double *acc = nullptr, *racc = nullptr;
    int* mark = nullptr;
};

// An argument's name for messages: `e`, or `parts[[g]]$e` for a group's.
const char* label(char* buf, size_t n, int g, const char* what) {
    if (g == 0) return what;
    std::snprintf(buf, n, "parts[[%d]]$%s", g, what);
    return buf;
}

// The layout checked against J items (g: its group for messages, 0 for
// none); nothing allocated.
Rows check_part(SEXP e, SEXP items, SEXP w, SEXP last, SEXP rest_item, SEXP rest_row,
                R_xlen_t J, int g) {
    char buf[64];
    Rows p;
    p.J = J;
    need_integer(e, label(buf, sizeof buf, g, "e"));
    p.E = XLENGTH(e);
    p.ee = INTEGER(e);
    p.N = p.E > 0 ? p.ee[0] : 0;
    for (R_xlen_t k = 0; k < p.E; ++k) {
        const int ek = p.ee[k];
        if (ek == NA_INTEGER || ek < 1 || ek > p.N || (k > 0 && ek > p.ee[k - 1]))
            Rf_error("`%s` must be positive and non-increasing: entry %.0f is not.",
                     label(buf, sizeof buf, g, "e"), (double)(k + 1));
        p.npos += ek;
    }
    need_integer(items, label(buf, sizeof buf, g, "items"));
    need_length(items, p.npos, label(buf, sizeof buf, g, "items"));
    need_range(items, 1, (int)J, label(buf, sizeof buf, g, "items"));
    p.it = INTEGER(items);
    p.weighted = w != R_NilValue;
    if (p.weighted) {
        need_double(w, label(buf, sizeof buf, g, "w"));
        need_length(w, p.N, label(buf, sizeof buf, g, "w"));
        p.wt = REAL(w);
    }
    p.all = last != R_NilValue;
    if (p.all) {
        need_integer(last, label(buf, sizeof buf, g, "last"));
        need_length(last, p.N, label(buf, sizeof buf, g, "last"));
        need_range(last, 0, (int)J, label(buf, sizeof buf, g, "last"));
        p.lst = INTEGER(last);
        for (int r = 0; r < p.N; ++r) p.n_full += p.lst[r] > 0;
    } else {
        need_integer(rest_item, label(buf, sizeof buf, g, "rest_item"));
        p.R = XLENGTH(rest_item);
        need_range(rest_item, 1, (int)J, label(buf, sizeof buf, g, "rest_item"));
        need_integer(rest_row, label(buf, sizeof buf, g, "rest_row"));
        need_length(rest_row, p.R, label(buf, sizeof buf, g, "rest_row"));
        need_range(rest_row, 1, p.N > 0 ? p.N : 1, label(buf, sizeof buf, g, "rest_row"));
        p.ri = INTEGER(rest_item);
        p.rr = INTEGER(rest_row);
        for (R_xlen_t h = 1; h < p.R; ++h)
            if (p.rr[h] < p.rr[h - 1])
                Rf_error("`%s` must be non-decreasing.", label(buf, sizeof buf, g, "rest_row"));
        if (p.R > 0 && p.N == 0)
            Rf_error("`%s` names rows that `e` does not have.",
                     label(buf, sizeof buf, g, "rest_row"));
    }
    return p;
}

// The part's working space (R_alloc), once every argument is checked.
void alloc_part(Rows& p) {
    const R_xlen_t NN = p.N > 0 ? p.N : 1, PP = p.npos > 0 ? p.npos : 1;
    // start[k]: positions before position k's.
    p.start = (R_xlen_t*)R_alloc(p.E > 0 ? p.E : 1, sizeof(R_xlen_t));
    for (R_xlen_t k = 0, s = 0; k < p.E; s += p.ee[k], ++k) p.start[k] = s;
    p.suffix = (double*)R_alloc(PP, sizeof(double));
    p.value = (double*)R_alloc(PP, sizeof(double));
    p.rest = (double*)R_alloc(NN, sizeof(double));
    p.later = (double*)R_alloc(NN, sizeof(double));
    p.acc = alloc_long_double(p.J);
    p.racc = alloc_long_double(NN);
    p.mark = (int*)R_alloc(p.J, sizeof(int));
}

// The waiting times of the part's rows given the strengths x (J), drawn,
// and the exposures they give each item, into ex (J).
void part_exposure(const Rows& p, const double* x, double* ex) {
    const R_xlen_t E = p.E, J = p.J;
    const int N = p.N;
    const int* ee = p.ee;
    const int* it = p.it;
    const R_xlen_t* start = p.start;
    double *suffix = p.suffix, *value = p.value, *rest = p.rest, *later = p.later;
    long double *acc = p.acc, *racc = p.racc;
    // Each row's strength from position k on, from the last back.
    for (R_xlen_t k = E - 1; k >= 0; --k) {
        const R_xlen_t m = ee[k], next = k + 1 < E ? ee[k + 1] : 0;
        const int* col = it + start[k];
        double* sk = suffix + start[k];
        for (R_xlen_t r = 0; r < m; ++r) {
            const double v = x[col[r] - 1];
            sk[r] = r < next ? suffix[start[k + 1] + r] + v : v;
        }
    }
    // The rests' strengths, as rest_strength().
    if (p.all) {
        if (p.n_full == N) {
            for (int r = 0; r < N; ++r) rest[r] = x[p.lst[r] - 1];
        } else {
            long double tl = 0;
            for (R_xlen_t j = 0; j < J; ++j) tl += x[j];
            const double total = (double)tl;
            for (int r = 0; r < N; ++r) {
                if (p.lst[r] > 0) {
                    rest[r] = x[p.lst[r] - 1];
                    continue;
                }
                rest[r] = total - suffix[r];
                if (!(rest[r] < total * 0x1p-20)) continue;
                // The unnamed items' strengths lost in the difference.
                for (R_xlen_t j = 0; j < J; ++j) p.mark[j] = 0;
                for (R_xlen_t k = 0; k < E && r < ee[k]; ++k) p.mark[it[start[k] + r] - 1] = 1;
                long double s = 0;
                for (R_xlen_t j = 0; j < J; ++j)
                    if (!p.mark[j]) s += x[j];
                rest[r] = (double)s;
            }
        }
    } else {
        for (int r = 0; r < N; ++r) racc[r] = 0;
        for (R_xlen_t h = 0; h < p.R; ++h) racc[p.rr[h] - 1] += x[p.ri[h] - 1];
        for (int r = 0; r < N; ++r) rest[r] = (double)racc[r];
    }
    // The waits, from the last position back; value[] keeps the wait
    // still to come after each position.
    for (int r = 0; r < N; ++r) later[r] = 0;
    for (R_xlen_t k = E - 1; k >= 0; --k) {
        const R_xlen_t m = ee[k];
        const double* sk = suffix + start[k];
        double* vk = value + start[k];
        for (R_xlen_t r = 0; r < m; ++r) {
            vk[r] = later[r];
            const double gap = p.weighted ? Rf_rgamma(p.wt[r], 1.0) : Rf_rexp(1.0);
            later[r] = later[r] + gap / (sk[r] + rest[r]);
        }
    }
    // Exposures, summed by item in the order of item_bins().
    for (R_xlen_t j = 0; j < J; ++j) acc[j] = 0;
    if (p.all) {
        for (R_xlen_t q = 0; q < p.npos; ++q) acc[it[q] - 1] += value[q];
        long double tl = 0;
        for (int r = 0; r < N; ++r) tl += later[r];
        const double total = (double)tl;
        for (R_xlen_t j = 0; j < J; ++j) ex[j] = total - (double)acc[j];
    } else {
        for (R_xlen_t k = 0; k < E; ++k) {
            const int* col = it + start[k];
            const double* vk = value + start[k];
            for (R_xlen_t r = 0; r < ee[k]; ++r) acc[col[r] - 1] += later[r] - vk[r];
        }
        for (R_xlen_t h = 0; h < p.R; ++h) acc[p.ri[h] - 1] += later[p.rr[h] - 1];
        for (R_xlen_t j = 0; j < J; ++j) ex[j] = (double)acc[j];
    }
}

// The K x J strengths x (column-major) from their gamma conditionals given
// the exposures ex, as prior_gamma()$draw(): drawn in x's order, then each
// set's total (row sums, long double, item after item) redrawn. f: K
// doubles of space.
void draw_strengths(double* x, const double* ex, const double* won, int K, R_xlen_t J,
                    double shape, double rate, bool rescale, double* f) {
    const R_xlen_t n = (R_xlen_t)K * J;
    for (R_xlen_t t = 0; t < n; ++t) x[t] = Rf_rgamma(shape + won[t], 1 / (rate + ex[t]));
    if (rescale) {
        for (int g = 0; g < K; ++g) f[g] = Rf_rgamma((double)J * shape, 1 / rate);
        for (int g = 0; g < K; ++g) {
            long double tl = 0;
            for (R_xlen_t j = 0; j < J; ++j) tl += x[g + j * K];
            f[g] = f[g] / (double)tl;
        }
        for (R_xlen_t t = 0; t < n; ++t) x[t] = x[t] * f[t % K];
    }
    for (R_xlen_t t = 0; t < n; ++t) x[t] = floor_positive(x[t]);
}

// The sweeps to run, and how many of them `keep` records.
R_xlen_t count_keep(SEXP keep) {
    if (TYPEOF(keep) != LGLSXP) Rf_error("`keep` must be a logical vector.");
    R_xlen_t kept = 0;
    for (R_xlen_t t = 0; t < XLENGTH(keep); ++t) {
        const int k = LOGICAL(keep)[t];
        if (k == NA_LOGICAL) Rf_error("`keep` must not be NA.");
        kept += k;
    }
    if (kept > INT_MAX) Rf_error("Too many draws to record.");
    return kept;
}

SEXP state_and_draws(SEXP lam, SEXP draws) {
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(res, 0, lam);
    SET_VECTOR_ELT(res, 1, draws);
    SEXP nm = Rf_allocVector(STRSXP, 2);
    Rf_setAttrib(res, R_NamesSymbol, nm);
    SET_STRING_ELT(nm, 0, Rf_mkChar("lambda"));
    SET_STRING_ELT(nm, 1, Rf_mkChar("draws"));
    UNPROTECT(1);
    return res;
}

// The K x J strengths, the prior and the keep marks checked: J, the shape,
// rate and rescaling, and the draws to record.
struct Common {
    R_xlen_t J = 0, kept = 0;
    double shape = 1, rate = 1;
    bool rescale = false;
};

Common check_common(SEXP lambda, int K, SEXP won, SEXP priors, SEXP rescale, SEXP keep) {
    Common c;
    need_double(lambda, "lambda");
    const R_xlen_t n = XLENGTH(lambda);
    if (n < 1 || n % K != 0 || n > INT_MAX - 1)
        Rf_error("`lambda` must have K = %d times 1 or more entries, at most %d.", K,
                 INT_MAX - 1);
    c.J = n / K;
    need_double(won, "won");
    need_length(won, n, "won");
    need_double(priors, "priors");
    need_length(priors, 2, "priors");
    c.shape = REAL(priors)[0];
    c.rate = REAL(priors)[1];
    c.rescale = scalar_int(rescale, 0, 1, "rescale");
    c.kept = count_keep(keep);
    if ((double)c.kept * (double)n > (double)R_XLEN_T_MAX) Rf_error("Too many draws to record.");
    return c;
}

// The sweeps over K parts (NULL for a group without rows), recorded as
// rows of c(t(lambda)), then kappa and the parents' shape (where learnt)
// under the pooled prior `pool` (NULL: independent gammas); `grouped`: the
// result names the pooled state too (NULL without).
SEXP run_sweeps(SEXP lambda, Rows* parts, int K, const Common& c, SEXP won, SEXP keep,
                Pooled* pool = nullptr, bool grouped = false) {
    const R_xlen_t J = c.J;
    for (int g = 0; g < K; ++g)
        if (parts[g].J > 0) alloc_part(parts[g]);
    if (pool) alloc_pooled(*pool);
    const int V = (int)(K * J) + (pool ? 1 + pool->learn : 0);
    double* xg = (double*)R_alloc(J, sizeof(double));
    double* eg = (double*)R_alloc(J, sizeof(double));
    double* ex = (double*)R_alloc((R_xlen_t)K * J, sizeof(double));
    double* f = (double*)R_alloc(K, sizeof(double));
    SEXP lam = PROTECT(Rf_duplicate(lambda));
    SEXP draws = PROTECT(Rf_allocMatrix(REALSXP, (int)c.kept, V));
    double* x = REAL(lam);
    double* out = REAL(draws);
    const double* wn = REAL(won);
    GetRNGstate();
    R_xlen_t row = 0;
    for (R_xlen_t t = 0; t < XLENGTH(keep); ++t) {
        for (int g = 0; g < K; ++g) {
            if (parts[g].J == 0) {
                for (R_xlen_t j = 0; j < J; ++j) ex[g + j * K] = 0;
                continue;
            }
            if (K == 1) {
                part_exposure(parts[g], x, ex);
                continue;
            }
            for (R_xlen_t j = 0; j < J; ++j) xg[j] = x[g + j * K];
            part_exposure(parts[g], xg, eg);
            for (R_xlen_t j = 0; j < J; ++j) ex[g + j * K] = eg[j];
        }
        if (pool) pooled_draw(*pool, x, wn, ex);
        else draw_strengths(x, ex, wn, K, J, c.shape, c.rate, c.rescale, f);
        if (LOGICAL(keep)[t]) {
            for (int g = 0; g < K; ++g)
                for (R_xlen_t j = 0; j < J; ++j)
                    out[row + ((R_xlen_t)g * J + j) * c.kept] = x[g + j * K];
            if (pool) {
                out[row + (K * J) * c.kept] = pool->kappa;
                if (pool->learn) out[row + (K * J + 1) * c.kept] = pool->a;
            }
            ++row;
        }
    }
    PutRNGstate();
    SEXP res = PROTECT(state_and_draws(lam, draws));
    if (grouped) {
        SEXP out3 = PROTECT(Rf_allocVector(VECSXP, 3));
        SET_VECTOR_ELT(out3, 0, VECTOR_ELT(res, 0));
        SET_VECTOR_ELT(out3, 1, VECTOR_ELT(res, 1));
        if (pool) SET_VECTOR_ELT(out3, 2, pooled_state(*pool));
        SEXP nm = Rf_allocVector(STRSXP, 3);
        Rf_setAttrib(out3, R_NamesSymbol, nm);
        SET_STRING_ELT(nm, 0, Rf_mkChar("lambda"));
        SET_STRING_ELT(nm, 1, Rf_mkChar("draws"));
        SET_STRING_ELT(nm, 2, Rf_mkChar("pooled"));
        UNPROTECT(4);
        return out3;
    }
    UNPROTECT(3);
    return res;
}

}  // namespace

// Rankings with one set of J strengths: lambda (J), the layout as
// check_part() takes it, won (J): the items' choices; priors: the
// strengths' gamma (shape, rate); rescale: 0/1; keep (n, logical): which of
// the n sweeps are recorded.
extern "C" SEXP _TolvaneCore_pl_sweeps(SEXP lambda, SEXP e, SEXP items, SEXP w, SEXP last,
                                       SEXP rest_item, SEXP rest_row, SEXP won,
                                       SEXP priors, SEXP rescale, SEXP keep) {
    need_double(lambda, "lambda");
    const R_xlen_t J = XLENGTH(lambda);
    if (J < 1 || J > INT_MAX - 1) Rf_error("`lambda` must have 1 to %d entries.", INT_MAX - 1);
    Rows part = check_part(e, items, w, last, rest_item, rest_row, J, 0);
    const Common c = check_common(lambda, 1, won, priors, rescale, keep);
    return run_sweeps(lambda, &part, 1, c, won, keep);
}

// Rankings of K known groups (pl_gibbs() with `group`): lambda the K x J
// strengths (column-major), parts a list of K layouts, each NULL (a group
// without rankings) or list(e, items, w, last, rest_item, rest_row) as
// check_part() takes them; won (K x J): the choices of each item in each
// group; pooled: NULL (independent gammas) or the pooled prior's state and
// settings (see check_pooled()), whose draws are then recorded after the
// strengths and whose state is returned as `pooled`.
extern "C" SEXP _TolvaneCore_pl_group_sweeps(SEXP lambda, SEXP parts, SEXP won, SEXP priors,
                                             SEXP rescale, SEXP K_, SEXP pooled, SEXP keep) {
    const int K = scalar_int(K_, 1, 1 << 20, "K");
    const Common c = check_common(lambda, K, won, priors, rescale, keep);
    Pooled pool;
    if (pooled != R_NilValue) pool = check_pooled(pooled, K, c.J, c.rescale);
    if (TYPEOF(parts) != VECSXP || XLENGTH(parts) != K)
        Rf_error("`parts` must be a list of K = %d layouts.", K);
    for (int g = 0; g < K; ++g) {
        SEXP p = VECTOR_ELT(parts, g);
        if (p != R_NilValue && (TYPEOF(p) != VECSXP || XLENGTH(p) != 6))
            Rf_error("`parts[[%d]]` must be NULL or a list of 6.", g + 1);
    }
    // Every layout checked before any space is taken, then read again.
    for (int g = 0; g < K; ++g) {
        SEXP p = VECTOR_ELT(parts, g);
        if (p != R_NilValue)
            check_part(VECTOR_ELT(p, 0), VECTOR_ELT(p, 1), VECTOR_ELT(p, 2), VECTOR_ELT(p, 3),
                       VECTOR_ELT(p, 4), VECTOR_ELT(p, 5), c.J, g + 1);
    }
    Rows* part = (Rows*)R_alloc(K, sizeof(Rows));
    for (int g = 0; g < K; ++g) {
        SEXP p = VECTOR_ELT(parts, g);
        new (&part[g]) Rows(p == R_NilValue
                                ? Rows()
                                : check_part(VECTOR_ELT(p, 0), VECTOR_ELT(p, 1),
                                             VECTOR_ELT(p, 2), VECTOR_ELT(p, 3),
                                             VECTOR_ELT(p, 4), VECTOR_ELT(p, 5), c.J, g + 1));
    }
    return run_sweeps(lambda, part, K, c, won, keep, pooled != R_NilValue ? &pool : nullptr,
                      true);
}

// ---- Mixtures: each ranking's cluster, then the clusters' strengths ---------

namespace {

// rest_strength() with the named items' strength summed from the first
// position on, as pl_mixture_step() calls it (no `named` given).
void rest_forward(const Rows& p, const double* x, double* rest, double* named) {
    const int N = p.N;
    const R_xlen_t J = p.J;
    if (!p.all) {
        for (int r = 0; r < N; ++r) p.racc[r] = 0;
        for (R_xlen_t h = 0; h < p.R; ++h) p.racc[p.rr[h] - 1] += x[p.ri[h] - 1];
        for (int r = 0; r < N; ++r) rest[r] = (double)p.racc[r];
        return;
    }
    if (p.n_full == N) {
        for (int r = 0; r < N; ++r) rest[r] = x[p.lst[r] - 1];
        return;
    }
    for (int r = 0; r < N; ++r) named[r] = 0;
    for (R_xlen_t k = 0; k < p.E; ++k) {
        const int* col = p.it + p.start[k];
        for (R_xlen_t r = 0; r < p.ee[k]; ++r) named[r] = named[r] + x[col[r] - 1];
    }
    long double tl = 0;
    for (R_xlen_t j = 0; j < J; ++j) tl += x[j];
    const double total = (double)tl;
    for (int r = 0; r < N; ++r) {
        if (p.lst[r] > 0) {
            rest[r] = x[p.lst[r] - 1];
            continue;
        }
        rest[r] = total - named[r];
        if (!(rest[r] < total * 0x1p-20)) continue;
        for (R_xlen_t j = 0; j < J; ++j) p.mark[j] = 0;
        for (R_xlen_t k = 0; k < p.E && r < p.ee[k]; ++k) p.mark[p.it[p.start[k] + r] - 1] = 1;
        long double s = 0;
        for (R_xlen_t j = 0; j < J; ++j)
            if (!p.mark[j]) s += x[j];
        rest[r] = (double)s;
    }
}

inline double log_normal(double v) { return v < DBL_MIN ? NA_REAL : std::log(v); }

// rows_loglik(): the rows' log-likelihoods under strengths x with rests
// `rest`, products of up to 16 positions logged at once, rows whose
// products underflow done again as sums of logs. acc, prob: N doubles.
void rows_loglik(const Rows& p, const double* x, const double* rest, double* ll, double* acc,
                 double* prob) {
    const int N = p.N;
    for (int r = 0; r < N; ++r) {
        acc[r] = rest[r];
        prob[r] = 1;
        ll[r] = 0;
    }
    R_xlen_t done = 0;
    for (R_xlen_t k = p.E - 1; k >= 0; --k) {
        const int* col = p.it + p.start[k];
        for (R_xlen_t r = 0; r < p.ee[k]; ++r) {
            const double v = x[col[r] - 1];
            const double left = acc[r] + v;
            acc[r] = left;
            prob[r] = prob[r] * (v / left);
        }
        if (++done % 16 == 0)
            for (int r = 0; r < N; ++r) {
                ll[r] = ll[r] + log_normal(prob[r]);
                prob[r] = 1;
            }
    }
    bool redo = false;
    for (int r = 0; r < N; ++r) {
        ll[r] = ll[r] + log_normal(prob[r]);
        redo = redo || ISNAN(ll[r]);
    }
    if (!redo) return;
    // The exact pass, on the rows to redo alone.
    for (int r = 0; r < N; ++r)
        if (ISNAN(ll[r])) {
            acc[r] = rest[r];
            prob[r] = 0;  // marks the row; its sum of logs builds in ll
            ll[r] = 0;
        } else prob[r] = 1;
    for (R_xlen_t k = p.E - 1; k >= 0; --k) {
        const int* col = p.it + p.start[k];
        for (R_xlen_t r = 0; r < p.ee[k]; ++r) {
            if (prob[r] != 0) continue;
            const double v = x[col[r] - 1];
            const double left = acc[r] + v;
            acc[r] = left;
            ll[r] = ll[r] + (std::log(v) - std::log(left));
        }
    }
}

// pmax() of two doubles, NA where either is.
inline double pmax2(double a, double b) {
    if (ISNAN(a) || ISNAN(b)) return a + b;
    return a < b ? b : a;
}

}  // namespace

// Sweeps of pl_mixture_step() and prior_gamma()$draw() on one layout (as
// pl_sweeps takes it; w: NULL, or the rows' counts of identical rankings,
// drawn into clusters as multinomials), for K clusters: lambda (K x J),
// omega (K), priors (the strengths' shape and rate), alpha (omega's
// Dirichlet prior). Records rows of c(t(lambda), omega).
extern "C" SEXP _TolvaneCore_pl_mixture_sweeps(SEXP lambda, SEXP omega, SEXP e, SEXP items,
                                               SEXP w, SEXP last, SEXP rest_item,
                                               SEXP rest_row, SEXP priors, SEXP alpha,
                                               SEXP rescale, SEXP K_, SEXP keep) {
    const int K = scalar_int(K_, 1, 1 << 20, "K");
    need_double(lambda, "lambda");
    const R_xlen_t n = XLENGTH(lambda);
    if (n < 1 || n % K != 0 || n > INT_MAX - K - 1)
        Rf_error("`lambda` must have K = %d times 1 or more entries, at most %d.", K,
                 INT_MAX - K - 1);
    const R_xlen_t J = n / K;
    need_double(omega, "omega");
    need_length(omega, K, "omega");
    Rows p = check_part(e, items, w, last, rest_item, rest_row, J, 0);
    need_double(priors, "priors");
    need_length(priors, 2, "priors");
    need_double(alpha, "alpha");
    need_length(alpha, 1, "alpha");
    const int resc = scalar_int(rescale, 0, 1, "rescale");
    const R_xlen_t kept = count_keep(keep);
    if ((double)kept * (double)(n + K) > (double)R_XLEN_T_MAX)
        Rf_error("Too many draws to record.");

    alloc_part(p);
    const int N = p.N;
    const R_xlen_t NN = N > 0 ? N : 1;
    const bool unit = !p.weighted;
    double* rest = (double*)R_alloc(NN * K, sizeof(double));
    double* lp = (double*)R_alloc(NN * K, sizeof(double));
    double* acc = (double*)R_alloc(NN, sizeof(double));
    double* prob = (double*)R_alloc(NN, sizeof(double));
    double* u = (double*)R_alloc(NN, sizeof(double));
    double* cnt = (double*)R_alloc(unit ? 1 : NN * K, sizeof(double));
    int* label = (int*)R_alloc(NN, sizeof(int));
    double* times = (double*)R_alloc(NN, sizeof(double));
    char* in = (char*)R_alloc(NN, 1);
    double* xg = (double*)R_alloc(J, sizeof(double));
    double* ex = (double*)R_alloc(n, sizeof(double));
    double* won = (double*)R_alloc(n, sizeof(double));
    double* f = (double*)R_alloc(K, sizeof(double));
    double* g = (double*)R_alloc(K, sizeof(double));
    SEXP lam = PROTECT(Rf_duplicate(lambda));
    SEXP om = PROTECT(Rf_duplicate(omega));
    SEXP draws = PROTECT(Rf_allocMatrix(REALSXP, (int)kept, (int)(n + K)));
    double* x = REAL(lam);
    double* wk = REAL(om);
    double* out = REAL(draws);
    const double shape = REAL(priors)[0], rate = REAL(priors)[1], al = REAL(alpha)[0];

    GetRNGstate();
    R_xlen_t row = 0;
    for (R_xlen_t t = 0; t < XLENGTH(keep); ++t) {
        // Each ranking's log-likelihood under every cluster.
        for (int c = 0; c < K; ++c) {
            for (R_xlen_t j = 0; j < J; ++j) xg[j] = x[c + j * K];
            rest_forward(p, xg, rest + c * NN, acc);
            rows_loglik(p, xg, rest + c * NN, lp + c * NN, acc, prob);
            const double lw = std::log(wk[c]);
            for (int r = 0; r < N; ++r) lp[c * NN + r] = lp[c * NN + r] + lw;
        }
        // cluster_counts(): p = exp(lp - top) kept in lp.
        for (int r = 0; r < N; ++r) {
            double top = lp[r];
            for (int c = 1; c < K; ++c) top = pmax2(top, lp[c * NN + r]);
            for (int c = 0; c < K; ++c) lp[c * NN + r] = std::exp(lp[c * NN + r] - top);
        }
        if (unit) {
            for (int r = 0; r < N; ++r) u[r] = Rf_runif(0.0, 1.0);
            for (int r = 0; r < N; ++r) {
                long double s = 0;
                for (int c = 0; c < K; ++c) s += lp[c * NN + r];
                const double ur = u[r] * (double)s;
                int lab = 1;
                double cum = lp[r];
                for (int c = 1; c < K; ++c) {
                    lab += cum < ur;
                    cum = cum + lp[c * NN + r];
                }
                label[r] = lab;
            }
        } else {
            // Tail sums from the last cluster, then a chain of binomials;
            // prob holds the counts still to place, u the tail sums.
            for (int r = 0; r < N; ++r) prob[r] = p.wt[r];
            for (int c = 0; c < K - 1; ++c) {
                for (int r = 0; r < N; ++r) {
                    double tail = lp[(K - 1) * NN + r];
                    for (int b = K - 2; b >= c; --b) tail = tail + lp[b * NN + r];
                    u[r] = tail;
                }
                for (int r = 0; r < N; ++r) {
                    double pr = lp[c * NN + r] / u[r];
                    if (!(u[r] > 0)) pr = 0;
                    const double nc = Rf_rbinom(prob[r], std::min(pr, 1.0));
                    cnt[c * NN + r] = nc;
                    prob[r] = prob[r] - nc;
                }
            }
            for (int r = 0; r < N; ++r) cnt[(K - 1) * NN + r] = prob[r];
        }
        // omega from its Dirichlet conditional.
        for (int c = 0; c < K; ++c) {
            long double s = 0;
            if (unit) {
                for (int r = 0; r < N; ++r) s += label[r] == c + 1;
            } else {
                for (int r = 0; r < N; ++r) s += cnt[c * NN + r];
            }
            g[c] = Rf_rgamma(al + (double)s, 1.0);
        }
        long double gs = 0;
        for (int c = 0; c < K; ++c) gs += g[c];
        for (int c = 0; c < K; ++c) wk[c] = g[c] / (double)gs;
        // Each cluster's waits, exposures and choices.
        for (int c = 0; c < K; ++c) {
            bool any = false;
            for (int r = 0; r < N; ++r) {
                in[r] = unit ? label[r] == c + 1 : cnt[c * NN + r] > 0;
                times[r] = unit ? 1 : cnt[c * NN + r];
                any = any || in[r];
            }
            for (R_xlen_t j = 0; j < J; ++j) ex[c + j * K] = won[c + j * K] = 0;
            if (!any) continue;
            for (R_xlen_t j = 0; j < J; ++j) xg[j] = x[c + j * K];
            const double* rc = rest + c * NN;
            // Suffixes as set_strengths().
            for (R_xlen_t k = p.E - 1; k >= 0; --k) {
                const R_xlen_t m = p.ee[k], next = k + 1 < p.E ? p.ee[k + 1] : 0;
                const int* col = p.it + p.start[k];
                double* sk = p.suffix + p.start[k];
                for (R_xlen_t r = 0; r < m; ++r) {
                    const double v = xg[col[r] - 1];
                    sk[r] = r < next ? p.suffix[p.start[k + 1] + r] + v : v;
                }
            }
            for (int r = 0; r < N; ++r) p.later[r] = 0;
            for (R_xlen_t k = p.E - 1; k >= 0; --k) {
                const double* sk = p.suffix + p.start[k];
                double* vk = p.value + p.start[k];
                for (R_xlen_t r = 0; r < p.ee[k]; ++r) {
                    if (!in[r]) continue;
                    vk[r] = p.later[r];
                    const double gap = unit ? Rf_rexp(1.0) : Rf_rgamma(times[r], 1.0);
                    p.later[r] = p.later[r] + gap / (sk[r] + rc[r]);
                }
            }
            for (R_xlen_t j = 0; j < J; ++j) p.acc[j] = 0;
            for (R_xlen_t k = 0; k < p.E; ++k) {
                const int* col = p.it + p.start[k];
                for (R_xlen_t r = 0; r < p.ee[k]; ++r)
                    if (in[r]) won[c + (col[r] - 1) * K] += times[r];
            }
            if (p.all) {
                for (R_xlen_t k = 0; k < p.E; ++k) {
                    const int* col = p.it + p.start[k];
                    const double* vk = p.value + p.start[k];
                    for (R_xlen_t r = 0; r < p.ee[k]; ++r)
                        if (in[r]) p.acc[col[r] - 1] += vk[r];
                }
                long double tl = 0;
                for (int r = 0; r < N; ++r)
                    if (in[r]) tl += p.later[r];
                const double total = (double)tl;
                for (R_xlen_t j = 0; j < J; ++j) ex[c + j * K] = total - (double)p.acc[j];
            } else {
                for (R_xlen_t k = 0; k < p.E; ++k) {
                    const int* col = p.it + p.start[k];
                    const double* vk = p.value + p.start[k];
                    for (R_xlen_t r = 0; r < p.ee[k]; ++r)
                        if (in[r]) p.acc[col[r] - 1] += p.later[r] - vk[r];
                }
                for (R_xlen_t h = 0; h < p.R; ++h)
                    if (in[p.rr[h] - 1]) p.acc[p.ri[h] - 1] += p.later[p.rr[h] - 1];
                for (R_xlen_t j = 0; j < J; ++j) ex[c + j * K] = (double)p.acc[j];
            }
        }
        draw_strengths(x, ex, won, K, J, shape, rate, resc, f);
        if (LOGICAL(keep)[t]) {
            for (int c = 0; c < K; ++c)
                for (R_xlen_t j = 0; j < J; ++j)
                    out[row + ((R_xlen_t)c * J + j) * kept] = x[c + j * K];
            for (int c = 0; c < K; ++c) out[row + (n + c) * kept] = wk[c];
            ++row;
        }
    }
    PutRNGstate();
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(res, 0, lam);
    SET_VECTOR_ELT(res, 1, om);
    SET_VECTOR_ELT(res, 2, draws);
    SEXP nm = Rf_allocVector(STRSXP, 3);
    Rf_setAttrib(res, R_NamesSymbol, nm);
    SET_STRING_ELT(nm, 0, Rf_mkChar("lambda"));
    SET_STRING_ELT(nm, 1, Rf_mkChar("omega"));
    SET_STRING_ELT(nm, 2, Rf_mkChar("draws"));
    UNPROTECT(4);
    return res;
}
