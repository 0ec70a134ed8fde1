// Runs of augmentation sweeps of static paired comparisons in one call:
// the latent gammas of every record, theta and home given them, then the
// strengths from their gamma conditionals (rescaled; a set per group, or
// the pooled prior's draw of pooled.cpp), as bt_pair_step() and the prior's
// draw() of R/ do them. Every variate comes from R's
// generator in the order those R steps draw it, and every sum runs as R
// runs it (long double for sum(), double in record order for the
// incidence products), so that seeded draws are those of the R steps.
#include "checks.h"
#include "common.h"
#include "pairs_latent.h"
#include "pairs_terms.h"
#include "pooled.h"
#include <R_ext/Random.h>
#include <Rmath.h>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

using namespace tolvane_core;

namespace {

}  // namespace

namespace tolvane_core {

// lambda (S), theta, home: the state. si, sj (P, in 1..S): the records'
// strengths, in the order of their draws. A (P): shapes of i's side, the
// records' games without ties; B (P) those of j's side, NULL without ties.
// at_home (P, 0/1) or NULL without home advantage. won (S): the
// strengths' wins. counts: ties and home wins. priors: theta's, home's
// and the strengths' gamma (shape, rate) pairs. rescale: 0/1. K: the
// sets of strengths, which divide S. Checked, and the working space
// allocated (R_alloc).
Pairs check_pairs(SEXP lambda, SEXP theta, SEXP home, SEXP si, SEXP sj, SEXP A, SEXP B,
                  SEXP at_home, SEXP won, SEXP counts, SEXP priors, SEXP rescale,
                  int K) {
    Pairs d;
    need_double(lambda, "lambda");
    d.S = XLENGTH(lambda);
    if (d.S < 1 || d.S > INT_MAX - 2)
        Rf_error("`lambda` must have 1 to %d entries.", INT_MAX - 2);
    if (K < 1 || d.S % K != 0) Rf_error("`K` must divide the %.0f strengths.", (double)d.S);
    d.K = K;
    need_double(theta, "theta");
    need_length(theta, 1, "theta");
    need_double(home, "home");
    need_length(home, 1, "home");
    need_integer(si, "si");
    d.P = XLENGTH(si);
    need_range(si, 1, (int)d.S, "si");
    need_integer(sj, "sj");
    need_length(sj, d.P, "sj");
    need_range(sj, 1, (int)d.S, "sj");
    need_double(A, "A");
    need_length(A, d.P, "A");
    d.ties = B != R_NilValue;
    if (d.ties) {
        need_double(B, "B");
        need_length(B, d.P, "B");
    }
    d.has_home = at_home != R_NilValue;
    if (d.has_home) {
        need_integer(at_home, "at_home");
        need_length(at_home, d.P, "at_home");
        need_range(at_home, 0, 1, "at_home");
    }
    need_double(won, "won");
    need_length(won, d.S, "won");
    need_double(counts, "counts");
    need_length(counts, 2, "counts");
    need_double(priors, "priors");
    need_length(priors, 6, "priors");
    d.rescale = scalar_int(rescale, 0, 1, "rescale");
    d.si = INTEGER(si);
    d.sj = INTEGER(sj);
    d.A = REAL(A);
    d.B = d.ties ? REAL(B) : nullptr;
    d.at_home = d.has_home ? INTEGER(at_home) : nullptr;
    d.won = REAL(won);
    d.n_ties = REAL(counts)[0];
    d.home_won = REAL(counts)[1];
    d.priors = REAL(priors);
    const R_xlen_t PP = d.P > 0 ? d.P : 1;
    d.z1 = (double*)R_alloc(PP, sizeof(double));
    if (d.ties || d.has_home) d.z2 = (double*)R_alloc(PP, sizeof(double));
    d.ei = (double*)R_alloc(d.S, sizeof(double));
    d.ej = (double*)R_alloc(d.S, sizeof(double));
    d.fk = (double*)R_alloc(K, sizeof(double));
    return d;
}

// The likelihood's half of a sweep (bt_pair_step()): the latent gammas
// given strengths x, theta th and home hm, then theta and home given them,
// leaving each strength's exposure in d.ei.
void pairs_latent(const Pairs& d, const double* x, double& th, double& hm) {
    const R_xlen_t P = d.P, S = d.S;
    const int *ii = d.si, *jj = d.sj, *hr = d.at_home;
    const double* pr = d.priors;
    double *z1 = d.z1, *z2 = d.z2, *ei = d.ei, *ej = d.ej;
    const bool ties = d.ties, has_home = d.has_home, split = ties || has_home;
    // The records' sides, home's factor on i's where it played at home.
    if (ties) {
        for (R_xlen_t k = 0; k < P; ++k) {
            double a = x[ii[k] - 1];
            if (has_home && hr[k]) a = a * hm;
            z1[k] = Rf_rgamma(d.A[k], 1 / (a + th * x[jj[k] - 1]));
        }
        for (R_xlen_t k = 0; k < P; ++k) {
            double a = x[ii[k] - 1];
            if (has_home && hr[k]) a = a * hm;
            z2[k] = Rf_rgamma(d.B[k], 1 / (th * a + x[jj[k] - 1]));
        }
        const double u = th - 1;
        const double kk = Rf_rbinom(d.n_ties, u / (u + 2));
        long double s = 0;
        for (R_xlen_t k = 0; k < P; ++k) {
            double a = x[ii[k] - 1];
            if (has_home && hr[k]) a = a * hm;
            s += x[jj[k] - 1] * z1[k] + a * z2[k];
        }
        th = 1 + Rf_rgamma(pr[0] + d.n_ties + kk, 1 / (pr[1] + (double)s));
        // z1 becomes i's exposure, z2 j's.
        for (R_xlen_t k = 0; k < P; ++k) {
            const double zi = z1[k] + th * z2[k];
            const double zj = th * z1[k] + z2[k];
            z1[k] = zi;
            z2[k] = zj;
        }
    } else {
        for (R_xlen_t k = 0; k < P; ++k) {
            double a = x[ii[k] - 1];
            if (has_home && hr[k]) a = a * hm;
            z1[k] = Rf_rgamma(d.A[k], 1 / (a + x[jj[k] - 1]));
        }
        // j's side keeps the gammas that home's factor then scales on i's.
        if (has_home)
            for (R_xlen_t k = 0; k < P; ++k) z2[k] = z1[k];
    }
    if (has_home) {
        long double s = 0;
        for (R_xlen_t k = 0; k < P; ++k)
            if (hr[k]) s += x[ii[k] - 1] * z1[k];
        hm = floor_positive(Rf_rgamma(pr[2] + d.home_won, 1 / (pr[3] + (double)s)));
        for (R_xlen_t k = 0; k < P; ++k)
            if (hr[k]) z1[k] = z1[k] * hm;
    }
    // Exposures: i's and j's sides summed apart, then added, as the two
    // incidence products; without ties or home one sum takes both.
    for (R_xlen_t s = 0; s < S; ++s) ei[s] = ej[s] = 0;
    if (split) {
        for (R_xlen_t k = 0; k < P; ++k) ei[ii[k] - 1] += z1[k];
        for (R_xlen_t k = 0; k < P; ++k) ej[jj[k] - 1] += z2[k];
        for (R_xlen_t s = 0; s < S; ++s) ei[s] = ei[s] + ej[s];
    } else {
        // A record between two items of one strength adds twice its gamma
        // at once, as the incidence's entry of 2 does.
        for (R_xlen_t k = 0; k < P; ++k) {
            if (ii[k] == jj[k]) {
                ei[ii[k] - 1] += 2 * z1[k];
                continue;
            }
            ei[ii[k] - 1] += z1[k];
            ei[jj[k] - 1] += z1[k];
        }
    }
}

}  // namespace tolvane_core

