// The gamma chain's hot paths (R/prior_dynamic.R): log S(z) through R's
// own Bessel function, the counts' moments, their exact Bessel draws, the
// transitions' log density and the slice steps that evaluate it (phi, the
// rescalings, phi with the trajectories). Each value is computed as the R
// code it replaces computes it (same operations in the same order, sums
// in long double as R's sum() runs them), and draws come from R's
// generator in the R code's order, so that seeded draws are unchanged.
#include "checks.h"
#include "common.h"
#include <R_ext/Random.h>
#include <Rmath.h>
#include <cfloat>
#include <cmath>

using namespace tolvane_core;

namespace {

// Shapes beyond this would make R's Bessel routine's work array (one
// entry per unit of the order) the size of the machine.
const double max_shape = 1e7;

double check_shape(SEXP shape) {
    need_double(shape, "shape");
    need_length(shape, 1, "shape");
    const double a = REAL(shape)[0];
    if (!(a > 0 && a <= max_shape)) Rf_error("`shape` must be a number in (0, 1e7].");
    return a;
}

void need_scalar(SEXP x, const char* what) {
    need_double(x, what);
    need_length(x, 1, what);
}

void need_flag(SEXP x, const char* what) {
    if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
        Rf_error("`%s` must be TRUE or FALSE.", what);
}

// Integer indices in [1, n] (none when n < 1).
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

// The Bessel pieces at one shape: the work array R's bessel_i_ex() fills
// (one entry per unit of the order, for orders nu, nu + 1 and their
// reflections), allocated once per call.
struct Bessel {
    double a, nu;
    double* work;
    explicit Bessel(double shape) : a(shape), nu(shape - 1) {
        const size_t nb = (size_t)std::floor(std::fabs(nu) + 2) + 2;
        work = (double*)R_alloc(nb, sizeof(double));
    }

    // scaled_bessel(): e^-w I_mu(w), by besselI() to 50 + mu^2 and the
    // asymptotic series beyond. Each entry stops at its own last term:
    // R's loop over a vector runs on until all have, but past an entry's
    // stop its terms stay below half its last digit and leave it as it is.
    double scaled(double w, double mu) const {
        const double cut = 50 + mu * mu;
        if (!(w > cut)) return Rf_bessel_i_ex(w, mu, 2.0, work);
        const double k = 4 * mu * mu;
        double term = 1, total = 1;
        for (int j = 1; j <= 60; ++j) {
            const double o = 2 * (double)j - 1;
            term = -term * (k - o * o) / ((double)(j * 8) * w);
            total = total + term;
            if (std::fabs(term) <= 1e-17 * std::fabs(total)) break;
        }
        return total / std::sqrt(2 * M_PI * w);
    }

    // bessel_mode() and bessel_sd().
    double mode(double z) const {
        const double b = a - 1;
        const double r = (-b + std::sqrt(b * b + 4 * z)) / 2;
        return std::floor(std::isnan(r) ? r : (r < 0 ? 0 : r));
    }
    double sd(double m) const { return 1 / std::sqrt(1 / (m + 1) + 1 / (a + m)); }

    double h(double c, double lz) const {
        return c * lz - Rf_lgammafn(c + 1) - Rf_lgammafn(a + c);
    }

    // The terms c of from:to about the mode that the series sum, as R's
    // `:` makes them (from + i).
    R_xlen_t span(double z, double* from) const {
        const double m = mode(z);
        const double half = std::ceil(12 * sd(m) + 10);
        const double lo = m - half;
        *from = lo > 0 ? lo : 0;
        const double n = std::fabs((m + half) - *from) + 1 + FLT_EPSILON;
        if (!(n < 1e9)) Rf_error("The Bessel series at z = %g has too many terms.", z);
        return (R_xlen_t)n;
    }

    // log_bessel_series(): log S(z) by its terms about the largest.
    double log_series(double z) const {
        if (std::isnan(z) || z == R_PosInf) return R_NaN;
        if (z <= 0) return -Rf_lgammafn(a);
        double from;
        const R_xlen_t n = span(z, &from);
        const double lz = std::log(z);
        double top = R_NegInf;
        bool nan = false;
        for (R_xlen_t i = 0; i < n; ++i) {
            const double v = h(from + (double)i, lz);
            if (std::isnan(v)) nan = true;
            else if (v > top) top = v;
        }
        if (nan) return R_NaN;
        long double s = 0;
        for (R_xlen_t i = 0; i < n; ++i) s += std::exp(h(from + (double)i, lz) - top);
        return top + std::log((double)s);
    }

