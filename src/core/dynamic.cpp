// The chain over periods' hot paths (R/prior_dynamic.R): the tridiagonal
// metric's Cholesky factor and solves, item by item, and the leapfrog path
// of the collapsed Hamiltonian move against the pairs' likelihood with the
// walk's or the log-normal chain's density. Each value is computed as the
// R code it replaces computes it (same operations in the same order, sums
// in long double where R's sum() runs them so, rowsum()'s in double), so
// that seeded draws are unchanged; only the trajectory move's ratio, which
// meets a uniform draw alone, is summed without the terms that cancel. No
// random draws here: the move draws its momentum, step and path length in R.
#include "checks.h"
#include "common.h"
#include <cmath>

using namespace tolvane_core;

namespace {

// `cont[s]`: strength s is not its item's first (the factor links it to
// s - 1); `has_next[s]`: a transition leaves s (to s + 1).
void check_layout(SEXP cont, SEXP has_next, R_xlen_t n) {
    if (TYPEOF(cont) != LGLSXP) Rf_error("`cont` must be a logical vector.");
    need_length(cont, n, "cont");
    if (TYPEOF(has_next) != LGLSXP) Rf_error("`has_next` must be a logical vector.");
    need_length(has_next, n, "has_next");
    const int* c = LOGICAL(cont);
    const int* h = LOGICAL(has_next);
    for (R_xlen_t s = 0; s < n; ++s) {
        if (c[s] == NA_LOGICAL || h[s] == NA_LOGICAL)
            Rf_error("`cont` and `has_next` must not hold NA.");
        if (s == 0 && c[s]) Rf_error("`cont` must be FALSE at the first strength.");
        if (h[s] && (s + 1 >= n || !c[s + 1]))
            Rf_error("`has_next` must lead to a strength of the same item: entry %.0f does not.",
                     (double)(s + 1));
    }
}

// pmax(a, b, c) of three doubles as R has it (NaN if any is).
inline double pmax3(double a, double b, double c) {
    if (std::isnan(a) || std::isnan(b) || std::isnan(c)) return a + b + c;
    double r = a;
    if (b > r) r = b;
    if (c > r) r = c;
    return r;
}

// The recursions below run along each item's strengths, one division's
// latency after another: items are independent, so the strengths are cut
// at item starts into `ways` runs, stepped through side by side for the
// processor to overlap. Each entry is computed as in one pass, to the bit.
const int ways = 8;
struct Runs {
    int k;
    R_xlen_t lo[ways], hi[ways];
};

Runs item_runs(const int* cont, R_xlen_t n, int k = ways) {
    Runs r;
    r.k = 0;
    R_xlen_t start = 0;
    for (int b = 1; b <= k; ++b) {
        R_xlen_t cut = b == k ? n : n / k * b;
        if (cut < start) cut = start;
        while (cut < n && cont[cut]) ++cut;
        if (cut > start) {
            r.lo[r.k] = start;
            r.hi[r.k] = cut;
            ++r.k;
            start = cut;
        }
    }
    return r;
}

// f(s) for every s, each run in order (or in reverse), the runs side by side.
template <class F>
void along(const Runs& r, bool reverse, F f) {
    R_xlen_t pos[ways], left[ways];
    R_xlen_t most = 0;
    for (int b = 0; b < r.k; ++b) {
        left[b] = r.hi[b] - r.lo[b];
        pos[b] = reverse ? r.hi[b] - 1 : r.lo[b];
        if (left[b] > most) most = left[b];
    }
    for (R_xlen_t t = 0; t < most; ++t)
        for (int b = 0; b < r.k; ++b)
            if (t < left[b]) f(reverse ? pos[b] - t : pos[b] + t);
}

// f(s, run) for every s, each run in order, the runs side by side.
template <class F>
void along_runs(const Runs& r, F f) {
    R_xlen_t left[ways];
    R_xlen_t most = 0;
    for (int b = 0; b < r.k; ++b) {
        left[b] = r.hi[b] - r.lo[b];
        if (left[b] > most) most = left[b];
    }
    for (R_xlen_t t = 0; t < most; ++t)
        for (int b = 0; b < r.k; ++b)
            if (t < left[b]) f(r.lo[b] + t, b);
}

// Forward solve L y = g, then L' u = y (or the latter alone). `cont[s]`
// links s to s - 1 only within an item, `has_next[s]` s to s + 1 likewise
// (check_layout()).
void forward(const double* l, const double* m, const int* cont, const double* g, double* y,
             R_xlen_t n) {
    along(item_runs(cont, n), false, [&](R_xlen_t s) {
        const double prev = cont[s] ? m[s - 1] * y[s - 1] : 0.0;
        y[s] = (g[s] - prev) / l[s];
    });
}
void backward(const double* l, const double* m, const int* cont, const int* has_next,
              const double* y, double* u, R_xlen_t n) {
    along(item_runs(cont, n), true, [&](R_xlen_t s) {
        const double nxt = has_next[s] ? m[s] * u[s + 1] : 0.0;
        u[s] = (y[s] - nxt) / l[s];
    });
}

inline double log_sigmoid(double z) {
    const double a = std::fabs(z);
    return 0.5 * (z - a) - std::log1p(std::exp(-a));
}
inline double sigmoid(double z) { return 1 / (1 + std::exp(-z)); }

// A log_sigmoid(d - c) + B log_sigmoid(-d - c). A record of one game has
// A or B 0, whose term is then 0 (or -0) without its exp() and log1p():
// the same value, and the same sum, wherever d and c are finite.
inline double pair_term(double A, double B, double d, double c) {
    if (std::isfinite(d - c) && std::isfinite(-d - c)) {
        if (A == 0) return 0 * -1.0 + B * log_sigmoid(-d - c);
        if (B == 0) return A * log_sigmoid(d - c) + 0 * -1.0;
    }
    return A * log_sigmoid(d - c) + B * log_sigmoid(-d - c);
}
// A sigmoid(c - d) - B sigmoid(c + d), likewise.
inline double pair_grad(double A, double B, double d, double c) {
    if (std::isfinite(d) && std::isfinite(c)) {
        if (A == 0) return 0.0 - B * sigmoid(c + d);
        if (B == 0) return A * sigmoid(c - d) - 0.0;
    }
    return A * sigmoid(c - d) - B * sigmoid(c + d);
}

// The pairs' records and the chain, as the leapfrog reads them.
struct Pairs {
    R_xlen_t P;
    const int *i, *j;
    const double *A, *B, *h;
};
struct Chain {
    int kind;  // 0: walk, 1: log-normal
    double a, mean, s2;
    R_xlen_t T;
    const double* pg;
    const int* from;
    const int* first;
};

SEXP elt(SEXP list, int k, const char* what) {
    if (TYPEOF(list) != VECSXP) Rf_error("`%s` must be a list.", what);
    if (k >= XLENGTH(list)) Rf_error("`%s` is too short.", what);
    return VECTOR_ELT(list, k);
}

Pairs read_pairs(SEXP pairs, R_xlen_t n) {
    if (TYPEOF(pairs) != VECSXP || XLENGTH(pairs) != 5)
        Rf_error("`pairs` must be a list of 5: i, j, A, B, home.");
    Pairs q;
    SEXP i = elt(pairs, 0, "pairs"), j = elt(pairs, 1, "pairs");
    need_integer(i, "pairs$i");
    q.P = XLENGTH(i);
    need_integer(j, "pairs$j");
    need_length(j, q.P, "pairs$j");
    need_range(i, 1, (int)n, "pairs$i");
    need_range(j, 1, (int)n, "pairs$j");
    const char* nm[3] = {"pairs$A", "pairs$B", "pairs$home"};
    for (int k = 0; k < 3; ++k) {
        SEXP v = elt(pairs, 2 + k, "pairs");
        need_double(v, nm[k]);
        need_length(v, q.P, nm[k]);
    }
    q.i = INTEGER(i);
    q.j = INTEGER(j);
    q.A = REAL(elt(pairs, 2, "pairs"));
    q.B = REAL(elt(pairs, 3, "pairs"));
    q.h = REAL(elt(pairs, 4, "pairs"));
    return q;
}

Chain read_chain(SEXP chain, R_xlen_t n) {
    if (TYPEOF(chain) != VECSXP || XLENGTH(chain) != 7)
        Rf_error("`chain` must be a list of 7: kind, shape, mean, s2, pg, from, first.");
    Chain ch;
    ch.kind = scalar_int(elt(chain, 0, "chain"), 0, 1, "chain$kind");
    const char* nm[3] = {"chain$shape", "chain$mean", "chain$s2"};
    double v[3];
    for (int k = 0; k < 3; ++k) {
        SEXP x = elt(chain, 1 + k, "chain");
        need_double(x, nm[k]);
        need_length(x, 1, nm[k]);
        v[k] = REAL(x)[0];
    }
    ch.a = v[0];
    ch.mean = v[1];
    ch.s2 = v[2];
    SEXP pg = elt(chain, 4, "chain"), from = elt(chain, 5, "chain"), first = elt(chain, 6, "chain");
    need_double(pg, "chain$pg");
    ch.T = XLENGTH(pg);
    need_integer(from, "chain$from");
    need_length(from, ch.T, "chain$from");
    if (n < 2 && ch.T > 0) Rf_error("`chain$from` must be empty with fewer than 2 strengths.");
    if (ch.T > 0) need_range(from, 1, (int)n - 1, "chain$from");
    if (TYPEOF(first) != LGLSXP) Rf_error("`chain$first` must be a logical vector.");
    need_length(first, n, "chain$first");
    ch.pg = REAL(pg);
    ch.from = INTEGER(from);
    ch.first = LOGICAL(first);
    return ch;
}

const double two_pi = 2 * M_PI;

// Whether the transitions are those out of the strengths with a next, in
// order (as the layouts make them): then transition t leaves the t-th such
// strength.
bool in_order(const Chain& ch, const int* hn, R_xlen_t n) {
    R_xlen_t k = 0;
    for (R_xlen_t s = 0; s < n; ++s) k += hn[s] != 0;
    if (k != ch.T) return false;
    for (R_xlen_t t = 0; t < ch.T; ++t) {
        if (!hn[ch.from[t] - 1]) return false;
        if (t > 0 && ch.from[t] <= ch.from[t - 1]) return false;
    }
    return true;
}

// The chain's log density of the log-strengths X with the likelihood's
// wins and exposures (NULL: none), per strength, as trajectory_move()'s
// log_target() has it before its rowsum().
void chain_per(const double* X, const double* wins, const double* expo, const Chain& ch,
               R_xlen_t n, double* per) {
    // Without wins and exposures (0 X - 0 e) + X is X wherever e is finite,
    // and steps given the same pg share their log(2 pi v): the same values
    // with fewer exp() and log().
    const bool plain = !wins && !expo;
    for (R_xlen_t s = 0; s < n; ++s) {
        if (plain && !ch.first[s] && X[s] < 700 && X[s] > -700) {
            per[s] = X[s];
            continue;
        }
        const double e = std::exp(X[s]);
        const double w = wins ? wins[s] : 0.0, x = expo ? expo[s] : 0.0;
        per[s] = (w * X[s] - x * e) + X[s];
        if (ch.first[s]) {
            const double lg = std::log(e);
            if (ch.kind == 0) per[s] = per[s] + ((ch.a - 1) * lg - e);
            else {
                const double r = lg - ch.mean;
                per[s] = per[s] + ((-lg - (r * r) / (2 * ch.s2)) - 0.5 * std::log(ch.s2));
            }
        }
    }
    double last = R_NaN, lv = 0, prev_ly = 0;
    for (R_xlen_t t = 0; t < ch.T; ++t) {
        const int f = ch.from[t] - 1;
        // A step that leaves where the last one arrived reads its log again.
        const double lx = t > 0 && ch.from[t - 1] == f ? prev_ly : std::log(std::exp(X[f]));
        const double ly = std::log(std::exp(X[f + 1]));
        prev_ly = ly;
        const double p = ch.pg[t];
        const double v = ch.kind == 0 ? ch.s2 * p : ch.s2 * (1 + 2 * p) / ((1 + p) * (1 + p));
        if (!(p == last)) {
            last = p;
            lv = 0.5 * std::log(two_pi * v);
        }
        const double r = ch.kind == 0 ? ly - lx : (ly - ch.mean) - p / (1 + p) * (lx - ch.mean);
        double out = (-(r * r) / (2 * v) - lv) - ly;
        if (std::isnan(out)) out = R_NegInf;
        per[f] = per[f] + out;
    }
}

// rowsum() of `per` by item (runs of `cont`) into `out` (one per item), or
// with `out` NULL their sum() in long double.
double item_sums(const double* per, const int* cont, R_xlen_t n, double* out) {
    long double total = 0;
    double run = 0;
    R_xlen_t k = 0;
    for (R_xlen_t s = 0; s < n; ++s) {
        run = cont[s] ? run + per[s] : 0 + per[s];
        if (s + 1 == n || !cont[s + 1]) {
            if (out) out[k++] = run;
            else total += run;
        }
    }
    return (double)total;
}

// -U's pieces: the games' log-likelihood plus the chain's log density
// summed per item (rowsum(), in double) and over items (sum(), long
// double), as collapsed_hmc()'s U() has them. `per` is scratch of n.
double log_post(const double* X, double c, double eta, const Pairs& q, const Chain& ch,
                const int* cont, R_xlen_t n, double* per) {
    long double ll = 0;
    for (R_xlen_t k = 0; k < q.P; ++k) {
        const double d = (X[q.i[k] - 1] - X[q.j[k] - 1]) + eta * q.h[k];
        ll += pair_term(q.A[k], q.B[k], d, c);
    }
    chain_per(X, nullptr, nullptr, ch, n, per);
    return (double)ll + item_sums(per, cont, n, nullptr);
}

// The chain's gradient g and, with `d` not NULL, its negative Hessian's
// diagonal d and off-diagonal o (at s for s, s + 1), with the likelihood's
// wins and exposures (NULL: none), as trajectory_move()'s derivatives().
void chain_derivatives(const double* X, const double* wins, const double* expo, const Chain& ch,
                       R_xlen_t n, double* g, double* d, double* o) {
    // Without wins and exposures a strength that opens no chain needs no
    // exp(): (0 - 0 e) + 1 is 1 wherever e is finite.
    const bool plain = !wins && !expo;
    for (R_xlen_t s = 0; s < n; ++s) {
        if (plain && !ch.first[s] && X[s] < 700) {
            g[s] = 1;
            if (d) {
                d[s] = 0;
                o[s] = 0;
            }
            continue;
        }
        const double e = std::exp(X[s]);
        const double w = wins ? wins[s] : 0.0, x = expo ? expo[s] : 0.0;
        g[s] = (w - x * e) + 1;
        if (d) {
            d[s] = x * e;
            o[s] = 0;
        }
        if (ch.first[s]) {
            if (ch.kind == 0) {
                g[s] = g[s] + ((ch.a - 1) - e);
                if (d) d[s] = d[s] + e;
            } else {
                g[s] = g[s] + (-1 - (X[s] - ch.mean) / ch.s2);
                if (d) d[s] = d[s] + 1 / ch.s2;
            }
        }
    }
    // g[from] + gx (d[from] + dx) for all transitions, then g[to] + gy.
    for (R_xlen_t t = 0; t < ch.T; ++t) {
        const int f = ch.from[t] - 1;
        double gx, dx, oo;
        if (ch.kind == 0) {
            const double v = ch.s2 * ch.pg[t];
            gx = (X[f + 1] - X[f]) / v;
            dx = 1 / v;
            oo = -1 / v;
        } else {
            const double p = ch.pg[t], r = p / (1 + p);
            const double v = ch.s2 * (1 + 2 * p) / ((1 + p) * (1 + p));
            gx = r * ((X[f + 1] - ch.mean) - r * (X[f] - ch.mean)) / v;
            dx = r * r / v;
            oo = -r / v;
        }
        g[f] = g[f] + gx;
        if (d) {
            d[f] = d[f] + dx;
            o[f] = oo;
        }
    }
    for (R_xlen_t t = 0; t < ch.T; ++t) {
        const int f = ch.from[t] - 1;
        double res, v;
        if (ch.kind == 0) {
            res = X[f + 1] - X[f];
            v = ch.s2 * ch.pg[t];
        } else {
            const double p = ch.pg[t], r = p / (1 + p);
            v = ch.s2 * (1 + 2 * p) / ((1 + p) * (1 + p));
            res = (X[f + 1] - ch.mean) - r * (X[f] - ch.mean);
        }
        g[f + 1] = g[f + 1] + (-res / v - 1);
        if (d) d[f + 1] = d[f + 1] + 1 / v;
    }
}

// tri_factor()'s factor in place.
void factor_into(const double* dd, const double* oo, const int* c, const int* h, R_xlen_t n,
                 double* l, double* m);

// Its gradient in X: the games' (scattered in record order as the sparse
// product does) plus the chain's, as grad_U() has them. `gc` is scratch.
void grad_post(const double* X, double c, double eta, const Pairs& q, const Chain& ch, R_xlen_t n,
               double* g, double* gc, bool ordered = false, const int* cont = nullptr,
               const int* hn = nullptr) {
    for (R_xlen_t s = 0; s < n; ++s) g[s] = 0;
    for (R_xlen_t k = 0; k < q.P; ++k) {
        const double d = (X[q.i[k] - 1] - X[q.j[k] - 1]) + eta * q.h[k];
        const double f = pair_grad(q.A[k], q.B[k], d, c);
        g[q.i[k] - 1] += f;
        g[q.j[k] - 1] -= f;
    }
    if (!ordered) {
        chain_derivatives(X, nullptr, nullptr, ch, n, gc, nullptr, nullptr);
        for (R_xlen_t s = 0; s < n; ++s) g[s] = g[s] + gc[s];
        return;
    }
    // With the transitions in order (in_order()), chain_derivatives()'s
    // three passes and the sum in one: each strength's terms added in the
    // same order (start, the step out, the step in).
    R_xlen_t t = 0;
    double carry = 0;
    for (R_xlen_t s = 0; s < n; ++s) {
        double gs;
        if (!ch.first[s] && X[s] < 700) gs = 1;
        else {
            const double e = std::exp(X[s]);
            gs = (0.0 - 0.0 * e) + 1;
            if (ch.first[s]) {
                if (ch.kind == 0) gs = gs + ((ch.a - 1) - e);
                else gs = gs + (-1 - (X[s] - ch.mean) / ch.s2);
            }
        }
        const double in = carry;
        if (hn[s]) {
            double gx, res, v;
            if (ch.kind == 0) {
                v = ch.s2 * ch.pg[t];
                gx = (X[s + 1] - X[s]) / v;
                res = X[s + 1] - X[s];
            } else {
                const double p = ch.pg[t], r = p / (1 + p);
                v = ch.s2 * (1 + 2 * p) / ((1 + p) * (1 + p));
                gx = r * ((X[s + 1] - ch.mean) - r * (X[s] - ch.mean)) / v;
                res = (X[s + 1] - ch.mean) - r * (X[s] - ch.mean);
            }
            gs = gs + gx;
            carry = -res / v - 1;
            ++t;
        }
        if (s > 0 && cont[s] && hn[s - 1]) gs = gs + in;
        g[s] = g[s] + gs;
    }
}

// 0.5 sum(p * M^-1 p), the kinetic energy.
double kinetic(const double* l, const double* m, const int* cont, const int* has_next,
               const double* p, R_xlen_t n, double* y, double* u) {
    forward(l, m, cont, p, y, n);
    backward(l, m, cont, has_next, y, u, n);
    long double s = 0;
    for (R_xlen_t k = 0; k < n; ++k) s += p[k] * u[k];
    return 0.5 * (double)s;
}

R_xlen_t check_factor(SEXP l, SEXP m) {
    need_double(l, "l");
    const R_xlen_t n = XLENGTH(l);
    need_double(m, "m");
    need_length(m, n, "m");
    return n;
}

void factor_into(const double* dd, const double* oo, const int* c, const int* h, R_xlen_t n,
                 double* l, double* m) {
    along(item_runs(c, n), false, [&](R_xlen_t s) {
        double piv = dd[s];
        if (c[s]) piv = piv - m[s - 1] * m[s - 1];
        piv = pmax3(piv, 0.05 * std::fabs(dd[s]), 1e-6);
        l[s] = std::sqrt(piv);
        m[s] = h[s] ? oo[s] / l[s] : 0.0;
    });
}

}  // namespace