namespace {

// The sweeps to run, and how many of them `keep` records.
R_xlen_t check_keep(SEXP keep) {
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

// The K sets of strengths from their gamma conditionals given the
// exposures ex, as flat_prior() hands them to prior_gamma()$draw(): a
// K x (S / K) matrix drawn column after column, then each set's total
// (the row sums, long double, item after item).
void draw_sets(const Pairs& d, double* x, const double* ex) {
    const int K = d.K;
    const R_xlen_t n = d.S / K;
    const double shape = d.priors[4], rate = d.priors[5];
    for (R_xlen_t i = 0; i < n; ++i)
        for (int g = 0; g < K; ++g) {
            const R_xlen_t s = g * n + i;
            x[s] = Rf_rgamma(shape + d.won[s], 1 / (rate + ex[s]));
        }
    if (d.rescale) {
        double* f = d.fk;
        for (int g = 0; g < K; ++g) f[g] = Rf_rgamma((double)n * shape, 1 / rate);
        for (int g = 0; g < K; ++g) {
            long double tot = 0;
            for (R_xlen_t i = 0; i < n; ++i) tot += x[g * n + i];
            f[g] = f[g] / (double)tot;
        }
        for (int g = 0; g < K; ++g)
            for (R_xlen_t i = 0; i < n; ++i) x[g * n + i] = x[g * n + i] * f[g];
    }
    for (R_xlen_t s = 0; s < d.S; ++s) x[s] = floor_positive(x[s]);
}

// One augmentation sweep from strengths x (S), theta th and home hm.
void augment(const Pairs& d, double* x, double& th, double& hm) {
    const R_xlen_t S = d.S;
    const double* pr = d.priors;
    const double* ei = d.ei;
    pairs_latent(d, x, th, hm);
    if (d.pool) {
        // The prior takes its strengths as a K x (S / K) matrix.
        Pooled& p = *d.pool;
        const int K = d.K;
        const R_xlen_t n = S / K;
        for (int g = 0; g < K; ++g)
            for (R_xlen_t i = 0; i < n; ++i) {
                p.ex[g + i * K] = ei[g * n + i];
                p.won[g + i * K] = d.won[g * n + i];
            }
        pooled_draw(p, p.m, p.won, p.ex);
        for (int g = 0; g < K; ++g)
            for (R_xlen_t i = 0; i < n; ++i) x[g * n + i] = p.m[g + i * K];
        return;
    }
    if (d.K > 1) {
        draw_sets(d, x, ei);
        return;
    }
    const double shape = pr[4], rate = pr[5];
    for (R_xlen_t s = 0; s < S; ++s) x[s] = Rf_rgamma(shape + d.won[s], 1 / (rate + ei[s]));
    if (d.rescale) {
        long double tot = 0;
        for (R_xlen_t s = 0; s < S; ++s) tot += x[s];
        const double f = Rf_rgamma((double)S * shape, 1 / rate) / (double)tot;
        for (R_xlen_t s = 0; s < S; ++s) x[s] = x[s] * f;
    }
    for (R_xlen_t s = 0; s < S; ++s) x[s] = floor_positive(x[s]);
}

// A record of the state: c(lambda, theta if ties, home if home).
void record(const Pairs& d, const double* x, double th, double hm, double* out, R_xlen_t row,
            R_xlen_t kept) {
    for (R_xlen_t s = 0; s < d.S; ++s) out[row + s * kept] = x[s];
    if (d.ties) out[row + d.S * kept] = th;
    if (d.has_home) out[row + (d.S + d.ties) * kept] = hm;
    // The pooled prior's own: kappa, then the parents' shape where learnt.
    if (d.pool) {
        const R_xlen_t at = d.S + d.ties + d.has_home;
        out[row + at * kept] = d.pool->kappa;
        if (d.pool->learn) out[row + (at + 1) * kept] = d.pool->a;
    }
}

}  // namespace

// The state and records as check_pairs() has them; keep (n, logical):
// which of the n sweeps are recorded, as rows of c(lambda, theta if ties,
// home if home).
// K: the sets of strengths, pooled: the pooled prior or NULL, grouped:
// whether the result names the pooled state (pairs_group_sweeps()).
static SEXP pairs_sweeps(SEXP lambda, SEXP theta, SEXP home, SEXP si, SEXP sj, SEXP A, SEXP B,
                         SEXP at_home, SEXP won, SEXP counts, SEXP priors, SEXP rescale,
                         SEXP keep, int K, SEXP pooled = R_NilValue,
                         bool grouped = false) {
    Pooled pool;
    const bool pooled_prior = pooled != R_NilValue;
    if (pooled_prior) {
        need_double(lambda, "lambda");
        if (XLENGTH(lambda) % K != 0)
            Rf_error("`K` must divide the %.0f strengths.", (double)XLENGTH(lambda));
        pool = check_pooled(pooled, K, XLENGTH(lambda) / K,
                            scalar_int(rescale, 0, 1, "rescale"));
    }
    Pairs d = check_pairs(lambda, theta, home, si, sj, A, B, at_home, won, counts, priors,
                          rescale, K);
    const R_xlen_t kept = check_keep(keep);
    if (pooled_prior) {
        alloc_pooled(pool);
        d.pool = &pool;
    }
    const R_xlen_t V = d.S + d.ties + d.has_home + (pooled_prior ? 1 + pool.learn : 0);
    SEXP lam = PROTECT(Rf_duplicate(lambda));
    SEXP draws = PROTECT(Rf_allocMatrix(REALSXP, (int)kept, (int)V));
    double* x = REAL(lam);
    double th = REAL(theta)[0];
    double hm = REAL(home)[0];
    GetRNGstate();
    R_xlen_t row = 0;
    for (R_xlen_t t = 0; t < XLENGTH(keep); ++t) {
        augment(d, x, th, hm);
        if (LOGICAL(keep)[t]) record(d, x, th, hm, REAL(draws), row++, kept);
    }
    PutRNGstate();
    const char* names[] = {"lambda", "theta", "home", "draws", "pooled"};
    SEXP values[] = {lam, PROTECT(Rf_ScalarReal(th)), PROTECT(Rf_ScalarReal(hm)), draws,
                     pooled_prior ? PROTECT(pooled_state(pool)) : R_NilValue};
    // The grouped routine's result names the pooled state (NULL without).
    SEXP res = named_list(grouped ? 5 : 4, names, values);
    UNPROTECT(pooled_prior ? 5 : 4);
    return res;
}

extern "C" SEXP _TolvaneCore_pairs_sweeps(SEXP lambda, SEXP theta, SEXP home, SEXP si,
                                          SEXP sj, SEXP A, SEXP B, SEXP at_home, SEXP won,
                                          SEXP counts, SEXP priors, SEXP rescale,
                                          SEXP keep) {
    return pairs_sweeps(lambda, theta, home, si, sj, A, B, at_home, won, counts, priors,
                        rescale, keep, 1);
}

// The same with K groups of S / K strengths each (bt_gibbs() with `group`),
// set after set in lambda and in the records' strengths; `pooled`: NULL
// (independent gammas) or the pooled prior's state and settings (see
// check_pooled()), whose draws are then recorded after the others' and
// whose state is returned as `pooled`.
extern "C" SEXP _TolvaneCore_pairs_group_sweeps(SEXP lambda, SEXP theta, SEXP home, SEXP si,
                                                SEXP sj, SEXP A, SEXP B, SEXP at_home,
                                                SEXP won, SEXP counts, SEXP priors,
                                                SEXP rescale, SEXP K, SEXP pooled,
                                                SEXP keep) {
    const int k = scalar_int(K, 1, INT_MAX, "K");
    return pairs_sweeps(lambda, theta, home, si, sj, A, B, at_home, won, counts, priors,
                        rescale, keep, k, pooled, true);
}

// ---- Hamiltonian moves between the augmentation sweeps ----------------------
// The move's log posterior and gradient are those of the R moves'
// kernels (pairs_terms.h), so that the draws are still the R steps'.

namespace {

// The records sorted by i with their scatter plan (bt_pairs()), the
// priors, and the diagonal metric at the mode (bt_metric(kind = "diag")),
// for the log posterior and gradient of bt_log_post() and bt_grad().
struct Target {
    R_xlen_t P = 0;
    int S = 0, dim = 0;
    bool ties = false, has_home = false;
    const int *i = nullptr, *j = nullptr;
    const double *A = nullptr, *B = nullptr, *home = nullptr;
    const int *ends_i = nullptr, *str_i = nullptr, *order_j = nullptr, *ends_j = nullptr,
              *str_j = nullptr;
    R_xlen_t n_i = 0, n_j = 0;
    double n_ties = 0, shape = 1, rate = 1, t1 = 1, t2 = 1, h1 = 1, h2 = 1;
    const double *m = nullptr, *s = nullptr;
    // The pooled prior's rate of each strength (shape: its kappa), or NULL
    // for one rate.
    double* rate_k = nullptr;
    double *d = nullptr, *f = nullptr, *lam = nullptr;
    // Each record's A and B where they are whole numbers up to 4, else -1:
    // those records' terms of the log-likelihood enter as a product.
    const int *a_small = nullptr, *b_small = nullptr;
};

// log1pexp() and sigmoid() of R/likelihood_pairs.R.
inline double log1pexp(double z) { return -Rf_plogis(-z, 0.0, 1.0, 1, 1); }
inline double sigmoid(double z) { return Rf_plogis(z, 0.0, 1.0, 1, 0); }

void diffs(const Target& t, const double* q) {
    for (R_xlen_t k = 0; k < t.P; ++k) {
        const double v = q[t.i[k] - 1] - q[t.j[k] - 1];
        t.d[k] = t.has_home ? v + q[t.S] * t.home[k] : v;
    }
}

// The sides' strengths serve (wins_ab()) where every coordinate of q is
// within 300 of 0, so that no product or sum of them leaves the doubles;
// bt_grad() decides alike.
bool sides_ok(const Target& t, const double* q) {
    for (int k = 0; k < t.dim; ++k)
        if (!(std::fabs(q[k]) <= 300)) return false;
    return true;
}

// bt_grad() at q into g, and with `lp` bt_log_post() there (its
// log-likelihood as pairs_logprod computes it) from the same terms: the
// log posterior at the end of a trajectory costs next to nothing beside
// its last gradient.
void grad_lp(const Target& t, const double* q, double* g, double* lp) {
    double* f = t.f;
    double* lam = t.lam;
    const int S = t.S;
    for (int k = 0; k < t.dim; ++k) g[k] = 0;
    for (int k = 0; k < S; ++k) lam[k] = std::exp(q[k]);
    const bool sides = sides_ok(t, q);
    if (!sides) diffs(t, q);
    const double* d = t.d;
    const double eta = t.has_home ? q[S] : 0;
    const double H = t.has_home ? std::exp(eta) : 1;
    // The i side's strength of record k, and d there.
    auto side_i = [&](R_xlen_t k) {
        const double x = lam[t.i[k] - 1];
        if (!t.has_home) return x;
        const double h = t.home[k];
        return x * (h == 0 ? 1 : h == 1 ? H : std::exp(eta * h));
    };
    auto diff = [&](R_xlen_t k) {
        if (!sides) return d[k];
        const double v = q[t.i[k] - 1] - q[t.j[k] - 1];
        return t.has_home ? v + eta * t.home[k] : v;
    };
    double both = 0;
    const double u = t.ties ? q[t.dim - 1] : 0;
    LogProd ll;
    if (t.ties) {
        const double c = log1pexp(u);
        const double th = std::exp(c);
        long double b = 0;
        for (R_xlen_t k = 0; k < t.P; ++k) {
            double f1, f2, p1, p2;
            if (sides) {
                ties_ab(side_i(k), lam[t.j[k] - 1], th, t.A[k], t.B[k], f1, f2, p1, p2);
            } else {
                const double e1 = std::exp(-(c - d[k]));
                const double e2 = std::exp(-(c + d[k]));
                const double s1 = 1 / (1 + e1), s2 = 1 / (1 + e2);
                f1 = t.A[k] * s1;
                f2 = t.B[k] * s2;
                // sigmoid(d - c) and sigmoid(-d - c).
                p1 = e1 * s1;
                p2 = e2 * s2;
            }
            f[k] = f1 - f2;
            b += f1 + f2;
            if (lp) {
                ll.add(p1, t.a_small[k], t.A[k], diff(k) - c);
                ll.add(p2, t.b_small[k], t.B[k], -diff(k) - c);
            }
        }
        both = (double)b;
    } else if (sides) {
        for (R_xlen_t k = 0; k < t.P; ++k) {
            double p1, p2;
            f[k] = wins_ab(side_i(k), lam[t.j[k] - 1], t.A[k], t.B[k], p1, p2);
            if (lp) {
                ll.add(p1, t.a_small[k], t.A[k], diff(k));
                ll.add(p2, t.b_small[k], t.B[k], -diff(k));
            }
        }
    } else {
        for (R_xlen_t k = 0; k < t.P; ++k) {
            const double e = std::exp(-d[k]);
            const double s1 = 1 / (1 + e);
            f[k] = t.A[k] - (t.A[k] + t.B[k]) * s1;
            if (lp) wins_terms(ll, d[k], t.A[k], t.B[k], t.a_small[k], t.b_small[k], e, s1);
        }
    }
    run_sums(f, nullptr, t.ends_i, t.str_i, (long)t.n_i, 1, g);
    run_sums(f, t.order_j, t.ends_j, t.str_j, (long)t.n_j, -1, g);
    // The prior's sums as its log_density() takes them, in long double;
    // the pooled prior's rates per strength enter inside its sum.
    long double sx = 0, se = 0;
    if (t.rate_k) {
        for (int k = 0; k < S; ++k) {
            const double r = t.rate_k[k] * lam[k];
            g[k] = g[k] + t.shape - r;
            if (lp) {
                sx += q[k];
                se += r;
            }
        }
    } else {
        for (int k = 0; k < S; ++k) {
            g[k] = g[k] + t.shape - t.rate * lam[k];
            if (lp) {
                sx += q[k];
                se += lam[k];
            }
        }
    }
    if (t.has_home) {
        long double sh = 0;
        for (R_xlen_t k = 0; k < t.P; ++k) sh += f[k] * t.home[k];
        g[S] = (double)sh + t.h1 - t.h2 * H;
    }
    if (t.ties) {
        const double eu = std::exp(u);
        g[t.dim - 1] = -both * sigmoid(u) + t.n_ties * (1 + eu / (2 + eu)) + t.t1 - t.t2 * eu;
    }
    if (!lp) return;
    double v = ll.value() + t.shape * (double)sx -
               (t.rate_k ? (double)se : t.rate * (double)se);
    if (t.ties) {
        const double l2 = std::log(2.0);
        v = v + t.n_ties * (u + l2 + log1pexp(u - l2));
        v = v + t.t1 * u;
        v = v - t.t2 * std::exp(u);
    }
    if (t.has_home) {
        v = v + t.h1 * eta;
        v = v - t.h2 * H;
    }
    *lp = v;
}

bool all_finite(const double* x, int n) {
    for (int k = 0; k < n; ++k)
        if (!R_FINITE(x[k])) return false;
    return true;
}

// The tuning of hmc_move(), carried between calls.
enum { EPS, MU, H_BAR, LOG_EPS_BAR, N_ADAPT, FROZEN, STEPS, ACCEPTED, TRIED, N_TUNE };

// A list element by name, or R_NilValue.
SEXP element(SEXP list, const char* name) {
    SEXP nm = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(nm) != STRSXP) return R_NilValue;
    for (R_xlen_t k = 0; k < XLENGTH(list); ++k)
        if (std::strcmp(CHAR(STRING_ELT(nm, k)), name) == 0) return VECTOR_ELT(list, k);
    return R_NilValue;
}

SEXP need_element(SEXP list, const char* name) {
    SEXP x = element(list, name);
    if (x == R_NilValue) Rf_error("`moves` must have an element `%s`.", name);
    return x;
}

}  // namespace