    // log_bessel_sum(): log S(z) = log(e^-w I_nu(w)) + w - nu / 2 log z.
    double log_sum(double z) const {
        const double w = 2 * std::sqrt(z);
        const double out = (std::log(scaled(w, nu)) + w) - 0.5 * nu * std::log(z);
        return std::isfinite(out) ? out : log_series(z);
    }

    // bessel_moments(): the counts' mean and variance.
    void moments(double z, double* mean, double* var) const {
        const double w = 2 * std::sqrt(z);
        const double i0 = scaled(w, nu);
        const double r1 = scaled(w, nu + 1) / i0;
        const double r2 = 1 - 2 * (nu + 1) * r1 / w;
        double m = std::sqrt(z) * r1;
        double v = z * r2 + m - m * m;
        if (std::isfinite(z) && z > 1e14) v = std::sqrt(z) / 2;
        if (std::isfinite(m) && std::isfinite(v) && !(v < 0)) {
            *mean = m;
            *var = v;
            return;
        }
        if (std::isnan(z) || z == R_PosInf) {
            *mean = *var = R_NaN;
            return;
        }
        if (z < 1e-300) {
            *mean = *var = 0;
            return;
        }
        double from;
        const R_xlen_t n = span(z, &from);
        const double lz = std::log(z);
        double top = R_NegInf;
        bool nan = false;
        for (R_xlen_t i = 0; i < n; ++i) {
            const double v2 = h(from + (double)i, lz);
            if (std::isnan(v2)) nan = true;
            else if (v2 > top) top = v2;
        }
        if (nan) top = R_NaN;
        long double s = 0;
        for (R_xlen_t i = 0; i < n; ++i) s += std::exp(h(from + (double)i, lz) - top);
        const double tot = (double)s;
        long double sm = 0;
        for (R_xlen_t i = 0; i < n; ++i) {
            const double c = from + (double)i;
            sm += c * (std::exp(h(c, lz) - top) / tot);
        }
        m = (double)sm;
        long double sv = 0;
        for (R_xlen_t i = 0; i < n; ++i) {
            const double c = from + (double)i;
            const double r = c - m;
            sv += r * r * (std::exp(h(c, lz) - top) / tot);
        }
        *mean = m;
        *var = (double)sv;
    }

    // sqrt(z) times bessel_ratio(2 sqrt(z), nu): the mean to about 1e-5.
    double mean_approx(double z) const {
        const double w = 2 * std::sqrt(z);
        const double mu = nu + 12;
        const double b = (mu + 0.5) / w;
        const double q = (mu + 1.5) / w;
        double r = 0.5 * (1 / (b + std::sqrt(q * q + 1)) + 1 / (b + std::sqrt(b * b + 1)));
        for (int k = 11; k >= 0; --k) r = 1 / (2 * (nu + k + 1) / w + r);
        return std::sqrt(z) * r;
    }

    // transition_log_density(): log p(y | x) of a step given phi.
    double log_step(double y, double x, double phi) const {
        const double z = phi * (1 + phi) * x * y;
        return -phi * x - (1 + phi) * y + a * std::log1p(phi) + (a - 1) * std::log(y) +
               log_sum(z);
    }
    double log_start(double l) const { return (a - 1) * std::log(l) - l; }
};

// log_phi_prior(): the Beta(prior[1], prior[2]) prior of rho on u = log
// phi, within [prior[3], prior[4]].
double log_phi_prior(double u, const double* pr) {
    if (u < pr[2] || u > pr[3]) return R_NegInf;
    return pr[0] * Rf_plogis(u, 0, 1, 1, 1) + pr[1] * Rf_plogis(-u, 0, 1, 1, 1);
}

inline double phi_k(double p, double l1, double gap, bool unit) {
    return unit ? p : 1 / std::expm1(gap * l1);
}

inline double log_sigmoid(double z) {
    const double a = std::fabs(z);
    return 0.5 * (z - a) - std::log1p(std::exp(-a));
}

// The pairs' records: list(i, j, A, B, home).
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

// sum(rk_wins_loglik(X[i] - X[j] + eta h, c, A, B)), in long double.
double records_loglik(const double* X, double c, double eta, const Records& q) {
    long double ll = 0;
    for (R_xlen_t k = 0; k < q.P; ++k) {
        const double d = (X[q.i[k] - 1] - X[q.j[k] - 1]) + eta * q.h[k];
        ll += q.A[k] * log_sigmoid(d - c) + q.B[k] * log_sigmoid(-d - c);
    }
    return (double)ll;
}

}  // namespace