// The factor of collapsed_hmc()'s and trajectory_move()'s tridiagonal
// matrix (diagonal d, off-diagonal o between s and s + 1): list(l, m).
extern "C" SEXP _TolvaneCore_tri_factor(SEXP d, SEXP o, SEXP cont, SEXP has_next) {
    need_double(d, "d");
    const R_xlen_t n = XLENGTH(d);
    need_double(o, "o");
    need_length(o, n, "o");
    check_layout(cont, has_next, n);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP l_ = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 0, l_);
    SEXP m_ = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 1, m_);
    SEXP nm = Rf_allocVector(STRSXP, 2);
    Rf_setAttrib(out, R_NamesSymbol, nm);
    SET_STRING_ELT(nm, 0, Rf_mkChar("l"));
    SET_STRING_ELT(nm, 1, Rf_mkChar("m"));
    factor_into(REAL(d), REAL(o), LOGICAL(cont), LOGICAL(has_next), n, REAL(l_), REAL(m_));
    UNPROTECT(1);
    return out;
}

// (L L')^-1 g, or with `back` TRUE L'^-1 g alone, or with `back` NA L g.
extern "C" SEXP _TolvaneCore_tri_solve(SEXP l, SEXP m, SEXP cont, SEXP has_next, SEXP g,
                                       SEXP back) {
    const R_xlen_t n = check_factor(l, m);
    check_layout(cont, has_next, n);
    need_double(g, "g");
    need_length(g, n, "g");
    if (TYPEOF(back) != LGLSXP || XLENGTH(back) != 1)
        Rf_error("`back` must be TRUE, FALSE or NA.");
    const int b = LOGICAL(back)[0];
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    const double *ll = REAL(l), *mm = REAL(m), *gg = REAL(g);
    const int *c = LOGICAL(cont), *h = LOGICAL(has_next);
    double* u = REAL(out);
    if (b == NA_LOGICAL) {
        for (R_xlen_t s = 0; s < n; ++s) {
            u[s] = ll[s] * gg[s];
            if (s > 0 && h[s - 1]) u[s] = u[s] + mm[s - 1] * gg[s - 1];
        }
    } else if (b) {
        backward(ll, mm, c, h, gg, u, n);
    } else {
        double* y = (double*)R_alloc(n > 0 ? n : 1, sizeof(double));
        forward(ll, mm, c, gg, y, n);
        backward(ll, mm, c, h, y, u, n);
    }
    UNPROTECT(1);
    return out;
}