// n sweeps of bt_sampler() with the Hamiltonian move of bt_chain_moves()
// (diagonal metric, no other move): sweep s0 + t (t = 1..n) is the
// augmentation when s0 + t is a multiple of `every`, then the move, with
// step-size adaptation while s0 + t <= warmup. lambda ... rescale as for
// pairs_sweeps(). `moves`: list(i, j, A, B, home, ends_i, strength_i,
// order_j, ends_j, strength_j, m, s, settings = c(every, accept, length,
// max_steps, spread)), the records of bt_pairs(). `at` = list(q, lp,
// grad), the move's last point (q NULL where the augmentation moved the
// state); tune: the move's tuning. Returns the state, the point, the
// tuning and the recorded draws.
// K: the sets of strengths, pooled: the pooled prior or NULL, grouped:
// whether the result names the pooled state (pairs_group_hmc_sweeps()).
static SEXP pairs_hmc_sweeps(SEXP lambda, SEXP theta, SEXP home, SEXP si, SEXP sj, SEXP A,
                             SEXP B, SEXP at_home, SEXP won, SEXP counts, SEXP priors,
                             SEXP rescale, SEXP moves, SEXP at, SEXP tune, SEXP s0_,
                             SEXP warmup_, SEXP keep, int K, SEXP pooled = R_NilValue,
                             bool grouped = false) {
    Pooled pool;
    const bool pooled_prior = pooled != R_NilValue;
    if (pooled_prior) {
        need_double(lambda, "lambda");
        if (XLENGTH(lambda) % K != 0)
            Rf_error("`K` must divide the %.0f strengths.", (double)XLENGTH(lambda));
        pool = check_pooled(pooled, K, XLENGTH(lambda) / K,
                            scalar_int(rescale, 0, 1, "rescale"));
    }
    Pairs d = check_pairs(lambda, theta, home, si, sj, A, B, at_home, won, counts, priors,
                          rescale, K);
    const R_xlen_t kept = check_keep(keep);
    if (TYPEOF(moves) != VECSXP) Rf_error("`moves` must be a list.");
    Target t;
    t.S = (int)d.S;
    t.ties = d.ties;
    t.has_home = d.has_home;
    t.dim = t.S + t.has_home + t.ties;
    SEXP mi = need_element(moves, "i"), mj = need_element(moves, "j");
    need_integer(mi, "moves$i");
    t.P = XLENGTH(mi);
    if (t.P > INT_MAX) Rf_error("Too many records.");
    need_range(mi, 1, t.S, "moves$i");
    need_integer(mj, "moves$j");
    need_length(mj, t.P, "moves$j");
    need_range(mj, 1, t.S, "moves$j");
    SEXP mA = need_element(moves, "A"), mB = need_element(moves, "B");
    need_double(mA, "moves$A");
    need_length(mA, t.P, "moves$A");
    need_double(mB, "moves$B");
    need_length(mB, t.P, "moves$B");
    SEXP mh = element(moves, "home");
    if (t.has_home) {
        need_double(mh, "moves$home");
        need_length(mh, t.P, "moves$home");
    }
    const int P = (int)t.P;
    const char* plan[] = {"ends_i", "strength_i", "order_j", "ends_j", "strength_j"};
    SEXP sc[5];
    for (int k = 0; k < 5; ++k) {
        sc[k] = need_element(moves, plan[k]);
        need_integer(sc[k], plan[k]);
    }
    need_range(sc[0], 1, P, "ends_i");
    need_length(sc[1], XLENGTH(sc[0]), "strength_i");
    need_range(sc[1], 1, t.S, "strength_i");
    need_length(sc[2], t.P, "order_j");
    need_range(sc[2], 1, P, "order_j");
    need_range(sc[3], 1, P, "ends_j");
    need_length(sc[4], XLENGTH(sc[3]), "strength_j");
    need_range(sc[4], 1, t.S, "strength_j");
    SEXP mm = need_element(moves, "m"), ms = need_element(moves, "s");
    need_double(mm, "moves$m");
    need_length(mm, t.dim, "moves$m");
    need_double(ms, "moves$s");
    need_length(ms, t.dim, "moves$s");
    SEXP set = need_element(moves, "settings");
    need_double(set, "moves$settings");
    need_length(set, 5, "moves$settings");
    const double* st = REAL(set);
    if (!(st[0] >= 1 && st[0] <= INT_MAX) || !(st[3] >= 1 && st[3] <= 1e6))
        Rf_error("`moves$settings` must give `every` and `max_steps` of at least 1.");
    const int every = (int)st[0];
    const double accept = st[1], length = st[2], max_steps = st[3], spread = st[4];
    if (TYPEOF(at) != VECSXP || XLENGTH(at) != 3) Rf_error("`at` must be a list of 3.");
    SEXP aq = VECTOR_ELT(at, 0), alp = VECTOR_ELT(at, 1), ag = VECTOR_ELT(at, 2);
    const bool have_at = aq != R_NilValue;
    if (have_at) {
        need_double(aq, "at$q");
        need_length(aq, t.dim, "at$q");
        need_double(alp, "at$lp");
        need_length(alp, 1, "at$lp");
        need_double(ag, "at$grad");
        need_length(ag, t.dim, "at$grad");
    }
    need_double(tune, "tune");
    need_length(tune, N_TUNE, "tune");
    if (!(REAL(tune)[STEPS] >= 1 && REAL(tune)[STEPS] <= 1e6))
        Rf_error("`tune` must give at least one step.");
    const int s0 = scalar_int(s0_, 0, INT_MAX, "s0");
    const int warmup = scalar_int(warmup_, 0, INT_MAX, "warmup");
    if ((double)s0 + (double)XLENGTH(keep) > INT_MAX) Rf_error("Too many sweeps.");

    t.i = INTEGER(mi);
    t.j = INTEGER(mj);
    t.A = REAL(mA);
    t.B = REAL(mB);
    t.home = t.has_home ? REAL(mh) : nullptr;
    t.ends_i = INTEGER(sc[0]);
    t.str_i = INTEGER(sc[1]);
    t.order_j = INTEGER(sc[2]);
    t.ends_j = INTEGER(sc[3]);
    t.str_j = INTEGER(sc[4]);
    t.n_i = XLENGTH(sc[0]);
    t.n_j = XLENGTH(sc[3]);
    t.n_ties = d.n_ties;
    t.t1 = d.priors[0];
    t.t2 = d.priors[1];
    t.h1 = d.priors[2];
    t.h2 = d.priors[3];
    t.shape = d.priors[4];
    t.rate = d.priors[5];
    t.m = REAL(mm);
    t.s = REAL(ms);
    const R_xlen_t PP = t.P > 0 ? t.P : 1;
    t.d = (double*)R_alloc(PP, sizeof(double));
    t.f = (double*)R_alloc(PP, sizeof(double));
    t.lam = (double*)R_alloc(t.S > 0 ? t.S : 1, sizeof(double));
    int* a_small = (int*)R_alloc(PP, sizeof(int));
    int* b_small = (int*)R_alloc(PP, sizeof(int));
    for (R_xlen_t k = 0; k < t.P; ++k) {
        const double a = t.A[k], b = t.B[k];
        a_small[k] = small_count(a);
        b_small[k] = small_count(b);
    }
    t.a_small = a_small;
    t.b_small = b_small;
    const int D = t.dim;
    double* z = (double*)R_alloc(D, sizeof(double));
    double* p = (double*)R_alloc(D, sizeof(double));
    double* gz = (double*)R_alloc(D, sizeof(double));
    double* q1 = (double*)R_alloc(D, sizeof(double));
    double* g1 = (double*)R_alloc(D, sizeof(double));

    // Under the pooled prior the move's rates follow kappa and nu, set anew
    // after each of the prior's draws.
    const R_xlen_t per = d.S / K;
    if (pooled_prior) {
        alloc_pooled(pool);
        d.pool = &pool;
        t.rate_k = (double*)R_alloc(d.S, sizeof(double));
    }
    auto follow_prior = [&]() {
        if (!pooled_prior) return;
        t.shape = pool.kappa;
        for (R_xlen_t s = 0; s < d.S; ++s) t.rate_k[s] = pool.kappa * pool.nu[s % per];
    };
    follow_prior();
    const R_xlen_t V = d.S + d.ties + d.has_home + (pooled_prior ? 1 + pool.learn : 0);
    SEXP lam = PROTECT(Rf_duplicate(lambda));
    SEXP draws = PROTECT(Rf_allocMatrix(REALSXP, (int)kept, (int)V));
    SEXP q_out = PROTECT(Rf_allocVector(REALSXP, D));
    SEXP g_out = PROTECT(Rf_allocVector(REALSXP, D));
    SEXP tune_out = PROTECT(Rf_duplicate(tune));
    double* x = REAL(lam);
    double* q = REAL(q_out);
    double* g = REAL(g_out);
    double* tn = REAL(tune_out);
    double th = REAL(theta)[0];
    double hm = REAL(home)[0];
    bool known = have_at;
    double lp = 0;
    if (have_at) {
        std::copy(REAL(aq), REAL(aq) + D, q);
        std::copy(REAL(ag), REAL(ag) + D, g);
        lp = REAL(alp)[0];
    }

    GetRNGstate();
    R_xlen_t row = 0;
    for (R_xlen_t k = 0; k < XLENGTH(keep); ++k) {
        const int sweep = s0 + (int)k + 1;
        const bool warm = sweep <= warmup;
        if (sweep % every == 0) {
            augment(d, x, th, hm);
            follow_prior();
            known = false;
        }
        // The move's coordinates, and its log posterior there, anew where
        // the augmentation moved the state.
        if (!known) {
            for (int a = 0; a < t.S; ++a) q[a] = std::log(x[a]);
            if (t.has_home) q[t.S] = std::log(hm);
            if (t.ties) q[D - 1] = std::log(std::max(th - 1, DBL_MIN));
            grad_lp(t, q, g, &lp);
            known = true;
        }
        // hmc_move()'s step.
        if (!warm && !tn[FROZEN]) {
            if (tn[N_ADAPT] > 0) tn[EPS] = std::exp(tn[LOG_EPS_BAR]);
            if (!ISNAN(length))
                tn[STEPS] = (double)(int)std::min(
                    max_steps, std::max(1.0, std::nearbyint(length / tn[EPS])));
            tn[FROZEN] = 1;
        }
        const double eps = tn[EPS];
        const int steps = (int)tn[STEPS];
        for (int a = 0; a < D; ++a) z[a] = (q[a] - t.m[a]) * t.s[a];
        for (int a = 0; a < D; ++a) gz[a] = g[a] / t.s[a];
        for (int a = 0; a < D; ++a) p[a] = Rf_rnorm(0.0, 1.0);
        long double kin = 0;
        for (int a = 0; a < D; ++a) kin += p[a] * p[a];
        const double h0 = -lp + 0.5 * (double)kin;
        const double e = eps * Rf_runif(0.9, 1.1);
        int n = steps;
        if (spread > 0) {
            const int lo = std::max(1, (int)std::nearbyint((1 - spread) * steps));
            const int hi = std::max(lo, (int)std::nearbyint((1 + spread) * steps));
            n = lo - 1 + (int)R_unif_index((double)(hi - lo + 1)) + 1;
        }
        for (int a = 0; a < D; ++a) p[a] = p[a] + 0.5 * e * gz[a];
        bool finite = true;
        double lp1 = R_NegInf;
        for (int l = 1; l <= n; ++l) {
            for (int a = 0; a < D; ++a) z[a] = z[a] + e * p[a];
            for (int a = 0; a < D; ++a) q1[a] = t.m[a] + z[a] / t.s[a];
            // The end point's log posterior from the same pass.
            grad_lp(t, q1, g1, l == n ? &lp1 : nullptr);
            finite = all_finite(g1, D);
            if (!finite) break;
            for (int a = 0; a < D; ++a) gz[a] = g1[a] / t.s[a];
            const double h = l < n ? e : 0.5 * e;
            for (int a = 0; a < D; ++a) p[a] = p[a] + h * gz[a];
        }
        if (!finite || ISNAN(lp1)) lp1 = R_NegInf;
        double h1 = R_PosInf;
        if (R_FINITE(lp1)) {
            long double k1 = 0;
            for (int a = 0; a < D; ++a) k1 += p[a] * p[a];
            h1 = -lp1 + 0.5 * (double)k1;
        }
        const double alpha = R_FINITE(h1) ? std::min(1.0, std::exp(h0 - h1)) : 0;
        const bool ok = Rf_runif(0.0, 1.0) < alpha;
        if (warm && !tn[FROZEN]) {
            // Dual averaging of log(eps) towards the target acceptance rate.
            tn[N_ADAPT] += 1;
            const double na = tn[N_ADAPT];
            const double w = 1 / (na + 10);
            tn[H_BAR] = (1 - w) * tn[H_BAR] + w * (accept - alpha);
            const double log_eps = tn[MU] - std::sqrt(na) / 0.05 * tn[H_BAR];
            const double kk = std::pow(na, -0.75);
            tn[LOG_EPS_BAR] = kk * log_eps + (1 - kk) * tn[LOG_EPS_BAR];
            tn[EPS] = std::exp(log_eps);
        } else {
            tn[TRIED] += 1;
            tn[ACCEPTED] += ok;
        }
        if (ok) {
            std::copy(q1, q1 + D, q);
            std::copy(g1, g1 + D, g);
            lp = lp1;
            for (int a = 0; a < t.S; ++a) x[a] = floor_positive(std::exp(q[a]));
            if (t.has_home) hm = floor_positive(std::exp(q[t.S]));
            if (t.ties) th = 1 + std::exp(q[D - 1]);
        }
        if (pooled_prior) {
            // The prior's own parameters given the moved strengths (its
            // update()), which the move's point then no longer fits.
            for (int g = 0; g < K; ++g)
                for (R_xlen_t i = 0; i < per; ++i) pool.m[g + i * K] = x[g * per + i];
            pooled_update(pool, pool.m);
            for (int g = 0; g < K; ++g)
                for (R_xlen_t i = 0; i < per; ++i) x[g * per + i] = pool.m[g + i * K];
            follow_prior();
            known = false;
        }
        if (LOGICAL(keep)[k]) record(d, x, th, hm, REAL(draws), row++, kept);
    }
    PutRNGstate();

    const char* names[] = {"lambda", "theta", "home", "q",    "lp",
                           "grad",   "tune",  "draws", "pooled"};
    SEXP values[] = {lam,   PROTECT(Rf_ScalarReal(th)), PROTECT(Rf_ScalarReal(hm)),
                     q_out, PROTECT(Rf_ScalarReal(lp)), g_out, tune_out, draws,
                     pooled_prior ? PROTECT(pooled_state(pool)) : R_NilValue};
    SEXP res = named_list(grouped ? 9 : 8, names, values);
    UNPROTECT(pooled_prior ? 9 : 8);
    return res;
}