// At each z: `what` 0, log S(z) (log_bessel_sum()); 1, the counts' mean
// and variance, list(mean, var) (bessel_moments()); 2, their mean from
// the approximate ratio (sqrt(z) bessel_ratio(2 sqrt(z), shape - 1)).
extern "C" SEXP _TolvaneCore_gamma_bessel(SEXP z, SEXP shape, SEXP what) {
    need_double(z, "z");
    const R_xlen_t n = XLENGTH(z);
    const double a = check_shape(shape);
    const int w = scalar_int(what, 0, 2, "what");
    const Bessel B(a);
    const double* zz = REAL(z);
    if (w == 1) {
        const char* names[2] = {"mean", "var"};
        SEXP out = PROTECT(named_list(2, names));
        SEXP m_ = Rf_allocVector(REALSXP, n);
        SET_VECTOR_ELT(out, 0, m_);
        SEXP v_ = Rf_allocVector(REALSXP, n);
        SET_VECTOR_ELT(out, 1, v_);
        double *m = REAL(m_), *v = REAL(v_);
        for (R_xlen_t k = 0; k < n; ++k) B.moments(zz[k], m + k, v + k);
        UNPROTECT(1);
        return out;
    }
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    double* o = REAL(out);
    for (R_xlen_t k = 0; k < n; ++k) o[k] = w == 0 ? B.log_sum(zz[k]) : B.mean_approx(zz[k]);
    UNPROTECT(1);
    return out;
}

// transition_log_density(y, x, pg, shape); pg one value or one per step.
extern "C" SEXP _TolvaneCore_gamma_log_step(SEXP y, SEXP x, SEXP pg, SEXP shape) {
    need_double(y, "y");
    const R_xlen_t n = XLENGTH(y);
    need_double(x, "x");
    need_length(x, n, "x");
    need_double(pg, "pg");
    const bool one = XLENGTH(pg) == 1 && n != 1;
    if (!one) need_length(pg, n, "pg");
    const double a = check_shape(shape);
    const Bessel B(a);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    const double *yy = REAL(y), *xx = REAL(x), *pp = REAL(pg);
    double* o = REAL(out);
    for (R_xlen_t k = 0; k < n; ++k) o[k] = B.log_step(yy[k], xx[k], pp[one ? 0 : k]);
    UNPROTECT(1);
    return out;
}

// The gamma chain's step_derivatives(): with ex, ey a step's two ends
// and z = pg (1 + pg) ex ey, list(gx, gy) from the approximate mean, or
// with `hessian` list(gx, gy, dx, dy, o) from the exact moments.
extern "C" SEXP _TolvaneCore_gamma_derivatives(SEXP ex, SEXP ey, SEXP pg, SEXP shape,
                                               SEXP hessian) {
    need_double(ex, "ex");
    const R_xlen_t n = XLENGTH(ex);
    need_double(ey, "ey");
    need_length(ey, n, "ey");
    need_double(pg, "pg");
    need_length(pg, n, "pg");
    const double a = check_shape(shape);
    need_flag(hessian, "hessian");
    const bool hs = LOGICAL(hessian)[0];
    const Bessel B(a);
    const char* names[5] = {"gx", "gy", "dx", "dy", "o"};
    const int K = hs ? 5 : 2;
    SEXP out = PROTECT(named_list(K, names));
    double* col[5];
    for (int k = 0; k < K; ++k) {
        SEXP v = Rf_allocVector(REALSXP, n);
        SET_VECTOR_ELT(out, k, v);
        col[k] = REAL(v);
    }
    const double *x = REAL(ex), *y = REAL(ey), *p = REAL(pg);
    for (R_xlen_t s = 0; s < n; ++s) {
        const double z = p[s] * (1 + p[s]) * x[s] * y[s];
        double m, v = 0;
        if (hs) B.moments(z, &m, &v);
        else m = B.mean_approx(z);
        col[0][s] = -p[s] * x[s] + m;
        col[1][s] = -(1 + p[s]) * y[s] + (a - 1) + m;
        if (hs) {
            col[2][s] = p[s] * x[s] - v;
            col[3][s] = (1 + p[s]) * y[s] - v;
            col[4][s] = -v;
        }
    }
    UNPROTECT(1);
    return out;
}

