// The log-normal chain's joint Hamiltonian move of log phi with the
// trajectories' non-centred innovations (R/prior_dynamic.R), against the
// pairs' likelihood: with rho = phi / (1 + phi) and each transition over k
// steps r = rho^k, the log-strengths are X = m + s eps at a chain's start
// and X' = m + r (X - m) + s sqrt(1 - r^2) eps' along it, the innovations
// standard normal. In these coordinates a weakly informed trajectory
// follows phi at once, where the centred moves see phi pinned by its
// roughness. No random draws here: momentum, step and path length come
// from R.
// The walk's move is the same path with u = log sigma: a chain's start is
// its own log-strength X (under the log-gamma start of the chain), and a
// step over k periods is X' = X + sigma sqrt(k) eps'.
#include "checks.h"
#include <cmath>

using namespace tolvane_core;

extern "C" double Rf_plogis(double, double, double, int, int);

namespace {

struct Joint {
    R_xlen_t n, T, P;
    const int *from, *first, *i, *j;
    const double *gap, *A, *B, *h;
    double m, s, c, eta, pa, pb, lo, hi;
    bool walk;  // pa the starts' shape, pb sigma's prior scale
};

inline double log_sigmoid(double z) {
    const double a = std::fabs(z);
    return 0.5 * (z - a) - std::log1p(std::exp(-a));
}
inline double sigmoid(double z) { return 1 / (1 + std::exp(-z)); }

// Each transition's r and sd at u (computed once per run of equal gaps),
// and their derivatives in u.
void steps_at(const Joint& J, double u, double* r, double* sd, double* dr, double* dsd) {
    if (J.walk) {
        const double sg = std::exp(u);
        for (R_xlen_t t = 0; t < J.T; ++t) {
            r[t] = 1;
            dr[t] = 0;
            sd[t] = dsd[t] = sg * std::sqrt(J.gap[t]);
        }
        return;
    }
    const double lr = Rf_plogis(u, 0, 1, 1, 1);
    const double om = std::exp(Rf_plogis(-u, 0, 1, 1, 1));  // 1 - rho
    for (R_xlen_t t = 0; t < J.T; ++t) {
        if (t > 0 && J.gap[t] == J.gap[t - 1]) {
            r[t] = r[t - 1];
            sd[t] = sd[t - 1];
            dr[t] = dr[t - 1];
            dsd[t] = dsd[t - 1];
            continue;
        }
        const double k = J.gap[t];
        r[t] = std::exp(k * lr);
        const double one = -std::expm1(2 * k * lr);
        sd[t] = J.s * std::sqrt(one);
        dr[t] = k * r[t] * om;
        dsd[t] = -J.s * r[t] / std::sqrt(one) * dr[t];
    }
}

struct Work {
    double *r, *sd, *dr, *dsd, *a;
};

// X from (eps, u); with `lp` the log posterior in (eps, u) into *lp, with
// `g` its gradient (n + 1: eps, then u). False where u is out of range.
bool joint_eval(const Joint& J, const double* q, double* X, double* lp, double* g,
                const Work& w) {
    const double u = q[J.n];
    if (!(u >= J.lo && u <= J.hi)) return false;
    const double* eps = q;
    steps_at(J, u, w.r, w.sd, w.dr, w.dsd);
    for (R_xlen_t s = 0; s < J.n; ++s)
        X[s] = !J.first[s] ? 0.0 : J.walk ? eps[s] : J.m + J.s * eps[s];
    for (R_xlen_t t = 0; t < J.T; ++t) {
        const int f = J.from[t] - 1;
        X[f + 1] = J.walk ? X[f] + w.sd[t] * eps[f + 1]
                          : J.m + w.r[t] * (X[f] - J.m) + w.sd[t] * eps[f + 1];
    }
    long double ll = 0;
    if (g)
        for (R_xlen_t s = 0; s < J.n; ++s) w.a[s] = 0;
    for (R_xlen_t k = 0; k < J.P; ++k) {
        const double d = X[J.i[k] - 1] - X[J.j[k] - 1] + J.eta * J.h[k];
        // z1 = d - c, z2 = -d - c: log sigmoid(z) and sigmoid(-z) from one
        // exponential each.
        const double z1 = d - J.c, z2 = -d - J.c;
        const double a1 = std::fabs(z1), a2 = std::fabs(z2);
        // A record of one game has A or B 0: its other side's terms are 0
        // (or -0) without their exp() and log1p(), the same sums where z1
        // and z2 are finite.
        const bool finite = std::isfinite(z1) && std::isfinite(z2);
        const bool need1 = !(finite && J.A[k] == 0), need2 = !(finite && J.B[k] == 0);
        const double e1 = need1 ? std::exp(-a1) : 0.0, e2 = need2 ? std::exp(-a2) : 0.0;
        if (lp) ll += (need1 ? J.A[k] * (0.5 * (z1 - a1) - std::log1p(e1)) : 0.0) +
                      (need2 ? J.B[k] * (0.5 * (z2 - a2) - std::log1p(e2)) : 0.0);
        if (g) {
            const double s1 = !need1 ? 0.0 : z1 > 0 ? e1 / (1 + e1) : 1 / (1 + e1);  // sigmoid(-z1)
            const double s2 = !need2 ? 0.0 : z2 > 0 ? e2 / (1 + e2) : 1 / (1 + e2);
            const double f = J.A[k] * s1 - J.B[k] * s2;
            w.a[J.i[k] - 1] += f;
            w.a[J.j[k] - 1] -= f;
        }
    }
    if (lp) {
        long double pr = 0;
        if (J.walk) {
            // Standard normal steps; starts a X - exp(X); log sigma's
            // half-normal prior with its Jacobian.
            for (R_xlen_t s = 0; s < J.n; ++s)
                pr += J.first[s] ? -(J.pa * X[s] - std::exp(X[s])) : 0.5 * eps[s] * eps[s];
            *lp = (double)ll - (double)pr + u - std::exp(2 * u) / (2 * J.pb * J.pb);
        } else {
            const double rho = Rf_plogis(u, 0, 1, 1, 0), om = Rf_plogis(-u, 0, 1, 1, 0);
            for (R_xlen_t s = 0; s < J.n; ++s) pr += eps[s] * eps[s];
            *lp = (double)ll - 0.5 * (double)pr + J.pa * std::log(rho) + J.pb * std::log(om);
            if (!std::isfinite(*lp))
                *lp = (double)ll - 0.5 * (double)pr + J.pa * Rf_plogis(u, 0, 1, 1, 1) +
                      J.pb * Rf_plogis(-u, 0, 1, 1, 1);
        }
    }
    if (!g) return true;
    double gu = J.walk ? 1 - std::exp(2 * u) / (J.pb * J.pb)
                       : J.pa * Rf_plogis(-u, 0, 1, 1, 0) - J.pb * Rf_plogis(u, 0, 1, 1, 0);
    // Back along the chains: each step's adjoint is final before it flows
    // into the step's start.
    for (R_xlen_t t = J.T - 1; t >= 0; --t) {
        const int f = J.from[t] - 1;
        g[f + 1] = w.sd[t] * w.a[f + 1] - eps[f + 1];
        gu += w.a[f + 1] * (w.dr[t] * (X[f] - J.m) + w.dsd[t] * eps[f + 1]);
        w.a[f] += w.r[t] * w.a[f + 1];
    }
    for (R_xlen_t s = 0; s < J.n; ++s)
        if (J.first[s])
            g[s] = J.walk ? w.a[s] + J.pa - std::exp(X[s]) : J.s * w.a[s] - eps[s];
    g[J.n] = gu;
    return true;
}

}  // namespace

