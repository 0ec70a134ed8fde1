// Slice steps of the chain over periods (R/prior_dynamic.R) for the walk
// and the log-normal chain: each period's rescaling and all strengths'
// (rescale()), and sigma given the strengths (draw_sigma()). The step is
// slice_step()'s (R/slice.R), drawing from R's generator in its order
// (exp_rand() as rexp(1), unif_rand() as runif(1)). The step reads its log
// density only through comparisons with its level, so the densities are
// the R code's up to rounding, from sums made once where they can be (a
// constant left out), and seeded draws are unchanged.
#include "checks.h"
#include "common.h"
#include <R_ext/Random.h>
#include <cmath>

using namespace tolvane_core;

namespace {

const double two_pi = 2 * M_PI;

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
    // Scaling a group by e^v shifts its log-strengths by v, so each log
    // density is a quadratic in v (plus the walk's starts' -l e^v): the
    // slice step reads it from sums over the group made once, in place of
    // every step's logs at each evaluation. Taken relative to v = 0 (the
    // step's comparisons see differences only), so it is exact where the
    // terms' own sum loses digits.
    double* X = (double*)R_alloc(n > 0 ? n : 1, sizeof(double));
    for (R_xlen_t s = 0; s < n; ++s) X[s] = std::log(lam[s]);
    GetRNGstate();
    for (R_xlen_t g = 0; g < G; ++g) {
        const int N = sp[g + 1] - sp[g];
        long double lin = 0, quad = 0, mass = 0;
        for (int k = tp[g]; k < tp[g + 1]; ++k) {
            const int t = ti[k] - 1, f = fr[t] - 1;
            const double p = pgv[t];
            double r, dl, v;
            if (dens.kind == 0) {
                v = dens.s2 * p;
                r = X[f + 1] - X[f];
                dl = tt[k] - tf[k];
            } else {
                const double rho = p / (1 + p);
                v = dens.s2 * (1 + 2 * p) / ((1 + p) * (1 + p));
                r = (X[f + 1] - dens.mean) - rho * (X[f] - dens.mean);
                dl = tt[k] - rho * tf[k];
            }
            // -(r + dl v)^2 / (2 v) less its value at 0, and the Jacobian's -tt v.
            lin -= dl * r / v + tt[k];
            quad -= dl * dl / (2 * v);
        }
        const int ns = pp[g + 1] - pp[g];
        for (int k = pp[g]; k < pp[g + 1]; ++k) {
            const int s = pi[k] - 1;
            if (dens.kind == 0) {
                lin += dens.a - 1;
                mass += lam[s];
            } else {
                lin -= 1 + (X[s] - dens.mean) / dens.s2;
            }
        }
        if (dens.kind == 1) quad -= ns / (2 * dens.s2);
        const double L1 = (double)lin + N, Q = (double)quad, M = (double)mass;
        auto logf = [&](double v) { return (L1 * v + Q * v * v) - M * std::expm1(v); };
        const double v = slice_step(0.0, logf, w);
        const double e = std::exp(v);
        for (int k = sp[g]; k < sp[g + 1]; ++k) {
            lam[si[k] - 1] = lam[si[k] - 1] * e;
            X[si[k] - 1] += v;
        }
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
    // s2 scales the variance of every step (and of the log-normal chain's
    // starts) alone: the density is -Q / (2 s2) - (count / 2) log s2 plus
    // terms free of sigma, which the step's comparisons do not see.
    long double q = 0;
    double count = (double)T;
    for (R_xlen_t t = 0; t < T; ++t) {
        const int f = fr[t] - 1;
        const double ly = std::log(lam[f + 1]), lx = std::log(lam[f]), p = pgv[t];
        if (dens.kind == 0) {
            const double r = ly - lx;
            q += r * r / p;
        } else {
            const double r = (ly - dens.mean) - p / (1 + p) * (lx - dens.mean);
            q += r * r / ((1 + 2 * p) / ((1 + p) * (1 + p)));
        }
    }
    if (dens.kind == 1)
        for (R_xlen_t s = 0; s < n; ++s)
            if (st[s] == TRUE) {
                const double r = std::log(lam[s]) - dens.mean;
                q += r * r;
                count += 1;
            }
    const double Q = (double)q;
    auto logf = [&](double u) {
        if (u < -7 || u > 3) return R_NegInf;
        const double lp = u - std::exp(2 * u) / (2 * (sc * sc));
        if (!std::isfinite(lp)) return lp;
        return lp + (-Q / (2 * std::exp(2 * u)) - count * u);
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
    // Transitions over the same gap share phi_k, so their density is read
    // from the sums of squares and products of their two log-strengths
    // (about the mean) made once: a, b, ab, count per distinct gap, the
    // terms free of phi (the Jacobian's) left out. With many distinct
    // gaps, each evaluation sums the transitions instead.
    const int max_gaps = 32;
    double gval[max_gaps];
    long double saa[max_gaps], sab[max_gaps], sbb[max_gaps], cnt[max_gaps];
    int G = 0;
    for (R_xlen_t t = 0; t < T && G <= max_gaps; ++t) {
        const double k = un ? 1.0 : gp[t];
        int j = 0;
        while (j < G && !(gval[j] == k)) ++j;
        if (j == G) {
            if (G == max_gaps) {
                G = max_gaps + 1;
                break;
            }
            gval[G] = k;
            saa[G] = sab[G] = sbb[G] = cnt[G] = 0;
            ++G;
        }
        const int f = fr[t] - 1;
        const double a = std::log(lam[f + 1]) - dens.mean, b = std::log(lam[f]) - dens.mean;
        saa[j] += a * a;
        sab[j] += a * b;
        sbb[j] += b * b;
        cnt[j] += 1;
    }
    const bool sums = G <= max_gaps;
    auto logf = [&](double u) {
        if (u < pr[2] || u > pr[3]) return R_NegInf;
        const double lp = pr[0] * Rf_plogis(u, 0, 1, 1, 1) + pr[1] * Rf_plogis(-u, 0, 1, 1, 1);
        if (!std::isfinite(lp)) return lp;
        const double p = std::exp(u);
        const double l1 = std::log1p(1 / p);
        long double a = 0;
        if (sums) {
            for (int j = 0; j < G; ++j) {
                const double pg = un ? p : 1 / std::expm1(gval[j] * l1);
                double v;
                long double rr;
                if (dens.kind == 0) {
                    v = dens.s2 * pg;
                    rr = saa[j] - 2 * sab[j] + sbb[j];
                } else {
                    const double rho = pg / (1 + pg);
                    v = dens.s2 * (1 + 2 * pg) / ((1 + pg) * (1 + pg));
                    rr = saa[j] - 2 * rho * sab[j] + (long double)rho * rho * sbb[j];
                }
                a += -rr / (2 * v) - cnt[j] * (0.5 * std::log(two_pi * v));
            }
            return lp + (double)a;
        }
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

namespace {

// The pairs' records as dynamic.cpp reads them: list(i, j, A, B, home).
struct Records {
    R_xlen_t P;
    const int *i, *j;
    const double *A, *B, *h;
};

Records read_records(SEXP pairs, R_xlen_t n) {
    if (TYPEOF(pairs) != VECSXP || XLENGTH(pairs) != 5)
        Rf_error("`pairs` must be a list of 5: i, j, A, B, home.");
    Records q;
    SEXP i = VECTOR_ELT(pairs, 0), j = VECTOR_ELT(pairs, 1);
    need_integer(i, "pairs$i");
    q.P = XLENGTH(i);
    need_integer(j, "pairs$j");
    need_length(j, q.P, "pairs$j");
    need_index(i, (int)n, "pairs$i");
    need_index(j, (int)n, "pairs$j");
    const char* nm[3] = {"pairs$A", "pairs$B", "pairs$home"};
    for (int k = 0; k < 3; ++k) {
        need_double(VECTOR_ELT(pairs, 2 + k), nm[k]);
        need_length(VECTOR_ELT(pairs, 2 + k), q.P, nm[k]);
    }
    q.i = INTEGER(i);
    q.j = INTEGER(j);
    q.A = REAL(VECTOR_ELT(pairs, 2));
    q.B = REAL(VECTOR_ELT(pairs, 3));
    q.h = REAL(VECTOR_ELT(pairs, 4));
    return q;
}

inline double log_sigmoid(double z) {
    const double a = std::fabs(z);
    return 0.5 * (z - a) - std::log1p(std::exp(-a));
}

// sum(rk_wins_loglik(X[i] - X[j] + eta h, c, A, B)), in long double as
// sum() has it; without ties (c = 0) log sigmoid(-d) as log sigmoid(d) - d,
// one exp() and log1p() a record: the slice steps compare its values only.
double records_loglik(const double* X, double c, double eta, const Records& q) {
    long double ll = 0;
    if (c == 0) {
        for (R_xlen_t k = 0; k < q.P; ++k) {
            const double d = (X[q.i[k] - 1] - X[q.j[k] - 1]) + eta * q.h[k];
            ll += (q.A[k] + q.B[k]) * log_sigmoid(d) - q.B[k] * d;
        }
        return (double)ll;
    }
    for (R_xlen_t k = 0; k < q.P; ++k) {
        const double d = (X[q.i[k] - 1] - X[q.j[k] - 1]) + eta * q.h[k];
        ll += q.A[k] * log_sigmoid(d - c) + q.B[k] * log_sigmoid(-d - c);
    }
    return (double)ll;
}

// log_phi_prior(): the Beta(prior[1], prior[2]) prior of rho on u = log
// phi, within [prior[3], prior[4]].
double log_phi_prior(double u, const double* pr) {
    if (u < pr[2] || u > pr[3]) return R_NegInf;
    return pr[0] * Rf_plogis(u, 0, 1, 1, 1) + pr[1] * Rf_plogis(-u, 0, 1, 1, 1);
}

inline double phi_k(double p, double l1, double gap, bool unit) {
    return unit ? p : 1 / std::expm1(gap * l1);
}

void need_scalar(SEXP x, const char* what) {
    need_double(x, what);
    need_length(x, 1, what);
}

}  // namespace

// phi_noncentred() of the log-normal chain with the pairs' likelihood: a
// slice step on u = log phi from `u0` given each start's and step's
// innovation `eps`, scored by the games alone (`pairs`, log theta `c`, log
// home `eta`). Returns c(u, X), X the log-strengths at the new phi.
extern "C" SEXP _TolvaneCore_dynamic_phi_nc(SEXP u0, SEXP eps, SEXP from, SEXP gap, SEXP unit,
                                            SEXP first, SEXP par, SEXP prior, SEXP pairs,
                                            SEXP c, SEXP eta, SEXP width) {
    need_scalar(u0, "u0");
    need_double(eps, "eps");
    const R_xlen_t n = XLENGTH(eps);
    if (n > INT_MAX - 1) Rf_error("Too many strengths.");
    need_double(gap, "gap");
    const R_xlen_t T = XLENGTH(gap);
    need_length(from, T, "from");
    need_index(from, (int)n - 1, "from");
    if (TYPEOF(unit) != LGLSXP || XLENGTH(unit) != 1 || LOGICAL(unit)[0] == NA_LOGICAL)
        Rf_error("`unit` must be TRUE or FALSE.");
    if (TYPEOF(first) != LGLSXP) Rf_error("`first` must be a logical vector.");
    need_length(first, n, "first");
    need_double(par, "par");
    need_length(par, 3, "par");
    need_double(prior, "prior");
    need_length(prior, 4, "prior");
    const Records q = read_records(pairs, n);
    need_scalar(c, "c");
    need_scalar(eta, "eta");
    need_scalar(width, "width");
    // Transitions in order of their first strength, so that each start
    // is set before its step.
    const int* fr = INTEGER(from);
    for (R_xlen_t t = 1; t < T; ++t)
        if (fr[t] <= fr[t - 1]) Rf_error("`from` must be increasing.");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n + 1));
    double* X = REAL(out) + 1;
    const double *ep = REAL(eps), *gp = REAL(gap), *pr = REAL(prior);
    const int* st = LOGICAL(first);
    const bool un = LOGICAL(unit)[0];
    const double m = REAL(par)[1], s2 = REAL(par)[2];
    const double cc = REAL(c)[0], et = REAL(eta)[0];
    auto build = [&](double p) {
        const double l1 = std::log1p(1 / p);
        for (R_xlen_t s = 0; s < n; ++s) X[s] = st[s] == TRUE ? m + std::sqrt(s2) * ep[s] : 0.0;
        // Runs of transitions given the same phi_k share r and sd (the same values).
        double last = R_NaN, r = 0, sd = 0;
        for (R_xlen_t t = 0; t < T; ++t) {
            const double pg = phi_k(p, l1, gp[t], un);
            if (!(pg == last)) {
                last = pg;
                r = pg / (1 + pg);
                sd = std::sqrt(s2 * (1 + 2 * pg) / ((1 + pg) * (1 + pg)));
            }
            const int f = fr[t] - 1;
            X[f + 1] = (m + r * (X[f] - m)) + sd * ep[f + 1];
        }
    };
    auto logf = [&](double u) {
        const double lp = log_phi_prior(u, pr);
        if (!std::isfinite(lp)) return lp;
        build(std::exp(u));
        return lp + records_loglik(X, cc, et, q);
    };
    GetRNGstate();
    const double u = slice_step(REAL(u0)[0], logf, REAL(width)[0]);
    PutRNGstate();
    build(std::exp(u));
    REAL(out)[0] = u;
    UNPROTECT(1);
    return out;
}

// phi_scale() with the pairs' likelihood: a slice step on e (log phi
// moves by e, each item's log-strengths towards their own mean `mean` by
// exp(-e / 2), `dev` their deviations; `K` items) from 0. The chain is the
// walk's or the log-normal one's (`kind`, `par`) given phi_k of each
// transition; returns e.
extern "C" SEXP _TolvaneCore_dynamic_phi_scale(SEXP lphi, SEXP mean, SEXP dev, SEXP K,
                                               SEXP from, SEXP gap, SEXP unit, SEXP first,
                                               SEXP kind, SEXP par, SEXP prior, SEXP pairs,
                                               SEXP c, SEXP eta, SEXP width) {
    need_scalar(lphi, "lphi");
    need_double(mean, "mean");
    const R_xlen_t n = XLENGTH(mean);
    if (n > INT_MAX - 1) Rf_error("Too many strengths.");
    need_double(dev, "dev");
    need_length(dev, n, "dev");
    const int items = scalar_int(K, 0, INT_MAX, "K");
    need_double(gap, "gap");
    const R_xlen_t T = XLENGTH(gap);
    need_length(from, T, "from");
    need_index(from, (int)n - 1, "from");
    if (TYPEOF(unit) != LGLSXP || XLENGTH(unit) != 1 || LOGICAL(unit)[0] == NA_LOGICAL)
        Rf_error("`unit` must be TRUE or FALSE.");
    if (TYPEOF(first) != LGLSXP) Rf_error("`first` must be a logical vector.");
    need_length(first, n, "first");
    const Density dens = read_density(kind, par);
    need_double(prior, "prior");
    need_length(prior, 4, "prior");
    const Records q = read_records(pairs, n);
    need_scalar(c, "c");
    need_scalar(eta, "eta");
    need_scalar(width, "width");
    const double *mv = REAL(mean), *dv = REAL(dev), *gp = REAL(gap), *pr = REAL(prior);
    const int* fr = INTEGER(from);
    const int* st = LOGICAL(first);
    const bool un = LOGICAL(unit)[0];
    const double l0 = REAL(lphi)[0], cc = REAL(c)[0], et = REAL(eta)[0];
    double* Xe = (double*)R_alloc(n > 0 ? n : 1, sizeof(double));
    auto logf = [&](double e) {
        const double u = l0 + e;
        const double lp = log_phi_prior(u, pr);
        if (!std::isfinite(lp)) return lp;
        const double sh = std::exp(-e / 2);
        long double sx = 0;
        for (R_xlen_t s = 0; s < n; ++s) {
            Xe[s] = mv[s] + dv[s] * sh;
            sx += Xe[s];
        }
        const double p = std::exp(u), l1 = std::log1p(1 / p);
        long double a = 0, b = 0;
        // On the log scale itself (log(exp(X)) read as X), each run of
        // transitions given the same phi_k sharing its variance's terms.
        double last = R_NaN, v = 0, lv = 0, rho = 0;
        for (R_xlen_t t = 0; t < T; ++t) {
            const int f = fr[t] - 1;
            const double pg = phi_k(p, l1, gp[t], un);
            if (!(pg == last)) {
                last = pg;
                v = dens.kind == 0 ? dens.s2 * pg
                                   : dens.s2 * (1 + 2 * pg) / ((1 + pg) * (1 + pg));
                lv = 0.5 * std::log(two_pi * v);
                rho = pg / (1 + pg);
            }
            const double r = dens.kind == 0 ? Xe[f + 1] - Xe[f]
                                            : (Xe[f + 1] - dens.mean) - rho * (Xe[f] - dens.mean);
            a += (-(r * r) / (2 * v) - lv) - Xe[f + 1];
        }
        for (R_xlen_t s = 0; s < n; ++s)
            if (st[s] == TRUE) {
                if (dens.kind == 0) b += (dens.a - 1) * Xe[s] - std::exp(Xe[s]);
                else {
                    const double r = Xe[s] - dens.mean;
                    b += (-Xe[s] - (r * r) / (2 * dens.s2)) - 0.5 * std::log(dens.s2);
                }
            }
        return (((lp + ((double)a + (double)b)) + (double)sx) + records_loglik(Xe, cc, et, q)) -
               e * (double)(n - items) / 2;
    };
    GetRNGstate();
    const double e = slice_step(0.0, logf, REAL(width)[0]);
    PutRNGstate();
    return Rf_ScalarReal(e);
}

// sigma_noncentred() with the pairs' likelihood: a slice step on u = log
// sigma from `u0` under sigma's half-normal prior of scale `scale`, the
// log-strengths m + dev exp(u - u0) (`m` one per strength, or one for
// all) scored by the games alone (`pairs`, log theta `c`, log home `eta`).
// Each record's log ratio is linear in exp(u - u0): its two parts are made
// once, so that an evaluation reads the records in order. Returns u.
extern "C" SEXP _TolvaneCore_dynamic_sigma_nc(SEXP u0, SEXP m, SEXP dev, SEXP pairs, SEXP c,
                                              SEXP eta, SEXP scale, SEXP width) {
    need_scalar(u0, "u0");
    need_double(dev, "dev");
    const R_xlen_t n = XLENGTH(dev);
    if (n > INT_MAX - 1) Rf_error("Too many strengths.");
    need_double(m, "m");
    if (XLENGTH(m) != n && XLENGTH(m) != 1)
        Rf_error("`m` must have length 1 or %.0f, not %.0f.", (double)n, (double)XLENGTH(m));
    const Records q = read_records(pairs, n);
    need_scalar(c, "c");
    need_scalar(eta, "eta");
    need_scalar(scale, "scale");
    need_scalar(width, "width");
    const double *mv = REAL(m), *dv = REAL(dev);
    const bool one = XLENGTH(m) == 1 && n != 1;
    const double cc = REAL(c)[0], et = REAL(eta)[0], sc = REAL(scale)[0], v0 = REAL(u0)[0];
    const size_t bytes = (size_t)(q.P > 0 ? q.P : 1);
    double* base = (double*)R_alloc(bytes, sizeof(double));
    double* slope = (double*)R_alloc(bytes, sizeof(double));
    for (R_xlen_t k = 0; k < q.P; ++k) {
        const int i = q.i[k] - 1, j = q.j[k] - 1;
        base[k] = (one ? 0.0 : mv[i] - mv[j]) + et * q.h[k];
        slope[k] = dv[i] - dv[j];
    }
    auto logf = [&](double u) {
        if (u < -7 || u > 3) return R_NegInf;
        const double lp = u - std::exp(2 * u) / (2 * (sc * sc));
        if (!std::isfinite(lp)) return lp;
        const double s = std::exp(u - v0);
        long double ll = 0;
        if (cc == 0) {
            // log sigmoid(-d) = log sigmoid(d) - d: one term a record.
            for (R_xlen_t k = 0; k < q.P; ++k) {
                const double d = base[k] + s * slope[k];
                ll += (q.A[k] + q.B[k]) * log_sigmoid(d) - q.B[k] * d;
            }
        } else {
            for (R_xlen_t k = 0; k < q.P; ++k) {
                const double d = base[k] + s * slope[k];
                ll += q.A[k] * log_sigmoid(d - cc) + q.B[k] * log_sigmoid(-d - cc);
            }
        }
        return lp + (double)ll;
    };
    GetRNGstate();
    const double u = slice_step(v0, logf, REAL(width)[0]);
    PutRNGstate();
    return Rf_ScalarReal(u);
}
