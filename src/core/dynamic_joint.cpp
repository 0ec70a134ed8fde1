// The log-normal chain's joint Hamiltonian move of log phi with the
// trajectories' non-centred innovations (R/prior_dynamic.R), against the
// pairs' likelihood: with rho = phi / (1 + phi) and each transition over k
// steps r = rho^k, the log-strengths are X = m + s eps at a chain's start
// and X' = m + r (X - m) + s sqrt(1 - r^2) eps' along it, the innovations
// standard normal. In these coordinates a weakly informed trajectory
// follows phi at once, where the centred moves see phi pinned by its
// roughness. No random draws here: momentum, step and path length come
// from R.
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
};

inline double log_sigmoid(double z) {
    const double a = std::fabs(z);
    return 0.5 * (z - a) - std::log1p(std::exp(-a));
}
inline double sigmoid(double z) { return 1 / (1 + std::exp(-z)); }

// X from (eps, u) into X; the log posterior in (eps, u), and with `g` its
// gradient (n + 1: eps, then u). `a` is scratch of n.
double joint_eval(const Joint& J, const double* q, double* X, double* g, double* a) {
    const double u = q[J.n];
    if (!(u >= J.lo && u <= J.hi)) return R_NegInf;
    const double* eps = q;
    const double lr = Rf_plogis(u, 0, 1, 1, 1), l1r = Rf_plogis(-u, 0, 1, 1, 1);
    const double om = std::exp(l1r);  // 1 - rho
    for (R_xlen_t s = 0; s < J.n; ++s) X[s] = J.first[s] ? J.m + J.s * eps[s] : 0.0;
    for (R_xlen_t t = 0; t < J.T; ++t) {
        const int f = J.from[t] - 1;
        const double r = std::exp(J.gap[t] * lr);
        const double sd = J.s * std::sqrt(-std::expm1(2 * J.gap[t] * lr));
        X[f + 1] = J.m + r * (X[f] - J.m) + sd * eps[f + 1];
    }
    long double ll = 0, pr = 0;
    for (R_xlen_t k = 0; k < J.P; ++k) {
        const double d = X[J.i[k] - 1] - X[J.j[k] - 1] + J.eta * J.h[k];
        ll += J.A[k] * log_sigmoid(d - J.c) + J.B[k] * log_sigmoid(-d - J.c);
    }
    for (R_xlen_t s = 0; s < J.n; ++s) pr += eps[s] * eps[s];
    const double lp = (double)ll - 0.5 * (double)pr + J.pa * lr + J.pb * l1r;
    if (!g) return lp;
    for (R_xlen_t s = 0; s < J.n; ++s) a[s] = 0;
    for (R_xlen_t k = 0; k < J.P; ++k) {
        const double d = X[J.i[k] - 1] - X[J.j[k] - 1] + J.eta * J.h[k];
        const double f = J.A[k] * sigmoid(J.c - d) - J.B[k] * sigmoid(J.c + d);
        a[J.i[k] - 1] += f;
        a[J.j[k] - 1] -= f;
    }
    double gu = J.pa * om - J.pb * (1 - om);
    // Back along the chains: each step's adjoint is final before it flows
    // into the step's start.
    for (R_xlen_t t = J.T - 1; t >= 0; --t) {
        const int f = J.from[t] - 1;
        const double k = J.gap[t];
        const double r = std::exp(k * lr);
        const double one = -std::expm1(2 * k * lr);
        const double sd = J.s * std::sqrt(one);
        const double dr = k * r * om;
        const double dsd = -J.s * r / std::sqrt(one) * dr;
        g[f + 1] = sd * a[f + 1] - eps[f + 1];
        gu += a[f + 1] * (dr * (X[f] - J.m) + dsd * eps[f + 1]);
        a[f] += r * a[f + 1];
    }
    for (R_xlen_t s = 0; s < J.n; ++s)
        if (J.first[s]) g[s] = J.s * a[s] - eps[s];
    g[J.n] = gu;
    return lp;
}

}  // namespace

// A leapfrog path of `steps` steps of size e from q = (eps, u) with
// momentum p (unit metric): c(h0, h1, q', X'), h the log posterior minus
// the kinetic energy (h1 -Inf where the path left the range of u or a
// gradient was not finite).
extern "C" SEXP _TolvaneCore_dynamic_joint(SEXP q0, SEXP p0, SEXP e, SEXP steps, SEXP from,
                                           SEXP gap, SEXP first, SEXP par, SEXP pairs,
                                           SEXP ce) {
    need_double(q0, "q");
    const R_xlen_t n = XLENGTH(q0) - 1;
    if (n < 0 || n > INT_MAX - 1) Rf_error("`q` must hold the innovations and log phi.");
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
    need_length(par, 6, "par");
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
    const double* pp = REAL(par);  // m, s, prior shapes, log phi's range
    J.m = pp[0];
    J.s = pp[1];
    J.pa = pp[2];
    J.pb = pp[3];
    J.lo = pp[4];
    J.hi = pp[5];
    J.c = REAL(ce)[0];
    J.eta = REAL(ce)[1];

    SEXP out = PROTECT(Rf_allocVector(REALSXP, 2 + (n + 1) + n));
    double* r = REAL(out);
    double* q = r + 2;
    double* X = q + n + 1;
    const size_t b1 = (size_t)(n + 1), b0 = (size_t)(n > 0 ? n : 1);
    double* p = (double*)R_alloc(b1, sizeof(double));
    double* g = (double*)R_alloc(b1, sizeof(double));
    double* a = (double*)R_alloc(b0, sizeof(double));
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
    double lp = joint_eval(J, q, X, g, a);
    r[0] = lp - kinetic();
    bool ok = std::isfinite(lp);
    for (int st = 0; st < S && ok; ++st) {
        for (R_xlen_t k = 0; k <= n; ++k) p[k] += 0.5 * ee * g[k];
        for (R_xlen_t k = 0; k <= n; ++k) q[k] += ee * p[k];
        lp = joint_eval(J, q, X, g, a);
        if (!std::isfinite(lp)) {
            ok = false;
            break;
        }
        for (R_xlen_t k = 0; k <= n; ++k) {
            if (!std::isfinite(g[k])) ok = false;
            p[k] += 0.5 * ee * g[k];
        }
    }
    r[1] = ok ? lp - kinetic() : R_NegInf;
    UNPROTECT(1);
    return out;
}