namespace {

SEXP joint_path(SEXP q0, SEXP p0, SEXP e, SEXP steps, SEXP from, SEXP gap, SEXP first,
                SEXP par, SEXP pairs, SEXP ce, bool walk) {
    need_double(q0, "q");
    const R_xlen_t n = XLENGTH(q0) - 1;
    if (n < 0 || n > INT_MAX - 1)
        Rf_error(walk ? "`q` must hold the starts, the innovations and log sigma."
                      : "`q` must hold the innovations and log phi.");
    need_double(p0, "p");
    need_length(p0, n + 1, "p");
    need_double(e, "e");
    need_length(e, 1, "e");
    const int S = scalar_int(steps, 0, INT_MAX, "steps");
    need_double(gap, "gap");
    const R_xlen_t T = XLENGTH(gap);
    need_integer(from, "from");
    need_length(from, T, "from");
    if (T > 0) {
        if (n < 2) Rf_error("`from` must be empty with fewer than 2 strengths.");
        need_range(from, 1, (int)n - 1, "from");
    }
    const int* fr = INTEGER(from);
    for (R_xlen_t t = 1; t < T; ++t)
        if (fr[t] <= fr[t - 1]) Rf_error("`from` must be increasing.");
    if (TYPEOF(first) != LGLSXP) Rf_error("`first` must be a logical vector.");
    need_length(first, n, "first");
    need_double(par, "par");
    need_length(par, walk ? 4 : 6, "par");
    need_double(ce, "ce");
    need_length(ce, 2, "ce");
    if (TYPEOF(pairs) != VECSXP || XLENGTH(pairs) != 5)
        Rf_error("`pairs` must be a list of 5: i, j, A, B, home.");
    SEXP pi = VECTOR_ELT(pairs, 0), pj = VECTOR_ELT(pairs, 1);
    need_integer(pi, "pairs$i");
    const R_xlen_t P = XLENGTH(pi);
    need_integer(pj, "pairs$j");
    need_length(pj, P, "pairs$j");
    if (P > 0) {
        need_range(pi, 1, (int)n, "pairs$i");
        need_range(pj, 1, (int)n, "pairs$j");
    }
    const char* nm[3] = {"pairs$A", "pairs$B", "pairs$home"};
    for (int k = 0; k < 3; ++k) {
        need_double(VECTOR_ELT(pairs, 2 + k), nm[k]);
        need_length(VECTOR_ELT(pairs, 2 + k), P, nm[k]);
    }
    Joint J;
    J.n = n;
    J.T = T;
    J.P = P;
    J.from = fr;
    J.first = LOGICAL(first);
    J.i = INTEGER(pi);
    J.j = INTEGER(pj);
    J.gap = REAL(gap);
    J.A = REAL(VECTOR_ELT(pairs, 2));
    J.B = REAL(VECTOR_ELT(pairs, 3));
    J.h = REAL(VECTOR_ELT(pairs, 4));
    // m, s, rho's prior shapes, log phi's range; the walk's: the starts'
    // shape, sigma's prior scale, log sigma's range.
    const double* pp = REAL(par);
    J.walk = walk;
    J.m = walk ? 0 : pp[0];
    J.s = walk ? 1 : pp[1];
    J.pa = walk ? pp[0] : pp[2];
    J.pb = walk ? pp[1] : pp[3];
    J.lo = walk ? pp[2] : pp[4];
    J.hi = walk ? pp[3] : pp[5];
    if (walk && !(J.pb > 0)) Rf_error("`par` must hold a positive prior scale.");
    if (walk)
        for (R_xlen_t t = 0; t < T; ++t)
            if (!(REAL(gap)[t] >= 0)) Rf_error("`gap` must not be negative.");
    J.c = REAL(ce)[0];
    J.eta = REAL(ce)[1];

    SEXP out = PROTECT(Rf_allocVector(REALSXP, 2 + (n + 1) + n));
    double* r = REAL(out);
    double* q = r + 2;
    double* X = q + n + 1;
    const size_t b1 = (size_t)(n + 1), b0 = (size_t)(n > 0 ? n : 1);
    double* p = (double*)R_alloc(b1, sizeof(double));
    double* g = (double*)R_alloc(b1, sizeof(double));
    const size_t bt = (size_t)(T > 0 ? T : 1);
    Work w;
    w.a = (double*)R_alloc(b0, sizeof(double));
    w.r = (double*)R_alloc(bt, sizeof(double));
    w.sd = (double*)R_alloc(bt, sizeof(double));
    w.dr = (double*)R_alloc(bt, sizeof(double));
    w.dsd = (double*)R_alloc(bt, sizeof(double));
    for (R_xlen_t k = 0; k <= n; ++k) {
        q[k] = REAL(q0)[k];
        p[k] = REAL(p0)[k];
    }
    auto kinetic = [&]() {
        long double s = 0;
        for (R_xlen_t k = 0; k <= n; ++k) s += p[k] * p[k];
        return 0.5 * (double)s;
    };
    const double ee = REAL(e)[0];
    double lp = R_NegInf;
    bool ok = joint_eval(J, q, X, &lp, g, w) && std::isfinite(lp);
    r[0] = ok ? lp - kinetic() : R_NegInf;
    for (int st = 0; st < S && ok; ++st) {
        for (R_xlen_t k = 0; k <= n; ++k) p[k] += 0.5 * ee * g[k];
        for (R_xlen_t k = 0; k <= n; ++k) q[k] += ee * p[k];
        // The log posterior at the path's end only.
        if (!joint_eval(J, q, X, st + 1 == S ? &lp : nullptr, g, w)) {
            ok = false;
            break;
        }
        for (R_xlen_t k = 0; k <= n; ++k) {
            if (!std::isfinite(g[k])) ok = false;
            p[k] += 0.5 * ee * g[k];
        }
    }
    ok = ok && std::isfinite(lp);
    r[1] = ok ? lp - kinetic() : R_NegInf;
    UNPROTECT(1);
    return out;
}

}  // namespace

// A leapfrog path of `steps` steps of size e from q = (eps, u) with
// momentum p (unit metric): c(h0, h1, q', X'), h the log posterior minus
// the kinetic energy (h1 -Inf where the path left the range of u or a
// gradient was not finite).
extern "C" SEXP _TolvaneCore_dynamic_joint(SEXP q0, SEXP p0, SEXP e, SEXP steps, SEXP from,
                                           SEXP gap, SEXP first, SEXP par, SEXP pairs,
                                           SEXP ce) {
    return joint_path(q0, p0, e, steps, from, gap, first, par, pairs, ce, false);
}

// The walk's: q = (starts' log-strengths and steps' innovations, log
// sigma), par c(shape, sigma's prior scale, log sigma's range).
extern "C" SEXP _TolvaneCore_walk_joint(SEXP q0, SEXP p0, SEXP e, SEXP steps, SEXP from,
                                        SEXP gap, SEXP first, SEXP par, SEXP pairs, SEXP ce) {
    return joint_path(q0, p0, e, steps, from, gap, first, par, pairs, ce, true);
}
