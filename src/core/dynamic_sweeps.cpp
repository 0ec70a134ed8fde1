// Runs of sweeps of paired comparisons over time under the walk
// (R/dynamic_sweeps.R): the likelihood's latent step (pairs_latent(), as
// bt_pair_step()), then the prior's draw() of R/prior_dynamic.R: the
// trajectory move, the collapsed Hamiltonian move (with its metric and
// step size adapted in warmup), the rescalings, sigma given the strengths
// sigma against the games, and (with `joint`) the joint move of log sigma
// with the innovations (dynamic_joint.cpp).
// The moves' compiled pieces are the routines R calls (dynamic.cpp,
// dynamic_slice.cpp, pairs.cpp), called here on the same arguments; the
// glue between them draws from R's generator in R's order and computes as
// R does, so that seeded draws are those of the R steps.
#include "checks.h"
#include "common.h"
#include "pairs_latent.h"
#include <R_ext/Random.h>
#include <Rmath.h>
#include <cfloat>
#include <cmath>
#include <cstring>

using namespace tolvane_core;

extern "C" {
// C linkage leaves parameter types out of the symbol names, so a wrong argument count here would
// still link and fail only when the routine runs. Change these declarations together with the
// definitions.
SEXP _TolvaneCore_tri_factor(SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_tri_solve(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_dynamic_leapfrog(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                   SEXP, SEXP);
SEXP _TolvaneCore_dynamic_newton(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_dynamic_ratio(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_dynamic_rescale(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_dynamic_sigma(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_pairs_loglik(SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_walk_joint(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
}

namespace {

// Searches the names in order, so the first entry wins if a name is repeated. The element returned
// still belongs to the list and needs no protection of its own while the list is reachable.
SEXP member(SEXP list, const char* name) {
    SEXP nm = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(list) != VECSXP || TYPEOF(nm) != STRSXP) Rf_error("a named list is needed.");
    for (R_xlen_t k = 0; k < XLENGTH(list); ++k)
        if (std::strcmp(CHAR(STRING_ELT(nm, k)), name) == 0) return VECTOR_ELT(list, k);
    Rf_error("`%s` is missing.", name);
}

// NA_LOGICAL is a nonzero int, so in the plain tests made later (`if (st[s])`, `!co[s]`) an NA
// would count as TRUE. That is why it is refused here.
void need_logical(SEXP x, R_xlen_t n, const char* what) {
    if (TYPEOF(x) != LGLSXP) Rf_error("`%s` must be a logical vector.", what);
    need_length(x, n, what);
    for (R_xlen_t k = 0; k < n; ++k)
        if (LOGICAL(x)[k] == NA_LOGICAL) Rf_error("`%s` must not be NA.", what);
}

void need_doubles(SEXP x, R_xlen_t n, const char* what) {
    need_double(x, what);
    need_length(x, n, what);
}

// The tuning's entries (collapsed_hmc()'s tune()).
enum { SWEEP, EPS, H_BAR, LOG_EPS_BAR, MU, DA_START, STEPS, ACCEPTED, TRIED, WARMUP,
       // These are positions in the `tune` vector, shared with the caller, so their order is part
       // of the interface. RESTART1 stands for three slots, 11 to 13, which puts N_MEAN at 14 and
       // makes N_TUNE 15.
       METRIC_UNTIL, RESTART1, N_MEAN = RESTART1 + 3, N_TUNE };

}  // namespace

// lambda (n): the strengths; par: theta, home and sigma. pairs: the
// records of bt_sweep_records() (si, sj, A, B, at_home, won, counts,
// priors). chain: the walk's records (prior$walk_core$records: from, pg,
// first, cont, has_next, shape, periods, all, scale, widths, pairs). counts:
// the trajectory move's accepted and tried; tune: the Hamiltonian move's
// (N_TUNE), its metric `f` (list(l, m), NULL before the first) and the
// mean state it is made at (NULL before the first); keep (logical): which
// of the sweeps are recorded, as rows of c(lambda, theta if ties, home if
// home, sigma). joint: empty without the joint move, else its step,
// sweep count, dual averaging's two sums and warmup, then its par (the
// starts' shape, sigma's prior scale, log sigma's range). Returns the
// state after, the counts, the tunings and the draws.
extern "C" SEXP _TolvaneCore_walk_sweeps(SEXP lambda, SEXP par, SEXP pairs, SEXP chain,
                                         SEXP counts, SEXP tune, SEXP f, SEXP mean_x,
                                         SEXP keep, SEXP joint) {
    need_double(lambda, "lambda");
    const R_xlen_t n = XLENGTH(lambda);
    // The upper bound leaves room for the later casts to int, of n itself and of the number of
    // columns V, which adds sigma and possibly theta and home to n.
    if (n < 2 || n > INT_MAX - 4) Rf_error("`lambda` must have 2 to %d entries.", INT_MAX - 4);
    need_doubles(par, 3, "par");
    need_doubles(counts, 2, "counts");
    need_doubles(tune, N_TUNE, "tune");
    if (TYPEOF(pairs) != VECSXP || XLENGTH(pairs) != 8)
        Rf_error("`pairs` must be a list of 8: si, sj, A, B, at_home, won, counts, priors.");
    if (TYPEOF(chain) != VECSXP || XLENGTH(chain) != 11)
        Rf_error("`chain` must be a list of 11.");
    SEXP from = member(chain, "from"), pg = member(chain, "pg"), first = member(chain, "first"),
         cont = member(chain, "cont"), has_next = member(chain, "has_next"),
         shape = member(chain, "shape"), periods = member(chain, "periods"),
         all = member(chain, "all"), scale = member(chain, "scale"),
         widths = member(chain, "widths"), lik = member(chain, "pairs");
    need_double(pg, "pg");
    const R_xlen_t T = XLENGTH(pg);
    need_integer(from, "from");
    need_length(from, T, "from");
    // Entries are 1-based and a transition runs from entry `from` to the one after it, hence the
    // limit n - 1. With n = 5, from = 4 touches the 0-based positions 3 and 4, the last one there
    // is.
    need_range(from, 1, (int)n - 1, "from");
    need_logical(first, n, "first");
    need_logical(cont, n, "cont");
    need_logical(has_next, n, "has_next");
    // The item counter of the trajectory move starts at -1 and steps up where `cont` is FALSE, so
    // a continued first strength would index `ok` at -1. The start log-strength in the sigma move
    // likewise relies on `first` being TRUE at entry 0.
    if (!LOGICAL(first)[0] || LOGICAL(cont)[0])
        Rf_error("The first strength must open its item's chain (`first`, `cont`).");
    need_doubles(shape, 1, "shape");
    need_doubles(scale, 1, "scale");
    need_doubles(widths, 3, "widths");
    if (TYPEOF(lik) != VECSXP || XLENGTH(lik) != 5)
        Rf_error("`chain$pairs` must be a list of 5: i, j, A, B, home.");
    const char* lik_names[5] = {"chain$pairs$i", "chain$pairs$j", "chain$pairs$A",
                                "chain$pairs$B", "chain$pairs$home"};
    // XLENGTH is taken only of an integer vector. For another type Q is 0 for the moment, and
    // need_integer() below stops with the proper message.
    const R_xlen_t Q = TYPEOF(VECTOR_ELT(lik, 0)) == INTSXP ? XLENGTH(VECTOR_ELT(lik, 0)) : 0;
    for (int k = 0; k < 2; ++k) {
        need_integer(VECTOR_ELT(lik, k), lik_names[k]);
        need_length(VECTOR_ELT(lik, k), Q, lik_names[k]);
        need_range(VECTOR_ELT(lik, k), 1, (int)n, lik_names[k]);
    }
    for (int k = 2; k < 5; ++k) need_doubles(VECTOR_ELT(lik, k), Q, lik_names[k]);
    if (f != R_NilValue) {
        if (TYPEOF(f) != VECSXP || XLENGTH(f) != 2) Rf_error("`f` must be a list of 2: l, m.");
        need_doubles(VECTOR_ELT(f, 0), n, "f$l");
        need_doubles(VECTOR_ELT(f, 1), n, "f$m");
    }
    if (mean_x != R_NilValue) need_doubles(mean_x, n, "mean_x");
    need_double(joint, "joint");
    const bool has_joint = XLENGTH(joint) > 0;
    if (has_joint) need_length(joint, 9, "joint");
    // The step, the sweep count, the two dual averaging sums and the warmup length change or are
    // compared during the run, so they are worked on in a local copy. Entries 5 to 8 are only
    // read.
    double jt[5] = {0, 0, 0, 0, 0};
    for (int k = 0; has_joint && k < 5; ++k) jt[k] = REAL(joint)[k];
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. Up to 1e15 a double still counts in exact steps of one.
    if (has_joint && !(jt[1] >= 0 && jt[1] <= 1e15))
        Rf_error("`joint` must hold a sweep count.");
    double tn[N_TUNE];
    for (int k = 0; k < N_TUNE; ++k) tn[k] = REAL(tune)[k];
    if (!(tn[SWEEP] >= 0 && tn[SWEEP] <= 1e15) || !(tn[STEPS] >= 1 && tn[STEPS] <= 1e6))
        Rf_error("`tune` must hold a sweep count and from 1 to 1e6 steps.");
    // These three protections are not counted in `np`; the final UNPROTECT adds them back as its +
    // 3.
    SEXP theta_ = PROTECT(Rf_ScalarReal(REAL(par)[0]));
    SEXP home_ = PROTECT(Rf_ScalarReal(REAL(par)[1]));
    SEXP rescale_ = PROTECT(Rf_ScalarInteger(0));
    SEXP won = VECTOR_ELT(pairs, 5);
    const Pairs d = check_pairs(lambda, theta_, home_, VECTOR_ELT(pairs, 0),
                                VECTOR_ELT(pairs, 1), VECTOR_ELT(pairs, 2),
                                VECTOR_ELT(pairs, 3), VECTOR_ELT(pairs, 4), won,
                                VECTOR_ELT(pairs, 6), VECTOR_ELT(pairs, 7), rescale_);
    if (TYPEOF(keep) != LGLSXP) Rf_error("`keep` must be a logical vector.");
    // NA is excluded first, so each entry adds 0 or 1 and the sum is the number of rows in
    // `draws`.
    R_xlen_t kept = 0;
    for (R_xlen_t t = 0; t < XLENGTH(keep); ++t) {
        if (LOGICAL(keep)[t] == NA_LOGICAL) Rf_error("`keep` must not be NA.");
        kept += LOGICAL(keep)[t];
    }
    if (kept > INT_MAX) Rf_error("Too many draws to record.");
    const R_xlen_t V = n + d.ties + d.has_home + 1;

    // The moves' arguments, made once and filled in place.
    int np = 0;
    // The moves write into this vector in place, so it has to be a copy: otherwise the caller's
    // `lambda` would change too.
    SEXP lam = PROTECT(Rf_duplicate(lambda)); ++np;
    SEXP X = PROTECT(Rf_allocVector(REALSXP, n)); ++np;
    SEXP z = PROTECT(Rf_allocVector(REALSXP, n)); ++np;
    SEXP prop = PROTECT(Rf_allocVector(REALSXP, n)); ++np;
    SEXP expo = PROTECT(Rf_allocVector(REALSXP, n)); ++np;
    SEXP dd = PROTECT(Rf_allocVector(REALSXP, Q)); ++np;
    SEXP cS = PROTECT(Rf_allocVector(REALSXP, 1)); ++np;
    SEXP etaS = PROTECT(Rf_allocVector(REALSXP, 1)); ++np;
    SEXP eS = PROTECT(Rf_allocVector(REALSXP, 1)); ++np;
    SEXP u0 = PROTECT(Rf_allocVector(REALSXP, 1)); ++np;
    SEXP steps_now = PROTECT(Rf_allocVector(INTSXP, 1)); ++np;
    SEXP newton_iter = PROTECT(Rf_ScalarInteger(5)); ++np;
    SEXP kind = PROTECT(Rf_ScalarInteger(0)); ++np;
    SEXP back = PROTECT(Rf_ScalarLogical(TRUE)); ++np;
    // The last argument of the triangular solver is a three-valued switch: `back` is TRUE, `solve`
    // is FALSE and `times` is NA. Here NA is a mode and not a missing value.
    SEXP times = PROTECT(Rf_ScalarLogical(NA_LOGICAL)); ++np;
    SEXP w_period = PROTECT(Rf_ScalarReal(REAL(widths)[0])); ++np;
    SEXP w_all = PROTECT(Rf_ScalarReal(REAL(widths)[1])); ++np;
    SEXP w_sigma = PROTECT(Rf_ScalarReal(REAL(widths)[2])); ++np;
    // core_par(): shape, mean (none), s2; core_chain(pg): kind, shape,
    // mean, s2, pg, from, first.
    SEXP cpar = PROTECT(Rf_allocVector(REALSXP, 3)); ++np;
    SEXP s2 = PROTECT(Rf_allocVector(REALSXP, 1)); ++np;
    // The list holds the vectors themselves, not copies, so writing a new value into `s2` changes
    // what the routines see through `desc` with no rebuilding.
    SEXP desc = PROTECT(Rf_allocVector(VECSXP, 7)); ++np;
    SET_VECTOR_ELT(desc, 0, kind);
    SET_VECTOR_ELT(desc, 1, shape);
    // The new scalar goes straight into a protected list, with no allocation between, and so needs
    // no PROTECT.
    SET_VECTOR_ELT(desc, 2, Rf_ScalarReal(0));
    SET_VECTOR_ELT(desc, 3, s2);
    SET_VECTOR_ELT(desc, 4, pg);
    SET_VECTOR_ELT(desc, 5, from);
    SET_VECTOR_ELT(desc, 6, first);
    SEXP draws = PROTECT(Rf_allocMatrix(REALSXP, (int)kept, (int)V)); ++np;
    // The metric's pieces, and the metric itself, replaced as it adapts.
    SEXP hd = PROTECT(Rf_allocVector(REALSXP, n)); ++np;
    SEXP ho = PROTECT(Rf_allocVector(REALSXP, n)); ++np;
    SEXP zero = PROTECT(Rf_allocVector(REALSXP, n)); ++np;
    SEXP ones = PROTECT(Rf_allocVector(REALSXP, n)); ++np;
    SEXP solve = PROTECT(Rf_ScalarLogical(FALSE)); ++np;
    // The joint move's arguments.
    SEXP jq = PROTECT(Rf_allocVector(REALSXP, has_joint ? n + 1 : 0)); ++np;
    SEXP jp = PROTECT(Rf_allocVector(REALSXP, has_joint ? n + 1 : 0)); ++np;
    SEXP je = PROTECT(Rf_allocVector(REALSXP, 1)); ++np;
    SEXP jsteps = PROTECT(Rf_allocVector(INTSXP, 1)); ++np;
    SEXP jce = PROTECT(Rf_allocVector(REALSXP, 2)); ++np;
    SEXP jpar = PROTECT(Rf_allocVector(REALSXP, 4)); ++np;
    for (int k = 0; k < 4; ++k) REAL(jpar)[k] = has_joint ? REAL(joint)[5 + k] : 0;
    for (R_xlen_t s = 0; s < n; ++s) {
        REAL(zero)[s] = 0;
        REAL(ones)[s] = 1;
    }
    // `f` is replaced while the metric adapts. The saved index lets REPROTECT swap the new value
    // into the same stack slot, so the protection count stays fixed however many sweeps run.
    PROTECT_INDEX f_at;
    PROTECT_WITH_INDEX(f, &f_at); ++np;
    SEXP mean_out = PROTECT(Rf_allocVector(REALSXP, n)); ++np;
    // The contents of `mean_out` are undefined until this flag is true, either from a given
    // `mean_x` or from the first mean taken in warmup. Test it before reading the vector.
    bool has_mean = mean_x != R_NilValue;
    if (has_mean)
        for (R_xlen_t s = 0; s < n; ++s) REAL(mean_out)[s] = REAL(mean_x)[s];
    SEXP A = VECTOR_ELT(lik, 2), B = VECTOR_ELT(lik, 3);

    // `x` and `Xv` point into `lam` and `X`, so each write through them is at once visible to the
    // routines that are handed those vectors.
    double* x = REAL(lam);
    double* Xv = REAL(X);
    const int* co = LOGICAL(cont);
    const int* st = LOGICAL(first);
    const int *li = INTEGER(VECTOR_ELT(lik, 0)), *lj = INTEGER(VECTOR_ELT(lik, 1));
    const double* lh = REAL(VECTOR_ELT(lik, 4));
    // Allocated before the loop takes its vmaxget() mark, so that the vmaxset() closing each sweep
    // does not release these two buffers.
    double* m = (double*)R_alloc(n, sizeof(double));
    double* dev = (double*)R_alloc(n, sizeof(double));
    double th = REAL(par)[0], hm = REAL(par)[1], sigma = REAL(par)[2];
    double accepted = REAL(counts)[0], tried = REAL(counts)[1];
    const double a0 = REAL(shape)[0], sc = REAL(scale)[0];
    // sigma lives in three places: the local value, and its square in `s2` (seen through `desc`)
    // and in `cpar`. Change it only through this function, or the moves would work with different
    // variances.
    auto set_sigma = [&](double v) {
        sigma = v;
        REAL(s2)[0] = v * v;
        REAL(cpar)[0] = a0;
        REAL(cpar)[1] = 0;
        REAL(cpar)[2] = v * v;
    };
    set_sigma(sigma);
    const int* fr = INTEGER(from);
    const double* pgv = REAL(pg);
    // collapsed_hmc()'s metric() at the log-strengths Y: the chain's
    // negative Hessian (derivatives() without wins and exposures) plus the
    // games' information, then sound_factor().
    auto metric = [&](const double* Y, double c, double eta) {
        double *dv = REAL(hd), *ov = REAL(ho);
        for (R_xlen_t s = 0; s < n; ++s) {
            // Gives 0 for a finite exponential but NaN once the exponential overflows, so it is
            // not quite the same as writing 0.
            dv[s] = 0 * std::exp(Y[s]);
            ov[s] = 0;
        }
        for (R_xlen_t s = 0; s < n; ++s)
            if (st[s]) dv[s] = dv[s] + std::exp(Y[s]);
        const double v2 = REAL(s2)[0];
        // A walk step with variance v2 * pg has precision 1 / (v2 * pg), which goes on the
        // diagonal at both its ends and, negated, between them. With v2 = 0.25 and pg = 2 that is
        // 2 on each diagonal entry and -2 off it.
        for (R_xlen_t t = 0; t < T; ++t) dv[fr[t] - 1] = dv[fr[t] - 1] + 1 / (v2 * pgv[t]);
        for (R_xlen_t t = 0; t < T; ++t) dv[fr[t]] = dv[fr[t]] + 1 / (v2 * pgv[t]);
        // Assigned and not summed, unlike the diagonal: each entry has room for one transition to
        // its successor.
        for (R_xlen_t t = 0; t < T; ++t) ov[fr[t] - 1] = -1 / (v2 * pgv[t]);
        double* info = (double*)R_alloc(n, sizeof(double));
        for (R_xlen_t s = 0; s < n; ++s) info[s] = 0;
        const double *Av = REAL(A), *Bv = REAL(B);
        for (R_xlen_t k = 0; k < Q; ++k) {
            // The log-strength difference plus the home effect, where `lh` says how much of eta
            // applies. The two logistic terms below shift it, and its negative, by the threshold
            // c.
            const double e = (Y[li[k] - 1] - Y[lj[k] - 1]) + eta * lh[k];
            const double s1 = 1 / (1 + std::exp(-(e - c)));
            const double s2v = 1 / (1 + std::exp(-(-e - c)));
            // Each count is weighted by p(1 - p) of its logistic term. With e = c = 0, A = 3 and B
            // = 1, both probabilities are 0.5 and w = 3 * 0.25 + 1 * 0.25 = 1.
            const double w = Av[k] * s1 * (1 - s1) + Bv[k] * s2v * (1 - s2v);
            // Only the diagonal receives w. The cross term between the two opponents is left out,
            // which keeps the matrix tridiagonal and the factorisation cheap.
            info[li[k] - 1] += w;
            info[lj[k] - 1] += w;
        }
        for (R_xlen_t s = 0; s < n; ++s) dv[s] = dv[s] + info[s];
        // A numerical check of the factor: multiply it by a vector of ones, solve the factored
        // system for the result and take the inner product of the two. In exact arithmetic this is
        // a sum of n ones, that is n.
        SEXP fac = PROTECT(_TolvaneCore_tri_factor(hd, ho, cont, has_next));
        SEXP w = PROTECT(_TolvaneCore_tri_solve(VECTOR_ELT(fac, 0), VECTOR_ELT(fac, 1), cont,
                                                has_next, ones, times));
        SEXP y = _TolvaneCore_tri_solve(VECTOR_ELT(fac, 0), VECTOR_ELT(fac, 1), cont, has_next,
                                        w, solve);
        long double q = 0;
        for (R_xlen_t s = 0; s < n; ++s) q += REAL(w)[s] * REAL(y)[s];
        // The tolerance is relative to n. A NaN in q makes the comparison false, so a broken
        // factor also ends in the fallback.
        const bool sound = std::fabs((double)q - (double)n) <= 1e-6 * (double)n;
        UNPROTECT(2);
        if (sound) return fac;
        PROTECT(fac);
        // The fallback drops the coupling between neighbours and factors the diagonal alone.
        SEXP out = _TolvaneCore_tri_factor(hd, zero, cont, has_next);
        UNPROTECT(1);
        return out;
    };

    GetRNGstate();
    R_xlen_t row = 0;
    for (R_xlen_t t = 0; t < XLENGTH(keep); ++t) {
        // Marks R's transient memory so that whatever R_alloc() hands out during the sweep is
        // released at its end. Without this the memory would grow with the number of sweeps.
        const void* vmax = vmaxget();
        // The likelihood's step: theta, home, and the exposures.
        pairs_latent(d, x, th, hm);
        // The exposures can be copied only after pairs_latent() has run for this sweep; the
        // routines below need them as an R vector.
        for (R_xlen_t s = 0; s < n; ++s) REAL(expo)[s] = d.ei[s];

        // The trajectory move given the wins and exposures.
        for (R_xlen_t s = 0; s < n; ++s) Xv[s] = std::log(x[s]);
        // The Newton step is not given the current log-strengths, so the proposal built from its
        // result does not depend on them. The ratio below therefore takes both `prop` and `X`.
        SEXP nt = PROTECT(_TolvaneCore_dynamic_newton(won, expo, newton_iter, cont, has_next,
                                                      desc));
        SEXP mu = VECTOR_ELT(nt, 0), l = VECTOR_ELT(nt, 1), mm = VECTOR_ELT(nt, 2);
        // All n normals are drawn before any of the uniforms below. Interleaving them would change
        // seeded results.
        for (R_xlen_t s = 0; s < n; ++s) REAL(z)[s] = Rf_rnorm(0.0, 1.0);
        // `u` is left unprotected because it is used up by the next loop, which allocates nothing.
        SEXP u = _TolvaneCore_tri_solve(l, mm, cont, has_next, z, back);
        for (R_xlen_t s = 0; s < n; ++s) REAL(prop)[s] = REAL(mu)[s] + REAL(u)[s];
        SEXP ratio = PROTECT(_TolvaneCore_dynamic_ratio(prop, X, mu, l, mm, won, expo, cont,
                                                        has_next, desc));
        const R_xlen_t items = XLENGTH(ratio);
        int* ok = (int*)R_alloc(items > 0 ? items : 1, sizeof(int));
        for (R_xlen_t k = 0; k < items; ++k) {
            const double r = REAL(ratio)[k];
            // The uniform is drawn even when the ratio is not finite and the proposal is bound to
            // fail, so the number of draws does not depend on the ratios.
            const double lu = std::log(Rf_runif(0.0, 1.0));
            ok[k] = std::isfinite(r) && lu < r;
            accepted += ok[k];
        }
        tried += (double)items;
        R_xlen_t it = -1;
        // Each item's whole trajectory is taken or refused together. With `cont` = F T T F T the
        // counter runs 0 0 0 1 1, so the first three strengths follow ok[0] and the last two
        // ok[1].
        for (R_xlen_t s = 0; s < n; ++s) {
            if (!co[s]) ++it;
            if (ok[it]) Xv[s] = REAL(prop)[s];
            // exp() of a very low log-strength can underflow to 0, and later steps take the log of
            // x. For this reason every write to x in the loop goes through floor_positive().
            x[s] = floor_positive(std::exp(Xv[s]));
        }
        UNPROTECT(2);

        // The collapsed Hamiltonian move.
        tn[SWEEP] = tn[SWEEP] + 1;
        const double sw = tn[SWEEP];
        // Taken again from x, since the floor may have changed a strength after Xv was set.
        for (R_xlen_t s = 0; s < n; ++s) Xv[s] = std::log(x[s]);
        const double c = std::log(th), eta = std::log(hm);
        const bool adapting = sw <= tn[WARMUP];
        bool moves = true;
        // The metric is rebuilt in each sweep up to METRIC_UNTIL, at the mean state once there is
        // one and at the current state before that. Afterwards it stays fixed.
        if (f == R_NilValue || sw <= tn[METRIC_UNTIL]) {
            f = metric(has_mean ? REAL(mean_out) : Xv, c, eta);
            REPROTECT(f, f_at);
            // Without warmup the first metric takes effect from the next move.
            moves = adapting;
        }
        if (moves) {
            SEXP fl = VECTOR_ELT(f, 0), fm = VECTOR_ELT(f, 1);
            REAL(eS)[0] = tn[EPS] * Rf_runif(0.8, 1.2);
            for (R_xlen_t s = 0; s < n; ++s) REAL(z)[s] = Rf_rnorm(0.0, 1.0);
            // Multiplying standard normals by the metric's factor gives momenta whose covariance
            // is the metric, matching the factor handed to the leapfrog.
            SEXP p = PROTECT(_TolvaneCore_tri_solve(fl, fm, cont, has_next, z, times));
            // R_unif_index(2S - 1) gives 0 to 2S - 2, so the number of steps is uniform on 1 to 2S
            // - 1 with mean S. For S = 8 it runs from 1 to 15.
            INTEGER(steps_now)[0] = (int)(R_unif_index(2 * tn[STEPS] - 1) + 1);
            REAL(cS)[0] = c;
            REAL(etaS)[0] = eta;
            SEXP r = PROTECT(_TolvaneCore_dynamic_leapfrog(X, p, eS, steps_now, fl, fm, cont,
                                                           has_next, desc, lik, cS, etaS));
            // The first two entries are the log densities before and after the path, so a rise
            // favours acceptance; the end point starts at entry 3.
            const double h0 = REAL(r)[0], h1 = REAL(r)[1];
            double acc = 0;
            if (std::isfinite(h1)) {
                const double v = std::exp(h1 - h0);
                acc = std::isnan(v) ? v : (v < 1 ? v : 1);
            }
            const bool take = Rf_runif(0.0, 1.0) < acc;
            // `now` may point into `r`, which must stay protected until x has been written below.
            const double* now = take ? REAL(r) + 3 : Xv;
            if (adapting) {
                // Dual averaging of the step, afresh at each restart.
                bool restart = false;
                for (int k = 0; k < 3; ++k) restart = restart || sw == tn[RESTART1 + k];
                if (restart) {
                    tn[H_BAR] = 0;
                    tn[LOG_EPS_BAR] = 0;
                    // Set to one less than the sweep so that tt is 1 at the restart itself.
                    tn[DA_START] = sw - 1;
                }
                const double tt = sw - tn[DA_START];
                // Steers the acceptance rate towards 0.75. At tt = 1 with H_BAR = 0 and acc = 0.5,
                // H_BAR becomes 0.25 / 11 = 0.0227 and log_eps falls 20 * 0.0227 = 0.45 below MU,
                // so the step shrinks.
                tn[H_BAR] = (1 - 1 / (tt + 10)) * tn[H_BAR] + (0.75 - acc) / (tt + 10);
                const double log_eps = tn[MU] - std::sqrt(tt) / 0.05 * tn[H_BAR];
                // The weight is 1 at tt = 1, so the average forgets its earlier value there, and
                // later sweeps count for less and less.
                const double pw = R_pow(tt, -0.75);
                tn[LOG_EPS_BAR] = pw * log_eps + (1 - pw) * tn[LOG_EPS_BAR];
                tn[EPS] = std::exp(log_eps);
                // The last warmup sweep swaps the noisy current step for the averaged one, which
                // the remaining sweeps then keep.
                if (sw == tn[WARMUP]) tn[EPS] = std::exp(tn[LOG_EPS_BAR]);
                if (sw <= tn[METRIC_UNTIL]) {
                    // The metric's point: the mean state of this quarter.
                    tn[N_MEAN] = restart ? 1 : tn[N_MEAN] + 1;
                    double* mx = REAL(mean_out);
                    // A running mean: the first state overwrites the old content, and later ones
                    // shift it by their share. A mean of 2 followed by a state of 4 with N_MEAN =
                    // 2 gives 3.
                    for (R_xlen_t s = 0; s < n; ++s)
                        mx[s] = tn[N_MEAN] == 1 ? now[s] : mx[s] + (now[s] - mx[s]) / tn[N_MEAN];
                    has_mean = true;
                }
            } else {
                // Tries and acceptances are counted only after warmup, when the step no longer
                // changes.
                tn[TRIED] = tn[TRIED] + 1;
                tn[ACCEPTED] = tn[ACCEPTED] + take;
            }
            for (R_xlen_t s = 0; s < n; ++s) x[s] = floor_positive(std::exp(now[s]));
            UNPROTECT(2);
        }

        // Each period's rescaling, then all strengths'.
        PutRNGstate();
        // The generator's state was written back just above and is read again after the sigma
        // update, so that a routine loading the state itself continues the same stream. Draws made
        // here between the two would break that.
        SEXP r1 = PROTECT(_TolvaneCore_dynamic_rescale(lam, from, pg, kind, cpar, periods,
                                                       w_period));
        SEXP r2 = _TolvaneCore_dynamic_rescale(r1, from, pg, kind, cpar, all, w_all);
        for (R_xlen_t s = 0; s < n; ++s) x[s] = floor_positive(REAL(r2)[s]);
        UNPROTECT(1);

        // sigma given the strengths.
        REAL(u0)[0] = std::log(sigma);
        SEXP us = _TolvaneCore_dynamic_sigma(u0, lam, from, pg, first, kind, cpar, scale,
                                             w_sigma);
        set_sigma(std::exp(REAL(us)[0]));
        GetRNGstate();

        // sigma against the games: each chain's deviations from its start
        // scale with it.
        double start = 0;
        // `m` holds the log-strength at the start of the chain and `dev` the distance from it,
        // which is 0 at the start. New log-strengths are m + dev * g, so the starts stay where
        // they are.
        for (R_xlen_t s = 0; s < n; ++s) {
            const double ls = std::log(x[s]);
            if (st[s]) start = ls;
            m[s] = start;
            dev[s] = ls - start;
        }
        double* dv = REAL(dd);
        auto games = [&](const double* Y) {
            for (R_xlen_t k = 0; k < Q; ++k)
                dv[k] = (Y[li[k] - 1] - Y[lj[k] - 1]) + eta * lh[k];
            return REAL(_TolvaneCore_pairs_loglik(dd, cS, A, B))[0];
        };
        // The log density of log sigma: a half-normal prior of scale `sc`, with v as the Jacobian
        // of the log scale, plus the games. The standardised innovations are held fixed, so the
        // walk's own density does not enter. Outside -7 to 3 the density is zero.
        auto logf = [&](double v) {
            if (v < -7 || v > 3) return R_NegInf;
            const double lp = v - std::exp(2 * v) / (2 * (sc * sc));
            if (!std::isfinite(lp)) return lp;
            const double g = std::exp(v) / sigma;
            // Every evaluation overwrites Xv, so after the slice step it holds the last point
            // tried and not the state.
            for (R_xlen_t s = 0; s < n; ++s) Xv[s] = m[s] + dev[s] * g;
            return lp + games(Xv);
        };
        const double s_new = std::exp(slice_step(std::log(sigma), logf, REAL(w_sigma)[0]));
        // Must come before set_sigma(), which replaces the old sigma in the denominator. Going
        // from 0.2 to 0.3 gives g = 1.5, and a deviation of 0.4 becomes 0.6.
        const double g = s_new / sigma;
        for (R_xlen_t s = 0; s < n; ++s) x[s] = floor_positive(std::exp(m[s] + dev[s] * g));
        set_sigma(s_new);

        // log sigma with the starts and innovations, as walk_joint_move()
        // and joint_path() draw it.
        if (has_joint) {
            jt[1] = jt[1] + 1;
            double* qv = REAL(jq);
            // Entries that open a chain keep their log-strength as coordinate; the next loop
            // replaces the others by standardised innovations, and log sigma goes last.
            for (R_xlen_t s = 0; s < n; ++s) qv[s] = Xv[s] = std::log(x[s]);
            for (R_xlen_t k = 0; k < T; ++k) {
                const int f0 = fr[k] - 1;
                // Reads the log-strengths from Xv because qv is being overwritten. For a rise of
                // 0.4 with sigma = 0.2 and pg = 4 the innovation is 0.4 / (0.2 * 2) = 1.
                qv[f0 + 1] = (Xv[f0 + 1] - Xv[f0]) / (sigma * std::sqrt(pgv[k]));
            }
            qv[n] = std::log(sigma);
            for (R_xlen_t k = 0; k <= n; ++k) REAL(jp)[k] = Rf_rnorm(0.0, 1.0);
            REAL(je)[0] = jt[0] * Rf_runif(0.8, 1.2);
            // Uniform on 1 to 31 steps, with mean 16.
            INTEGER(jsteps)[0] = (int)(R_unif_index(31) + 1);
            REAL(jce)[0] = c;
            REAL(jce)[1] = eta;
            // The result holds the two log densities, then the n + 1 coordinates with log sigma at
            // entry 2 + n, then the n log-strengths from entry 3 + n.
            SEXP r = PROTECT(_TolvaneCore_walk_joint(jq, jp, je, jsteps, from, pg, first, jpar,
                                                     lik, jce));
            const double h0 = REAL(r)[0], h1 = REAL(r)[1];
            double acc = 0;
            if (std::isfinite(h1) && std::isfinite(h0)) {
                const double v = std::exp(h1 - h0);
                acc = v < 1 ? v : 1;
            }
            const bool take = Rf_runif(0.0, 1.0) < acc;
            // The same dual averaging as above, with its own sums and centred on a step of 1.
            // There are no restarts, so the sweep count itself serves as tt, and the last warmup
            // sweep takes the averaged step.
            if (jt[1] <= jt[4]) {
                const double tt = jt[1];
                jt[2] = (1 - 1 / (tt + 10)) * jt[2] + (0.75 - acc) / (tt + 10);
                const double log_e = std::log(1.0) - std::sqrt(tt) / 0.05 * jt[2];
                const double pw = R_pow(tt, -0.75);
                jt[3] = pw * log_e + (1 - pw) * jt[3];
                jt[0] = std::exp(tt == jt[4] ? jt[3] : log_e);
            }
            if (take) {
                // sigma and the strengths come from the same path and must be replaced together;
                // taking only one would leave a state that was never accepted.
                set_sigma(std::exp(REAL(r)[2 + n]));
                for (R_xlen_t s = 0; s < n; ++s) x[s] = floor_positive(std::exp(REAL(r)[3 + n + s]));
            }
            UNPROTECT(1);
        }

        if (LOGICAL(keep)[t]) {
            double* out = REAL(draws);
            // The matrix is stored by columns, so column s of this row lies s * kept further on.
            // With kept = 100, row 2 and s = 3 the position is 302.
            for (R_xlen_t s = 0; s < n; ++s) out[row + s * kept] = x[s];
            R_xlen_t col = n;
            // The column moves on only when a parameter is recorded, so sigma directly follows
            // whatever is present, in agreement with V.
            if (d.ties) out[row + col++ * kept] = th;
            if (d.has_home) out[row + col++ * kept] = hm;
            out[row + col * kept] = sigma;
            ++row;
        }
        vmaxset(vmax);
    }
    PutRNGstate();

    SEXP tune_out = PROTECT(Rf_allocVector(REALSXP, N_TUNE)); ++np;
    for (int k = 0; k < N_TUNE; ++k) REAL(tune_out)[k] = tn[k];
    SEXP counts_out = PROTECT(Rf_allocVector(REALSXP, 2)); ++np;
    REAL(counts_out)[0] = accepted;
    REAL(counts_out)[1] = tried;
    SEXP joint_out = PROTECT(Rf_allocVector(REALSXP, has_joint ? 9 : 0)); ++np;
    // The four parameters pass through unchanged, so this vector has the layout of the `joint`
    // argument and can be given to a further run.
    for (int k = 0; has_joint && k < 9; ++k)
        REAL(joint_out)[k] = k < 5 ? jt[k] : REAL(joint)[k];
    const char* names[] = {"lambda", "theta", "home", "sigma", "counts", "tune", "f",
                           "mean_x", "draws", "joint"};
    SEXP values[] = {lam, PROTECT(Rf_ScalarReal(th)), PROTECT(Rf_ScalarReal(hm)),
                     PROTECT(Rf_ScalarReal(sigma)), counts_out, tune_out, f,
                     has_mean ? mean_out : R_NilValue, draws, joint_out};
    // Counts the three scalars protected inside the initialiser above. The + 3 below is for
    // theta_, home_ and rescale_; any new PROTECT must be added to one of these counts.
    np += 3;
    SEXP res = named_list(10, names, values);
    UNPROTECT(np + 3);
    return res;
}