// One leapfrog path of collapsed_hmc() from X with momentum p, step e and
// `steps` steps under the factor (l, m): c(h0, h1, ok, x) with h the
// energies (log posterior minus kinetic), ok 0 where a gradient was not
// finite (the path stopped there).
extern "C" SEXP _TolvaneCore_dynamic_leapfrog(SEXP X, SEXP p, SEXP e, SEXP steps, SEXP l,
                                              SEXP m, SEXP cont, SEXP has_next, SEXP chain,
                                              SEXP pairs, SEXP c, SEXP eta) {
    need_double(X, "X");
    const R_xlen_t n = XLENGTH(X);
    if (n > INT_MAX - 1) Rf_error("Too many strengths.");
    need_double(p, "p");
    need_length(p, n, "p");
    need_double(e, "e");
    need_length(e, 1, "e");
    const int S = scalar_int(steps, 0, INT_MAX, "steps");
    need_length(l, n, "l");
    check_factor(l, m);
    check_layout(cont, has_next, n);
    const Chain ch = read_chain(chain, n);
    const Pairs q = read_pairs(pairs, n);
    need_double(c, "c");
    need_length(c, 1, "c");
    need_double(eta, "eta");
    need_length(eta, 1, "eta");
    const double cc = REAL(c)[0], et = REAL(eta)[0], ee = REAL(e)[0];
    const double *ll = REAL(l), *mm = REAL(m);
    const int *co = LOGICAL(cont), *hn = LOGICAL(has_next);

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
    // Each step's half steps of the momentum ride in the solves' passes and
    // the position's update in the backward one: the same values in fewer
    // passes over memory.
    const bool ordered = in_order(ch, hn, n);
    const Runs runs = item_runs(co, n);
    grad_post(x, cc, et, q, ch, n, g, w1, ordered, co, hn);
    const double h0 = log_post(x, cc, et, q, ch, co, n, w1) - kinetic(ll, mm, co, hn, pp, n, w1, w2);
    const double half = 0.5 * ee;
    bool ok = true;
    for (int k = 0; k < S && ok; ++k) {
        along(runs, false, [&](R_xlen_t s) {
            pp[s] = pp[s] + half * g[s];
            const double prev = co[s] ? mm[s - 1] * w1[s - 1] : 0.0;
            w1[s] = (pp[s] - prev) / ll[s];
        });
        along(runs, true, [&](R_xlen_t s) {
            const double nxt = hn[s] ? mm[s] * w2[s + 1] : 0.0;
            w2[s] = (w1[s] - nxt) / ll[s];
            x[s] = x[s] + ee * w2[s];
        });
        grad_post(x, cc, et, q, ch, n, g, w1, ordered, co, hn);
        // The momentum's second half step is left unused where a gradient
        // is not finite (the path stops).
        for (R_xlen_t s = 0; s < n; ++s) {
            if (!std::isfinite(g[s])) ok = false;
            pp[s] = pp[s] + half * g[s];
        }
    }
    double* r = REAL(out);
    r[0] = h0;
    r[1] = ok ? log_post(x, cc, et, q, ch, co, n, w1) - kinetic(ll, mm, co, hn, pp, n, w1, w2)
              : R_NegInf;
    r[2] = ok;
    UNPROTECT(1);
    return out;
}