// draw_bessel(): exact draws of c with p(c) ∝ z^c / (c! Gamma(shape + c))
// by rejection from the discrete envelope, each round's uniforms drawn as
// the R code's vectors draw them: the parts for all entries left, then
// the middle's, the upper tail's and the lower tail's, then the tests.
extern "C" SEXP _TolvaneCore_gamma_counts(SEXP z, SEXP shape) {
    need_double(z, "z");
    const R_xlen_t N = XLENGTH(z);
    const double a = check_shape(shape);
    const double* zz = REAL(z);
    for (R_xlen_t k = 0; k < N; ++k)
        if (!(zz[k] >= 0 && zz[k] < R_PosInf))
            Rf_error("`z` must be finite and non-negative: entry %.0f is not.", (double)(k + 1));
    const Bessel B(a);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, N));
    double* res = REAL(out);
    R_xlen_t n = 0;
    for (R_xlen_t k = 0; k < N; ++k) {
        res[k] = 0;
        n += zz[k] != 0;
    }
    const size_t len = (size_t)(n > 0 ? n : 1);
    R_xlen_t* idx = (R_xlen_t*)R_alloc(len, sizeof(R_xlen_t));
    double* buf = (double*)R_alloc(len * 12, sizeof(double));
    double *lz = buf, *hm = buf + len, *hi = buf + 2 * len, *lo = buf + 3 * len,
           *s_hi = buf + 4 * len, *s_lo = buf + 5 * len, *w_mid = buf + 6 * len,
           *w_hi = buf + 7 * len, *w_lo = buf + 8 * len, *c = buf + 9 * len,
           *env = buf + 10 * len, *u = buf + 11 * len;
    int* part = (int*)R_alloc(len, sizeof(int));
    R_xlen_t* todo = (R_xlen_t*)R_alloc(len, sizeof(R_xlen_t));
    {
        R_xlen_t t = 0;
        for (R_xlen_t k = 0; k < N; ++k)
            if (zz[k] != 0) idx[t++] = k;
    }
    for (R_xlen_t k = 0; k < n; ++k) {
        const double zk = zz[idx[k]];
        lz[k] = std::log(zk);
        const double m = B.mode(zk);
        double d = std::ceil(B.sd(m));
        d = d < 1 ? 1 : d;
        hi[k] = m + d;
        lo[k] = m - d > 0 ? m - d : 0;
        hm[k] = B.h(m, lz[k]);
        s_hi[k] = B.h(hi[k], lz[k]) - B.h(hi[k] - 1, lz[k]);
        s_lo[k] = lo[k] > 0 ? B.h(lo[k] + 1, lz[k]) - B.h(lo[k], lz[k]) : R_PosInf;
        w_mid[k] = hi[k] - lo[k] + 1;
        w_hi[k] = std::exp(B.h(hi[k], lz[k]) - hm[k] + s_hi[k]) / -std::expm1(s_hi[k]);
        w_lo[k] = lo[k] > 0
                      ? std::exp(B.h(lo[k], lz[k]) - hm[k] - s_lo[k]) / -std::expm1(-s_lo[k])
                      : 0;
        // A neighbour of the mode (all but) as likely as the mode: one
        // more step out.
        if (w_hi[k] > w_mid[k]) {
            hi[k] = hi[k] + 1;
            s_hi[k] = B.h(hi[k], lz[k]) - B.h(hi[k] - 1, lz[k]);
            w_hi[k] = std::exp(B.h(hi[k], lz[k]) - hm[k] + s_hi[k]) / -std::expm1(s_hi[k]);
        }
        if (lo[k] > 0 && !(w_lo[k] <= w_mid[k])) {
            lo[k] = lo[k] - 1;
            s_lo[k] = lo[k] > 0 ? B.h(lo[k] + 1, lz[k]) - B.h(lo[k], lz[k]) : R_PosInf;
            w_lo[k] = lo[k] > 0
                          ? std::exp(B.h(lo[k], lz[k]) - hm[k] - s_lo[k]) / -std::expm1(-s_lo[k])
                          : 0;
        }
        w_mid[k] = hi[k] - lo[k] + 1;
        // Far out (z past about 1e19) the slopes fall below the rounding
        // of h: no envelope, where the R code stopped on NA or ran on.
        const double total = w_mid[k] + w_hi[k] + w_lo[k];
        if (!(w_hi[k] >= 0 && w_lo[k] >= 0 && total < R_PosInf))
            Rf_error("The counts' law at z = %g (shape %g) cannot be drawn in double precision.",
                     zk, a);
        todo[k] = k;
    }
    R_xlen_t T = n;
    GetRNGstate();
    while (T > 0) {
        for (R_xlen_t q = 0; q < T; ++q) {
            const R_xlen_t t = todo[q];
            u[q] = runif1() * (w_mid[t] + w_hi[t] + w_lo[t]);
            part[q] = u[q] < w_mid[t] ? 1 : (u[q] < w_mid[t] + w_hi[t] ? 2 : 3);
        }
        for (R_xlen_t q = 0; q < T; ++q) {
            if (part[q] != 1) continue;
            const R_xlen_t t = todo[q];
            c[q] = lo[t] + std::floor(runif1() * w_mid[t]);
            env[q] = hm[t];
        }
        for (R_xlen_t q = 0; q < T; ++q) {
            if (part[q] != 2) continue;
            const R_xlen_t t = todo[q];
            const double j = 1 + std::floor(std::log(runif1()) / s_hi[t]);
            c[q] = hi[t] + j;
            env[q] = B.h(hi[t], lz[t]) + j * s_hi[t];
        }
        for (R_xlen_t q = 0; q < T; ++q) {
            if (part[q] != 3) continue;
            const R_xlen_t t = todo[q];
            const double j = 1 + std::floor(std::log(runif1()) / -s_lo[t]);
            c[q] = lo[t] - j;
            env[q] = B.h(lo[t], lz[t]) - j * s_lo[t];
        }
        R_xlen_t left = 0;
        for (R_xlen_t q = 0; q < T; ++q) {
            const R_xlen_t t = todo[q];
            bool ok = c[q] >= 0;
            if (ok) ok = std::log(runif1()) < B.h(c[q], lz[t]) - env[q];
            if (ok) res[idx[t]] = c[q];
            else todo[left++] = t;
        }
        T = left;
    }
    PutRNGstate();
    UNPROTECT(1);
    return out;
}

