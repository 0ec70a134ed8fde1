// Slice steps of the chain over periods (R/prior_dynamic.R) for the walk
// and the log-normal chain: each period's rescaling and all strengths'
// (rescale()), and sigma given the strengths (draw_sigma()). The step is
// slice_step()'s (R/slice.R), drawing from R's generator in its order
// (exp_rand() as rexp(1), unif_rand() as runif(1)), and the log densities
// are computed as the R code computes them, so that seeded draws are
// unchanged.
#include "checks.h"
#include <R_ext/Random.h>
#include <cmath>

using namespace tolvane_core;

namespace {

const double two_pi = 2 * M_PI;

// runif(1) as R draws it.
double runif1() {
    double u;
    do u = unif_rand();
    while (u <= 0 || u >= 1);
    return u;
}

// slice_step(x, f, w, 50).
template <class F>
double slice_step(double x, F f, double w) {
    const int max_steps = 50;
    const double fx = f(x);
    if (std::isnan(fx)) return x;
    const double level = fx - exp_rand();
    double lo = x - w * runif1();
    double hi = lo + w;
    double j = std::floor(max_steps * runif1());
    double k = max_steps - 1 - j;
    while (j > 0 && f(lo) > level) {
        lo = lo - w;
        j = j - 1;
    }
    while (k > 0 && f(hi) > level) {
        hi = hi + w;
        k = k - 1;
    }
    for (int t = 0; t < 2000; ++t) {
        const double nw = lo + (hi - lo) * runif1();
        const double fn = f(nw);
        if (std::isfinite(fn) && fn > level) return nw;
        if (nw < x) lo = nw;
        else hi = nw;
    }
    return x;
}

// The walk's (kind 0) or the log-normal chain's (1) log density of a step
// from x to y (pg: the walk's gap, the chain's per-step phi) and of a
// start, as chain_walk.R and chain_lognormal.R have them.
struct Density {
    int kind;
    double a, mean, s2;
    double step(double y, double x, double pg) const {
        const double ly = std::log(y), lx = std::log(x);
        double out;
        if (kind == 0) {
            const double v = s2 * pg;
            const double r = ly - lx;
            out = (-(r * r) / (2 * v) - 0.5 * std::log(two_pi * v)) - ly;
        } else {
            const double v = s2 * (1 + 2 * pg) / ((1 + pg) * (1 + pg));
            const double r = (ly - mean) - pg / (1 + pg) * (lx - mean);
            out = (-(r * r) / (2 * v) - 0.5 * std::log(two_pi * v)) - ly;
        }
        return std::isnan(out) ? R_NegInf : out;
    }
    double start(double l) const {
        if (kind == 0) return (a - 1) * std::log(l) - l;
        const double X = std::log(l), r = X - mean;
        return (-X - (r * r) / (2 * s2)) - 0.5 * std::log(s2);
    }
};

Density read_density(SEXP kind, SEXP par) {
    Density d;
    d.kind = scalar_int(kind, 0, 1, "kind");
    need_double(par, "par");
    need_length(par, 3, "par");
    d.a = REAL(par)[0];
    d.mean = REAL(par)[1];
    d.s2 = REAL(par)[2];
    return d;
}

// Sum of an integer index vector's checks: entries in [1, n].
void need_index(SEXP x, int n, const char* what) {
    need_integer(x, what);
    if (n < 1 && XLENGTH(x) > 0) Rf_error("`%s` must be empty.", what);
    if (n >= 1) need_range(x, 1, n, what);
}

// Group offsets: integer, length G + 1, from 0, non-decreasing, ending at len.
void need_ptr(SEXP p, R_xlen_t G, R_xlen_t len, const char* what) {
    need_integer(p, what);
    need_length(p, G + 1, what);
    const int* q = INTEGER(p);
    if (q[0] != 0 || q[G] != len) Rf_error("`%s` must run from 0 to %.0f.", what, (double)len);
    for (R_xlen_t g = 0; g < G; ++g)
        if (q[g + 1] == NA_INTEGER || q[g + 1] < q[g])
            Rf_error("`%s` must be non-decreasing.", what);
}

}  // namespace