namespace {
// The Newton steps of dynamic_newton() and its last factor with each
// step's derivatives, factor and forward solve in one pass along the
// strengths and the backward solve and update in another, in place of a
// pass for each: every value as there, to the bit (the sums in the same
// order), from fewer reads of memory. Needs in_order().
void newton_fused(double* mu, const double* w, const double* x, const Chain& ch, const int* co,
                  const int* hn, R_xlen_t n, int iter, double* l, double* m, double* y,
                  double* u) {
    // Two runs: its long body leaves little for more to overlap.
    const Runs runs = item_runs(co, n, 2);
    // The first transition of each run.
    R_xlen_t t0[ways];
    {
        R_xlen_t t = 0;
        int b = 0;
        for (R_xlen_t s = 0; s < n && b < runs.k; ++s) {
            if (s == runs.lo[b]) t0[b++] = t;
            t += hn[s] != 0;
        }
    }
    // gx, dx, oo of the step t from X to Y, and gy, dy (chain_derivatives()).
    auto step = [&](R_xlen_t t, double X, double Y, double& gx, double& dx, double& oo,
                    double& gy, double& dy) {
        double res, v;
        if (ch.kind == 0) {
            v = ch.s2 * ch.pg[t];
            gx = (Y - X) / v;
            dx = 1 / v;
            oo = -1 / v;
            res = Y - X;
        } else {
            const double p = ch.pg[t], r = p / (1 + p);
            v = ch.s2 * (1 + 2 * p) / ((1 + p) * (1 + p));
            gx = r * ((Y - ch.mean) - r * (X - ch.mean)) / v;
            dx = r * r / v;
            oo = -r / v;
            res = (Y - ch.mean) - r * (X - ch.mean);
        }
        gy = -res / v - 1;
        dy = 1 / v;
    };
    for (int it = 0; it <= iter; ++it) {
        const bool solve = it < iter;
        R_xlen_t tc[ways];
        // The step into s: its gy and dy, made with the step out of s - 1.
        double cg[ways], cd[ways];
        for (int b = 0; b < runs.k; ++b) tc[b] = t0[b];
        along_runs(runs, [&](R_xlen_t s, int b) {
            const double e = std::exp(mu[s]);
            double g = (w[s] - x[s] * e) + 1, d = x[s] * e, o = 0;
            if (ch.first[s]) {
                if (ch.kind == 0) {
                    g = g + ((ch.a - 1) - e);
                    d = d + e;
                } else {
                    g = g + (-1 - (mu[s] - ch.mean) / ch.s2);
                    d = d + 1 / ch.s2;
                }
            }
            double gx, dx, oo, gy = 0, dy = 0;
            if (hn[s]) {
                step(tc[b]++, mu[s], mu[s + 1], gx, dx, oo, gy, dy);
                g = g + gx;
                d = d + dx;
                o = oo;
            }
            if (s > 0 && co[s] && hn[s - 1]) {
                g = g + cg[b];
                d = d + cd[b];
            }
            cg[b] = gy;
            cd[b] = dy;
            double piv = d;
            if (co[s]) piv = piv - m[s - 1] * m[s - 1];
            piv = pmax3(piv, 0.05 * std::fabs(d), 1e-6);
            l[s] = std::sqrt(piv);
            m[s] = hn[s] ? o / l[s] : 0.0;
            if (solve) {
                const double prev = co[s] ? m[s - 1] * y[s - 1] : 0.0;
                y[s] = (g - prev) / l[s];
            }
        });
        if (!solve) break;
        along(runs, true, [&](R_xlen_t s) {
            const double nxt = hn[s] ? m[s] * u[s + 1] : 0.0;
            u[s] = (y[s] - nxt) / l[s];
            double st = std::isfinite(u[s]) ? u[s] : 0.0;
            st = st < -2 ? -2 : st;
            st = st > 2 ? 2 : st;
            mu[s] = mu[s] + st;
        });
    }
}

void check_latent(SEXP wins, SEXP exposure, R_xlen_t n) {
    need_double(wins, "wins");
    need_length(wins, n, "wins");
    need_double(exposure, "exposure");
    need_length(exposure, n, "exposure");
}
}  // namespace