// draw_phi() of the gamma chain: a slice step on u = log phi from `u0`
// under the Beta(prior[1], prior[2]) prior of rho within [prior[3],
// prior[4]] times the steps' density; each transition over `gap` steps
// (all 1 when `unit`) given phi_k = 1 / expm1(gap log1p(1 / phi)).
extern "C" SEXP _TolvaneCore_gamma_phi(SEXP u0, SEXP lambda, SEXP from, SEXP gap, SEXP unit,
                                       SEXP shape, SEXP prior, SEXP width) {
    need_scalar(u0, "u0");
    need_double(lambda, "lambda");
    const R_xlen_t n = XLENGTH(lambda);
    if (n > INT_MAX - 1) Rf_error("Too many strengths.");
    need_double(gap, "gap");
    const R_xlen_t T = XLENGTH(gap);
    need_length(from, T, "from");
    need_index(from, (int)n - 1, "from");
    need_flag(unit, "unit");
    const double a = check_shape(shape);
    need_double(prior, "prior");
    need_length(prior, 4, "prior");
    need_scalar(width, "width");
    const Bessel B(a);
    const double* lam = REAL(lambda);
    const int* fr = INTEGER(from);
    const double *gp = REAL(gap), *pr = REAL(prior);
    const bool un = LOGICAL(unit)[0];
    auto logf = [&](double u) {
        const double lp = log_phi_prior(u, pr);
        if (!std::isfinite(lp)) return lp;
        const double p = std::exp(u);
        const double l1 = std::log1p(1 / p);
        long double s = 0;
        for (R_xlen_t t = 0; t < T; ++t) {
            const int f = fr[t] - 1;
            s += B.log_step(lam[f + 1], lam[f], phi_k(p, l1, gp[t], un));
        }
        return lp + (double)s;
    };
    GetRNGstate();
    const double u = slice_step(REAL(u0)[0], logf, REAL(width)[0]);
    PutRNGstate();
    return Rf_ScalarReal(u);
}