extern "C" SEXP _TolvaneCore_pairs_hmc_sweeps(SEXP lambda, SEXP theta, SEXP home, SEXP si,
                                              SEXP sj, SEXP A, SEXP B, SEXP at_home, SEXP won,
                                              SEXP counts, SEXP priors, SEXP rescale,
                                              SEXP moves, SEXP at, SEXP tune, SEXP s0_,
                                              SEXP warmup_, SEXP keep) {
    return pairs_hmc_sweeps(lambda, theta, home, si, sj, A, B, at_home, won, counts, priors,
                            rescale, moves, at, tune, s0_, warmup_, keep, 1);
}

// The same with K groups of S / K strengths each, set after set: the move
// is that of one set of S strengths (the prior's density is the same), the
// augmentation's draw of the strengths that of K sets. `pooled`: NULL, or
// the pooled prior's state and settings (see check_pooled()): its density
// in the move, its draw in the augmentation and its update() after every
// move; its draws recorded after the others', its state returned as
// `pooled`.
extern "C" SEXP _TolvaneCore_pairs_group_hmc_sweeps(SEXP lambda, SEXP theta, SEXP home,
                                                    SEXP si, SEXP sj, SEXP A, SEXP B,
                                                    SEXP at_home, SEXP won, SEXP counts,
                                                    SEXP priors, SEXP rescale, SEXP K,
                                                    SEXP pooled, SEXP moves, SEXP at,
                                                    SEXP tune, SEXP s0_, SEXP warmup_,
                                                    SEXP keep) {
    const int k = scalar_int(K, 1, INT_MAX, "K");
    return pairs_hmc_sweeps(lambda, theta, home, si, sj, A, B, at_home, won, counts, priors,
                            rescale, moves, at, tune, s0_, warmup_, keep, k, pooled, true);
}
