// Runs of augmentation sweeps of Plackett-Luce rankings in one call, one set
// of strengths or a set per group: each group's waiting times given its
// strengths, then every strength from its gamma conditional (rescaled), as
// pl_grouped_step() and prior_gamma()$draw() of R/ do them on the layouts
// of R/pl_layout.R. Every variate comes from R's generator in the order
// those R steps draw it, and every sum runs as R runs it, so that seeded
// draws are those of the R steps.
#include "checks.h"
#include "pooled.h"
#include <R_ext/Random.h>
#include <Rmath.h>
#include <cfloat>
#include <cstdio>
#include <new>

using namespace tolvane_core;

namespace {

inline double floor_positive(double x) { return x < DBL_MIN ? DBL_MIN : x; }

// One layout (a group's rows) and its working space: e (non-increasing,
// e[1] the N rows), the items of the kept positions (position after
// position), the rows' weights w (NULL: one ranking each), and the rows'
// rests: for sets of all items (`last` given) the unnamed items, or the
// last item of a row that names every item (0 for the others); otherwise
// the (rest_item, rest_row) pairs, rest_row non-decreasing.
struct Part {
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
Part check_part(SEXP e, SEXP items, SEXP w, SEXP last, SEXP rest_item, SEXP rest_row,
                R_xlen_t J, int g) {
    char buf[64];
    Part p;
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
void alloc_part(Part& p) {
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
void part_exposure(const Part& p, const double* x, double* ex) {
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
SEXP run_sweeps(SEXP lambda, Part* parts, int K, const Common& c, SEXP won, SEXP keep,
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
    Part part = check_part(e, items, w, last, rest_item, rest_row, J, 0);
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
    Part* part = (Part*)R_alloc(K, sizeof(Part));
    for (int g = 0; g < K; ++g) {
        SEXP p = VECTOR_ELT(parts, g);
        new (&part[g]) Part(p == R_NilValue
                                ? Part()
                                : check_part(VECTOR_ELT(p, 0), VECTOR_ELT(p, 1),
                                             VECTOR_ELT(p, 2), VECTOR_ELT(p, 3),
                                             VECTOR_ELT(p, 4), VECTOR_ELT(p, 5), c.J, g + 1));
    }
    return run_sweeps(lambda, part, K, c, won, keep, pooled != R_NilValue ? &pool : nullptr,
                      true);
}