// rescale() of the gamma chain for each group of strengths in turn (the
// periods, or all strengths as one group), the groups as
// dynamic_rescale() takes them: group k's strengths s_idx[s_ptr[k] + 1 ..
// s_ptr[k + 1]], the transitions touching them t_idx (whether their first
// and second strengths move: t_from, t_to), the chain starts among them
// st_idx. Returns the rescaled strengths.
extern "C" SEXP _TolvaneCore_gamma_rescale(SEXP lambda, SEXP from, SEXP pg, SEXP shape,
                                           SEXP groups, SEXP width) {
    need_double(lambda, "lambda");
    const R_xlen_t n = XLENGTH(lambda);
    if (n > INT_MAX - 1) Rf_error("Too many strengths.");
    need_double(pg, "pg");
    const R_xlen_t T = XLENGTH(pg);
    need_length(from, T, "from");
    need_index(from, (int)n - 1, "from");
    const double a = check_shape(shape);
    need_scalar(width, "width");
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

    const Bessel B(a);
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
            long double s1 = 0, s2 = 0;
            for (int k = tp[g]; k < tp[g + 1]; ++k) {
                const int t = ti[k] - 1, f = fr[t] - 1;
                const double y = lam[f + 1] * (tt[k] ? e : 1.0);
                const double x = lam[f] * (tf[k] ? e : 1.0);
                s1 += B.log_step(y, x, pgv[t]);
            }
            for (int k = pp[g]; k < pp[g + 1]; ++k) s2 += B.log_start(lam[pi[k] - 1] * e);
            return (N * v + (double)s1) + (double)s2;
        };
        const double v = slice_step(0.0, logf, w);
        const double e = std::exp(v);
        for (int k = sp[g]; k < sp[g + 1]; ++k) lam[si[k] - 1] = lam[si[k] - 1] * e;
    }
    PutRNGstate();
    UNPROTECT(1);
    return out;
}

// phi_scale() of the gamma chain with the pairs' likelihood: a slice step
// on e (log phi moves by e, each item's log-strengths towards their own
// mean `mean` by exp(-e / 2), `dev` their deviations; `K` items) from 0,
// scored by the chain's density, the Jacobian and the games (`pairs`, log
// theta `c`, log home `eta`). Returns e.
extern "C" SEXP _TolvaneCore_gamma_phi_scale(SEXP lphi, SEXP mean, SEXP dev, SEXP K, SEXP from,
                                             SEXP gap, SEXP unit, SEXP first, SEXP shape,
                                             SEXP prior, SEXP pairs, SEXP c, SEXP eta,
                                             SEXP width) {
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
    need_flag(unit, "unit");
    if (TYPEOF(first) != LGLSXP) Rf_error("`first` must be a logical vector.");
    need_length(first, n, "first");
    const double a = check_shape(shape);
    need_double(prior, "prior");
    need_length(prior, 4, "prior");
    const Records q = read_records(pairs, n);
    need_scalar(c, "c");
    need_scalar(eta, "eta");
    need_scalar(width, "width");
    const Bessel B(a);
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
        long double s1 = 0, s2 = 0;
        for (R_xlen_t t = 0; t < T; ++t) {
            const int f = fr[t] - 1;
            s1 += B.log_step(std::exp(Xe[f + 1]), std::exp(Xe[f]), phi_k(p, l1, gp[t], un));
        }
        for (R_xlen_t s = 0; s < n; ++s)
            if (st[s] == TRUE) s2 += B.log_start(std::exp(Xe[s]));
        return (((lp + ((double)s1 + (double)s2)) + (double)sx) +
                records_loglik(Xe, cc, et, q)) -
               e * (double)(n - items) / 2;
    };
    GetRNGstate();
    const double e = slice_step(0.0, logf, REAL(width)[0]);
    PutRNGstate();
    return Rf_ScalarReal(e);
}