// trajectory_move()'s proposal: `iter` Newton steps (each clamped to
// [-2, 2], non-finite ones left out) from log((shape + wins) / (1 +
// exposure)) on the log conditional given the wins and exposures, then
// its mode mu and the factor (l, m) there: list(mu, l, m).
extern "C" SEXP _TolvaneCore_dynamic_newton(SEXP wins, SEXP exposure, SEXP iter, SEXP cont,
                                            SEXP has_next, SEXP chain) {
    need_double(wins, "wins");
    const R_xlen_t n = XLENGTH(wins);
    if (n > INT_MAX - 1) Rf_error("Too many strengths.");
    check_latent(wins, exposure, n);
    const int I = scalar_int(iter, 0, 1000, "iter");
    check_layout(cont, has_next, n);
    const Chain ch = read_chain(chain, n);
    const char* names[3] = {"mu", "l", "m"};
    SEXP out = PROTECT(named_list(3, names));
    SEXP mu_ = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 0, mu_);
    SEXP l_ = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 1, l_);
    SEXP m_ = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 2, m_);
    double *mu = REAL(mu_), *l = REAL(l_), *m = REAL(m_);
    const double *w = REAL(wins), *x = REAL(exposure);
    const int *co = LOGICAL(cont), *hn = LOGICAL(has_next);
    const size_t bytes = (size_t)(n > 0 ? n : 1);
    double* g = (double*)R_alloc(bytes, sizeof(double));
    double* d = (double*)R_alloc(bytes, sizeof(double));
    double* o = (double*)R_alloc(bytes, sizeof(double));
    double* y = (double*)R_alloc(bytes, sizeof(double));
    double* u = (double*)R_alloc(bytes, sizeof(double));
    for (R_xlen_t s = 0; s < n; ++s) mu[s] = std::log((ch.a + w[s]) / (1 + x[s]));
    if (in_order(ch, hn, n)) {
        newton_fused(mu, w, x, ch, co, hn, n, I, l, m, y, u);
        UNPROTECT(1);
        return out;
    }
    for (int it = 0; it < I; ++it) {
        chain_derivatives(mu, w, x, ch, n, g, d, o);
        factor_into(d, o, co, hn, n, l, m);
        forward(l, m, co, g, y, n);
        backward(l, m, co, hn, y, u, n);
        for (R_xlen_t s = 0; s < n; ++s) {
            double st = std::isfinite(u[s]) ? u[s] : 0.0;
            st = st < -2 ? -2 : st;
            st = st > 2 ? 2 : st;
            mu[s] = mu[s] + st;
        }
    }
    chain_derivatives(mu, w, x, ch, n, g, d, o);
    factor_into(d, o, co, hn, n, l, m);
    UNPROTECT(1);
    return out;
}

