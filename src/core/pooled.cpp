// The pooled prior's draw in compiled code, step for step as
// R/prior_pooled.R's pooled_prior() with gamma_parents(): the same variates
// in the same order (slice_step() of R/slice.R included), sums as R sums
// (long double for sum() and .colSums(), double in item order for the
// matrix-vector product).
#include "pooled.h"
#include "common.h"
#include <R_ext/Random.h>
#include <Rmath.h>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace tolvane_core {

namespace {

// pooled_kappa_target() at rate 1.
double kappa_target(double u, const Pooled& p) {
    // Log density, up to a constant, of u = log(kappa) with the parents nu integrated out. It
    // reads p.L and p.T, the per-item sums of log strengths and of strengths, so pooled_update()
    // must fill both first.
    const double kappa = std::exp(u);
    // exp(u) can overflow to Inf or underflow to 0 for a far proposal; minus infinity gives such a
    // point zero density.
    if (!R_FINITE(kappa) || kappa <= 0) return R_NegInf;
    const double K = p.K, S = (double)p.S, a = p.a;
    long double sl = 0, sr = 0;
    for (R_xlen_t i = 0; i < p.S; ++i) sl += p.L[i];
    for (R_xlen_t i = 0; i < p.S; ++i) sr += std::log1p(kappa * p.T[i] / 1.0);
    // k1 * u rather than (k1 - 1) * u, because the step from kappa to log(kappa) adds one u.
    return p.k1 * u - p.k2 * kappa +
           S * (K * kappa * u - K * Rf_lgammafn(kappa) + Rf_lgammafn(a + K * kappa)) +
           (kappa - 1) * (double)sl - (a + K * kappa) * (double)sr - K * kappa * 0.0;
}

// shape_log_prior() of R/prior_covariates.R.
double shape_log_prior(double u, double scale, double low) {
    const double a = std::exp(u);
    if (!R_FINITE(a) || a < low) return R_NegInf;
    // The variance of the log of a gamma variate with shape a; the prior is a half-normal on its
    // square root.
    const double s2 = Rf_trigamma(a);
    // Negated so that a NaN is refused too. With trigamma near 1/a for large a and 1/a^2 for small
    // a, this keeps a between about 0.05 and 1e6.
    if (!(s2 >= 1e-6 && s2 <= 400)) return R_NegInf;
    // The terms after the first are the log Jacobian from sqrt(s2) to u = log(a), less the
    // constant log 2.
    return -0.5 * s2 / (scale * scale) + std::log(-Rf_psigamma(a, 2.0)) - 0.5 * std::log(s2) + u;
}

// pooled_ridge_target() (pooled_shape_target() at t = 0).
double ridge_target(double t, double u, const Pooled& p) {
    // Moves along a ridge: a grows by exp(t) while the strengths, and so p.T, shrink by exp(-t).
    // The K * kappa * t term joins the strengths' density and the Jacobian of that scaling.
    const double a = std::exp(u + t);
    const double K = p.K, kappa = p.kappa;
    const double e = std::exp(-t);
    long double s = 0;
    for (R_xlen_t i = 0; i < p.S; ++i) s += std::log1p(kappa * p.T[i] * e);
    return (double)p.S * (Rf_lgammafn(a + K * kappa) - Rf_lgammafn(a) - K * kappa * t) -
           (a + K * kappa) * (double)s + shape_log_prior(u + t, p.scale, p.low);
}

}  // namespace

Pooled check_pooled(SEXP pooled, int K, R_xlen_t S, bool rescale) {
    if (TYPEOF(pooled) != VECSXP || XLENGTH(pooled) != 6)
        Rf_error("`pooled` must be a list of 6.");
    SEXP kappa = VECTOR_ELT(pooled, 0), nu = VECTOR_ELT(pooled, 1), a = VECTOR_ELT(pooled, 2),
         prior = VECTOR_ELT(pooled, 3), scale = VECTOR_ELT(pooled, 4),
         low = VECTOR_ELT(pooled, 5);
    need_double(kappa, "pooled$kappa");
    need_length(kappa, 1, "pooled$kappa");
    need_double(nu, "pooled$nu");
    need_length(nu, S, "pooled$nu");
    need_double(a, "pooled$a");
    need_length(a, 1, "pooled$a");
    need_double(prior, "pooled$kappa_prior");
    need_length(prior, 2, "pooled$kappa_prior");
    Pooled p;
    // A NULL scale keeps a fixed at the given value.
    p.learn = scale != R_NilValue;
    if (p.learn) {
        need_double(scale, "pooled$scale");
        need_length(scale, 1, "pooled$scale");
        p.scale = REAL(scale)[0];
    }
    need_double(low, "pooled$low");
    need_length(low, 1, "pooled$low");
    p.K = K;
    p.S = S;
    p.kappa = REAL(kappa)[0];
    p.a = REAL(a)[0];
    p.k1 = REAL(prior)[0];
    p.k2 = REAL(prior)[1];
    p.low = REAL(low)[0];
    p.rescale = rescale;
    // Still the caller's vector: alloc_pooled() must replace it with a copy before any draw writes
    // to nu.
    p.nu = REAL(nu);
    return p;
}

void alloc_pooled(Pooled& p) {
    const R_xlen_t S = p.S > 0 ? p.S : 1, n = (R_xlen_t)p.K * S;
    double* nu = (double*)R_alloc(S, sizeof(double));
    std::memcpy(nu, p.nu, (size_t)p.S * sizeof(double));
    p.nu = nu;
    p.L = (double*)R_alloc(S, sizeof(double));
    p.T = (double*)R_alloc(S, sizeof(double));
    p.tot = (double*)R_alloc(p.K, sizeof(double));
    p.m = (double*)R_alloc(n, sizeof(double));
    p.ex = (double*)R_alloc(n, sizeof(double));
    p.won = (double*)R_alloc(n, sizeof(double));
}