namespace {

// The factor's solves, as tri_solve() has them: L y = g, then L' u = y.
void forward(const double* l, const double* m, const int* cont, const double* g, double* y,
             R_xlen_t n) {
    for (R_xlen_t s = 0; s < n; ++s) {
        const double prev = cont[s] ? m[s - 1] * y[s - 1] : 0.0;
        y[s] = (g[s] - prev) / l[s];
    }
}
void backward(const double* l, const double* m, const int* has_next, const double* y,
              double* u, R_xlen_t n) {
    for (R_xlen_t s = n - 1; s >= 0; --s) {
        const double nxt = has_next[s] ? m[s] * u[s + 1] : 0.0;
        u[s] = (y[s] - nxt) / l[s];
    }
}

// 0.5 sum(p * M^-1 p), the kinetic energy.
double kinetic(const double* l, const double* m, const int* cont, const int* has_next,
               const double* p, R_xlen_t n, double* y, double* u) {
    forward(l, m, cont, p, y, n);
    backward(l, m, has_next, y, u, n);
    long double s = 0;
    for (R_xlen_t k = 0; k < n; ++k) s += p[k] * u[k];
    return 0.5 * (double)s;
}

inline double sigmoid(double z) { return 1 / (1 + std::exp(-z)); }

// The gamma chain as the leapfrog reads it: each transition's phi_k, its
// first strength, and the chains' starts.
struct Steps {
    R_xlen_t T;
    const double* pg;
    const int* from;
    const int* first;
};

// -U: the games' log-likelihood plus the chain's log density summed per
// item (runs of `cont`, in double, as rowsum()) and over items (long
// double, as sum()), as collapsed_hmc()'s U() has them with
// trajectory_move()'s log_target(). `per` is scratch of n.
double log_post(const double* X, double c, double eta, const Records& q, const Bessel& B,
                const Steps& ch, const int* cont, R_xlen_t n, double* per) {
    for (R_xlen_t s = 0; s < n; ++s) {
        const double e = std::exp(X[s]);
        per[s] = (0 * X[s] - 0 * e) + X[s];
        if (ch.first[s]) per[s] = per[s] + B.log_start(e);
    }
    for (R_xlen_t t = 0; t < ch.T; ++t) {
        const int f = ch.from[t] - 1;
        per[f] = per[f] + B.log_step(std::exp(X[f + 1]), std::exp(X[f]), ch.pg[t]);
    }
    long double total = 0;
    double run = 0;
    for (R_xlen_t s = 0; s < n; ++s) {
        run = cont[s] ? run + per[s] : 0 + per[s];
        if (s + 1 == n || !cont[s + 1]) total += run;
    }
    return records_loglik(X, c, eta, q) + (double)total;
}

// Its gradient: the games' (scattered in record order, as the sparse
// product does) plus the chain's from the approximate counts' means, as
// grad_U() has them. `gc` is scratch of n.
void grad_post(const double* X, double c, double eta, const Records& q, const Bessel& B,
               const Steps& ch, R_xlen_t n, double* g, double* gc) {
    for (R_xlen_t s = 0; s < n; ++s) g[s] = 0;
    for (R_xlen_t k = 0; k < q.P; ++k) {
        const double d = (X[q.i[k] - 1] - X[q.j[k] - 1]) + eta * q.h[k];
        const double f = q.A[k] * sigmoid(c - d) - q.B[k] * sigmoid(c + d);
        g[q.i[k] - 1] += f;
        g[q.j[k] - 1] -= f;
    }
    for (R_xlen_t s = 0; s < n; ++s) {
        const double e = std::exp(X[s]);
        gc[s] = (0 - 0 * e) + 1;
        if (ch.first[s]) gc[s] = gc[s] + ((B.a - 1) - e);
    }
    // g[from] + gx for all transitions, then g[to] + gy.
    for (R_xlen_t t = 0; t < ch.T; ++t) {
        const int f = ch.from[t] - 1;
        const double p = ch.pg[t], ex = std::exp(X[f]), ey = std::exp(X[f + 1]);
        const double m = B.mean_approx(p * (1 + p) * ex * ey);
        gc[f] = gc[f] + (-p * ex + m);
    }
    for (R_xlen_t t = 0; t < ch.T; ++t) {
        const int f = ch.from[t] - 1;
        const double p = ch.pg[t], ex = std::exp(X[f]), ey = std::exp(X[f + 1]);
        const double m = B.mean_approx(p * (1 + p) * ex * ey);
        gc[f + 1] = gc[f + 1] + (-(1 + p) * ey + (B.a - 1) + m);
    }
    for (R_xlen_t s = 0; s < n; ++s) g[s] = g[s] + gc[s];
}

}  // namespace