// rescale() for each group of strengths in turn (the periods, or all
// strengths as one group): group k's strengths s_idx[s_ptr[k] + 1 ..
// s_ptr[k + 1]], the transitions touching them t_idx (with whether their
// first and second strengths move, t_from and t_to: 0 or 1), and the
// chain starts among them st_idx. `lambda` the strengths, `from` each
// transition's first strength, `pg` what each is given. Returns the
// rescaled strengths.
extern "C" SEXP _TolvaneCore_dynamic_rescale(SEXP lambda, SEXP from, SEXP pg, SEXP kind,
                                             SEXP par, SEXP groups, SEXP width) {
    need_double(lambda, "lambda");
    const R_xlen_t n = XLENGTH(lambda);
    if (n > INT_MAX - 1) Rf_error("Too many strengths.");
    need_double(pg, "pg");
    const R_xlen_t T = XLENGTH(pg);
    need_length(from, T, "from");
    need_index(from, (int)n - 1, "from");
    const Density dens = read_density(kind, par);
    need_double(width, "width");
    need_length(width, 1, "width");
    if (TYPEOF(groups) != VECSXP || XLENGTH(groups) != 8)
        Rf_error("`groups` must be a list of 8.");
    SEXP s_ptr = VECTOR_ELT(groups, 0), s_idx = VECTOR_ELT(groups, 1);
    SEXP t_ptr = VECTOR_ELT(groups, 2), t_idx = VECTOR_ELT(groups, 3);
    SEXP t_from = VECTOR_ELT(groups, 4), t_to = VECTOR_ELT(groups, 5);
    SEXP st_ptr = VECTOR_ELT(groups, 6), st_idx = VECTOR_ELT(groups, 7);
    need_integer(s_ptr, "s_ptr");
    if (XLENGTH(s_ptr) < 1) Rf_error("`s_ptr` must not be empty.");
    const R_xlen_t G = XLENGTH(s_ptr) - 1;
    need_index(s_idx, (int)n, "s_idx");
    need_ptr(s_ptr, G, XLENGTH(s_idx), "s_ptr");
    need_index(t_idx, (int)T, "t_idx");
    need_ptr(t_ptr, G, XLENGTH(t_idx), "t_ptr");
    need_integer(t_from, "t_from");
    need_length(t_from, XLENGTH(t_idx), "t_from");
    need_range(t_from, 0, 1, "t_from");
    need_integer(t_to, "t_to");
    need_length(t_to, XLENGTH(t_idx), "t_to");
    need_range(t_to, 0, 1, "t_to");
    need_index(st_idx, (int)n, "st_idx");
    need_ptr(st_ptr, G, XLENGTH(st_idx), "st_ptr");

    SEXP out = PROTECT(Rf_duplicate(lambda));
    double* lam = REAL(out);
    const int* fr = INTEGER(from);
    const double* pgv = REAL(pg);
    const double w = REAL(width)[0];
    const int *sp = INTEGER(s_ptr), *si = INTEGER(s_idx), *tp = INTEGER(t_ptr),
              *ti = INTEGER(t_idx), *tf = INTEGER(t_from), *tt = INTEGER(t_to),
              *pp = INTEGER(st_ptr), *pi = INTEGER(st_idx);
    GetRNGstate();
    for (R_xlen_t g = 0; g < G; ++g) {
        const int N = sp[g + 1] - sp[g];
        auto logf = [&](double v) {
            const double e = std::exp(v);
            long double a = 0, b = 0;
            for (int k = tp[g]; k < tp[g + 1]; ++k) {
                const int t = ti[k] - 1, f = fr[t] - 1;
                const double y = lam[f + 1] * (tt[k] ? e : 1.0);
                const double x = lam[f] * (tf[k] ? e : 1.0);
                a += dens.step(y, x, pgv[t]);
            }
            for (int k = pp[g]; k < pp[g + 1]; ++k) b += dens.start(lam[pi[k] - 1] * e);
            return (N * v + (double)a) + (double)b;
        };
        const double v = slice_step(0.0, logf, w);
        const double e = std::exp(v);
        for (int k = sp[g]; k < sp[g + 1]; ++k) lam[si[k] - 1] = lam[si[k] - 1] * e;
    }
    PutRNGstate();
    UNPROTECT(1);
    return out;
}