void pooled_draw(Pooled& p, double* m, const double* won, const double* ex) {
    const int K = p.K;
    const R_xlen_t S = p.S, n = (R_xlen_t)K * S;
    double* nu = p.nu;
    // draw(): the strengths at rates kappa nu_i, floored.
    for (R_xlen_t t = 0; t < n; ++t)
        m[t] = Rf_rgamma(p.kappa + won[t], 1 / (p.kappa * nu[t / K] + ex[t]));
    // A gamma draw of small shape can underflow to 0, whose log in pooled_update() would be minus
    // infinity.
    for (R_xlen_t t = 0; t < n; ++t) m[t] = floor_positive(m[t]);
    pooled_update(p, m);
}

// Order matters: kappa and a are drawn with nu integrated out, so nu must be redrawn after them,
// before anything reads it.
void pooled_update(Pooled& p, double* m) {
    const int K = p.K;
    const R_xlen_t S = p.S, n = (R_xlen_t)K * S;
    double* nu = p.nu;
    // kappa with nu summed out.
    for (R_xlen_t i = 0; i < S; ++i) {
        long double l = 0, s = 0;
        // m is K x S by column: with K = 3, entry 7 is group 1 of item 2, counting from 0.
        for (int g = 0; g < K; ++g) l += std::log(m[g + i * K]);
        for (int g = 0; g < K; ++g) s += m[g + i * K];
        p.L[i] = (double)l;
        p.T[i] = (double)s;
    }
    const double u = slice_step(std::log(p.kappa), [&](double v) { return kappa_target(v, p); }, 1.0);
    p.kappa = std::exp(u);
    const double kappa = p.kappa, Kd = K;
    if (p.learn) {
        // gamma_parents()$shape: a, then the ridge of a and the level.
        p.a = std::exp(slice_step(std::log(p.a), [&](double v) { return ridge_target(0, v, p); }, 1.0));
        const double ua = std::log(p.a);
        const double t = slice_step(0.0, [&](double v) { return ridge_target(v, ua, p); }, 1.0);
        p.a = std::exp(ua + t);
        const double e = std::exp(-t);
        // With t = log(2), a doubles while m and p.T halve. p.L goes stale here, but only kappa's
        // target reads it and the next update refills it.
        for (R_xlen_t q = 0; q < n; ++q) m[q] = floor_positive(m[q] * e);
        for (R_xlen_t i = 0; i < S; ++i) p.T[i] = p.T[i] * e;
    }
    // Rf_rgamma() takes a scale, hence the inverse of the rate 1 + kappa * T.
    for (R_xlen_t i = 0; i < S; ++i)
        nu[i] = floor_positive(Rf_rgamma(p.a + Kd * kappa, 1 / (1 + kappa * p.T[i])));
    if (p.rescale) {
        // Each group's total at rates kappa nu (lambda %*% (kappa nu)).
        for (int g = 0; g < K; ++g) p.tot[g] = 0;
        for (R_xlen_t i = 0; i < S; ++i) {
            const double r = kappa * nu[i];
            for (int g = 0; g < K; ++g) p.tot[g] = p.tot[g] + r * m[g + i * K];
        }
        // tot turns from a weighted total into a factor: a total of 4 and a draw of 6 multiply
        // that group's strengths by 1.5.
        for (int g = 0; g < K; ++g) p.tot[g] = Rf_rgamma((double)S * kappa, 1.0) / p.tot[g];
        for (R_xlen_t q = 0; q < n; ++q) m[q] = m[q] * p.tot[q % K];
        // gamma_parents()$scale: strengths and parents scaled together.
        long double sn = 0;
        for (R_xlen_t i = 0; i < S; ++i) sn += nu[i];
        // Dividing m and multiplying nu by the same c leaves each product nu * m unchanged, apart
        // from flooring.
        const double c = Rf_rgamma((double)S * p.a, 1 / (double)sn);
        for (R_xlen_t q = 0; q < n; ++q) m[q] = m[q] / c;
        for (R_xlen_t i = 0; i < S; ++i) nu[i] = floor_positive(nu[i] * c);
    }
    // The scalings above can underflow as well, and the next update takes logs of m again.
    for (R_xlen_t q = 0; q < n; ++q) m[q] = floor_positive(m[q]);
}

SEXP pooled_state(const Pooled& p) {
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(res, 0, Rf_ScalarReal(p.kappa));
    SEXP nu = Rf_allocVector(REALSXP, p.S);
    // Stored in the protected list at once, so later allocations cannot collect it. The values are
    // copied because p.nu is R_alloc space, released when the .Call ends.
    SET_VECTOR_ELT(res, 1, nu);
    std::memcpy(REAL(nu), p.nu, (size_t)p.S * sizeof(double));
    SET_VECTOR_ELT(res, 2, Rf_ScalarReal(p.a));
    SEXP nm = Rf_allocVector(STRSXP, 3);
    Rf_setAttrib(res, R_NamesSymbol, nm);
    SET_STRING_ELT(nm, 0, Rf_mkChar("kappa"));
    SET_STRING_ELT(nm, 1, Rf_mkChar("nu"));
    SET_STRING_ELT(nm, 2, Rf_mkChar("a"));
    UNPROTECT(1);
    return res;
}

}  // namespace tolvane_core