// One leapfrog path of collapsed_hmc() for the gamma chain (`chain`:
// list(shape, pg, from, first)) against the pairs' likelihood, from X with
// momentum p, step e and `steps` steps under the factor (l, m) of the
// metric (`cont`, `has_next`: its layout, as tri_solve() takes it):
// c(h0, h1, ok, x) with h the energies (log posterior minus kinetic), ok 0
// where a gradient was not finite (the path stopped there).
extern "C" SEXP _TolvaneCore_gamma_leapfrog(SEXP X, SEXP p, SEXP e, SEXP steps, SEXP l, SEXP m,
                                            SEXP cont, SEXP has_next, SEXP chain, SEXP pairs,
                                            SEXP c, SEXP eta) {
    need_double(X, "X");
    const R_xlen_t n = XLENGTH(X);
    if (n > INT_MAX - 1) Rf_error("Too many strengths.");
    need_double(p, "p");
    need_length(p, n, "p");
    need_scalar(e, "e");
    const int S = scalar_int(steps, 0, INT_MAX, "steps");
    need_double(l, "l");
    need_length(l, n, "l");
    need_double(m, "m");
    need_length(m, n, "m");
    if (TYPEOF(cont) != LGLSXP) Rf_error("`cont` must be a logical vector.");
    need_length(cont, n, "cont");
    if (TYPEOF(has_next) != LGLSXP) Rf_error("`has_next` must be a logical vector.");
    need_length(has_next, n, "has_next");
    const int *co = LOGICAL(cont), *hn = LOGICAL(has_next);
    for (R_xlen_t s = 0; s < n; ++s) {
        if (co[s] == NA_LOGICAL || hn[s] == NA_LOGICAL)
            Rf_error("`cont` and `has_next` must not hold NA.");
        if (s == 0 && co[s]) Rf_error("`cont` must be FALSE at the first strength.");
        if (hn[s] && (s + 1 >= n || !co[s + 1]))
            Rf_error("`has_next` must lead to a strength of the same item: entry %.0f does not.",
                     (double)(s + 1));
    }
    if (TYPEOF(chain) != VECSXP || XLENGTH(chain) != 4)
        Rf_error("`chain` must be a list of 4: shape, pg, from, first.");
    const double a = check_shape(VECTOR_ELT(chain, 0));
    SEXP pg = VECTOR_ELT(chain, 1), from = VECTOR_ELT(chain, 2), first = VECTOR_ELT(chain, 3);
    need_double(pg, "chain$pg");
    Steps ch;
    ch.T = XLENGTH(pg);
    need_length(from, ch.T, "chain$from");
    need_index(from, (int)n - 1, "chain$from");
    if (TYPEOF(first) != LGLSXP) Rf_error("`chain$first` must be a logical vector.");
    need_length(first, n, "chain$first");
    ch.pg = REAL(pg);
    ch.from = INTEGER(from);
    ch.first = LOGICAL(first);
    const Records q = read_records(pairs, n);
    need_scalar(c, "c");
    need_scalar(eta, "eta");
    const double cc = REAL(c)[0], et = REAL(eta)[0], ee = REAL(e)[0];
    const double *ll = REAL(l), *mm = REAL(m);
    const Bessel B(a);

    SEXP out = PROTECT(Rf_allocVector(REALSXP, n + 3));
    double* x = REAL(out) + 3;
    const size_t bytes = (size_t)(n > 0 ? n : 1);
    double* pp = (double*)R_alloc(bytes, sizeof(double));
    double* g = (double*)R_alloc(bytes, sizeof(double));
    double* w1 = (double*)R_alloc(bytes, sizeof(double));
    double* w2 = (double*)R_alloc(bytes, sizeof(double));
    for (R_xlen_t s = 0; s < n; ++s) {
        x[s] = REAL(X)[s];
        pp[s] = REAL(p)[s];
    }
    grad_post(x, cc, et, q, B, ch, n, g, w1);
    const double h0 =
        log_post(x, cc, et, q, B, ch, co, n, w1) - kinetic(ll, mm, co, hn, pp, n, w1, w2);
    const double half = 0.5 * ee;
    bool ok = true;
    for (int k = 0; k < S && ok; ++k) {
        for (R_xlen_t s = 0; s < n; ++s) pp[s] = pp[s] + half * g[s];
        forward(ll, mm, co, pp, w1, n);
        backward(ll, mm, hn, w1, w2, n);
        for (R_xlen_t s = 0; s < n; ++s) x[s] = x[s] + ee * w2[s];
        grad_post(x, cc, et, q, B, ch, n, g, w1);
        for (R_xlen_t s = 0; s < n; ++s)
            if (!std::isfinite(g[s])) ok = false;
        if (!ok) break;
        for (R_xlen_t s = 0; s < n; ++s) pp[s] = pp[s] + half * g[s];
    }
    double* r = REAL(out);
    r[0] = h0;
    r[1] = ok ? log_post(x, cc, et, q, B, ch, co, n, w1) - kinetic(ll, mm, co, hn, pp, n, w1, w2)
              : R_NegInf;
    r[2] = ok;
    UNPROTECT(1);
    return out;
}