// draw_sigma(): a slice step on u = log sigma from `u0` under sigma's
// half-normal prior of scale `scale` times the chain's density of the
// strengths (s2 = exp(2 u); `par`'s s2 is not read). `first`: the starts.
extern "C" SEXP _TolvaneCore_dynamic_sigma(SEXP u0, SEXP lambda, SEXP from, SEXP pg,
                                           SEXP first, SEXP kind, SEXP par, SEXP scale,
                                           SEXP width) {
    need_double(u0, "u0");
    need_length(u0, 1, "u0");
    need_double(lambda, "lambda");
    const R_xlen_t n = XLENGTH(lambda);
    if (n > INT_MAX - 1) Rf_error("Too many strengths.");
    need_double(pg, "pg");
    const R_xlen_t T = XLENGTH(pg);
    need_length(from, T, "from");
    need_index(from, (int)n - 1, "from");
    if (TYPEOF(first) != LGLSXP) Rf_error("`first` must be a logical vector.");
    need_length(first, n, "first");
    Density dens = read_density(kind, par);
    need_double(scale, "scale");
    need_length(scale, 1, "scale");
    need_double(width, "width");
    need_length(width, 1, "width");
    const double* lam = REAL(lambda);
    const int* fr = INTEGER(from);
    const double* pgv = REAL(pg);
    const int* st = LOGICAL(first);
    const double sc = REAL(scale)[0];
    auto logf = [&](double u) {
        if (u < -7 || u > 3) return R_NegInf;
        const double lp = u - std::exp(2 * u) / (2 * (sc * sc));
        if (!std::isfinite(lp)) return lp;
        dens.s2 = std::exp(2 * u);
        long double a = 0, b = 0;
        for (R_xlen_t t = 0; t < T; ++t) {
            const int f = fr[t] - 1;
            a += dens.step(lam[f + 1], lam[f], pgv[t]);
        }
        for (R_xlen_t s = 0; s < n; ++s)
            if (st[s] == TRUE) b += dens.start(lam[s]);
        return lp + ((double)a + (double)b);
    };
    GetRNGstate();
    const double u = slice_step(REAL(u0)[0], logf, REAL(width)[0]);
    PutRNGstate();
    return Rf_ScalarReal(u);
}

extern "C" double Rf_plogis(double, double, double, int, int);

// draw_phi() of the log-normal chain: a slice step on u = log phi from
// `u0` under the Beta(prior[1], prior[2]) prior of rho = phi / (1 + phi)
// within [prior[3], prior[4]] (log phi's range) times the chain's steps'
// density; each transition over `gap` steps (all 1 when `unit`) given
// phi_k = 1 / expm1(gap log1p(1 / phi)).
extern "C" SEXP _TolvaneCore_dynamic_phi(SEXP u0, SEXP lambda, SEXP from, SEXP gap, SEXP unit,
                                         SEXP kind, SEXP par, SEXP prior, SEXP width) {
    need_double(u0, "u0");
    need_length(u0, 1, "u0");
    need_double(lambda, "lambda");
    const R_xlen_t n = XLENGTH(lambda);
    if (n > INT_MAX - 1) Rf_error("Too many strengths.");
    need_double(gap, "gap");
    const R_xlen_t T = XLENGTH(gap);
    need_length(from, T, "from");
    need_index(from, (int)n - 1, "from");
    if (TYPEOF(unit) != LGLSXP || XLENGTH(unit) != 1 || LOGICAL(unit)[0] == NA_LOGICAL)
        Rf_error("`unit` must be TRUE or FALSE.");
    const Density dens = read_density(kind, par);
    need_double(prior, "prior");
    need_length(prior, 4, "prior");
    need_double(width, "width");
    need_length(width, 1, "width");
    const double* lam = REAL(lambda);
    const int* fr = INTEGER(from);
    const double* gp = REAL(gap);
    const bool un = LOGICAL(unit)[0];
    const double *pr = REAL(prior);
    auto logf = [&](double u) {
        if (u < pr[2] || u > pr[3]) return R_NegInf;
        const double lp = pr[0] * Rf_plogis(u, 0, 1, 1, 1) + pr[1] * Rf_plogis(-u, 0, 1, 1, 1);
        if (!std::isfinite(lp)) return lp;
        const double p = std::exp(u);
        const double l1 = std::log1p(1 / p);
        long double a = 0;
        for (R_xlen_t t = 0; t < T; ++t) {
            const int f = fr[t] - 1;
            a += dens.step(lam[f + 1], lam[f], un ? p : 1 / std::expm1(gp[t] * l1));
        }
        return lp + (double)a;
    };
    GetRNGstate();
    const double u = slice_step(REAL(u0)[0], logf, REAL(width)[0]);
    PutRNGstate();
    return Rf_ScalarReal(u);
}