// Its Metropolis-Hastings log ratio per item, of `prop` against X: the log
// conditional's difference minus that of the proposal N(mu, (L L')^-1).
extern "C" SEXP _TolvaneCore_dynamic_ratio(SEXP prop, SEXP X, SEXP mu, SEXP l, SEXP m,
                                           SEXP wins, SEXP exposure, SEXP cont, SEXP has_next,
                                           SEXP chain) {
    need_double(X, "X");
    const R_xlen_t n = XLENGTH(X);
    if (n > INT_MAX - 1) Rf_error("Too many strengths.");
    need_double(prop, "prop");
    need_length(prop, n, "prop");
    need_double(mu, "mu");
    need_length(mu, n, "mu");
    need_length(l, n, "l");
    check_factor(l, m);
    check_latent(wins, exposure, n);
    check_layout(cont, has_next, n);
    const Chain ch = read_chain(chain, n);
    const int *co = LOGICAL(cont), *hn = LOGICAL(has_next);
    R_xlen_t items = 0;
    for (R_xlen_t s = 0; s < n; ++s) items += !co[s];
    SEXP out = PROTECT(Rf_allocVector(REALSXP, items));
    const size_t bytes = (size_t)(n > 0 ? n : 1), ib = (size_t)(items > 0 ? items : 1);
    double* per = (double*)R_alloc(bytes, sizeof(double));
    double* t1 = (double*)R_alloc(ib, sizeof(double));
    double* t2 = (double*)R_alloc(ib, sizeof(double));
    double* q1 = (double*)R_alloc(ib, sizeof(double));
    double* q2 = (double*)R_alloc(ib, sizeof(double));
    const double *w = REAL(wins), *x = REAL(exposure), *ll = REAL(l), *mm = REAL(m),
                 *mv = REAL(mu);
    // Each strength's share of the ratio, the terms that are the same at
    // both points (log l, the steps' normalising terms) left out and
    // log(exp(X)) read as X: the ratio only meets a uniform draw.
    const double *Y = REAL(prop), *Z = REAL(X);
    bool finite = true;
    for (R_xlen_t s = 0; s < n && finite; ++s)
        finite = Y[s] < 700 && Y[s] > -700 && Z[s] < 700 && Z[s] > -700;
    if (finite) {
        for (R_xlen_t s = 0; s < n; ++s) {
            const double ey = std::exp(Y[s]), ez = std::exp(Z[s]);
            double dl = (w[s] + 1) * (Y[s] - Z[s]) - x[s] * (ey - ez);
            if (ch.first[s]) {
                if (ch.kind == 0) dl += (ch.a - 1) * (Y[s] - Z[s]) - (ey - ez);
                else {
                    const double ry = Y[s] - ch.mean, rz = Z[s] - ch.mean;
                    dl += -(Y[s] - Z[s]) - (ry * ry - rz * rz) / (2 * ch.s2);
                }
            }
            double ly = ll[s] * (Y[s] - mv[s]), lz = ll[s] * (Z[s] - mv[s]);
            if (hn[s]) {
                ly = ly + mm[s] * (Y[s + 1] - mv[s + 1]);
                lz = lz + mm[s] * (Z[s + 1] - mv[s + 1]);
            }
            per[s] = dl + 0.5 * (ly * ly - lz * lz);
        }
        for (R_xlen_t t = 0; t < ch.T; ++t) {
            const int f = ch.from[t] - 1;
            const double p = ch.pg[t];
            double ry, rz, v;
            if (ch.kind == 0) {
                v = ch.s2 * p;
                ry = Y[f + 1] - Y[f];
                rz = Z[f + 1] - Z[f];
            } else {
                const double rho = p / (1 + p);
                v = ch.s2 * (1 + 2 * p) / ((1 + p) * (1 + p));
                ry = (Y[f + 1] - ch.mean) - rho * (Y[f] - ch.mean);
                rz = (Z[f + 1] - ch.mean) - rho * (Z[f] - ch.mean);
            }
            per[f] += -(ry * ry - rz * rz) / (2 * v) - (Y[f + 1] - Z[f + 1]);
        }
        item_sums(per, co, n, REAL(out));
        UNPROTECT(1);
        return out;
    }
    chain_per(REAL(prop), w, x, ch, n, per);
    item_sums(per, co, n, t1);
    chain_per(REAL(X), w, x, ch, n, per);
    item_sums(per, co, n, t2);
    // log q: log(l) - 0.5 lr^2, lr = l r (+ m r[s + 1] where s has a next).
    const double* pts[2] = {REAL(prop), REAL(X)};
    double* qs[2] = {q1, q2};
    for (int k = 0; k < 2; ++k) {
        const double* Y = pts[k];
        for (R_xlen_t s = 0; s < n; ++s) {
            double lr = ll[s] * (Y[s] - mv[s]);
            if (hn[s]) lr = lr + mm[s] * (Y[s + 1] - mv[s + 1]);
            per[s] = std::log(ll[s]) - 0.5 * lr * lr;
        }
        item_sums(per, co, n, qs[k]);
    }
    double* r = REAL(out);
    for (R_xlen_t k = 0; k < items; ++k) r[k] = ((t1[k] - t2[k]) - q1[k]) + q2[k];
    UNPROTECT(1);
    return out;
}
