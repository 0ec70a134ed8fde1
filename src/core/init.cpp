// Registration of the TolvaneCore routines: a shared object of its own
// beside Tolvane.so, so that Tolvane's routine table stays as it is.
#include "checks.h"
#include <R_ext/Rdynload.h>

extern "C" {
// Everything in this block has C linkage, so each symbol is exported under exactly the name
// written here, with no parameter types encoded in it. The linker therefore can't notice a
// declaration whose parameter count differs from the definition's. When a routine gains or loses
// an argument, its definition, this declaration and the count in CallEntries must change together.
SEXP _TolvaneCore_chain_autocovariances(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_col_rank(SEXP, SEXP);
SEXP _TolvaneCore_split_rhat(SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_split_ess(SEXP, SEXP, SEXP, SEXP, SEXP);
// Arguments and result are SEXP throughout, as the .Call interface requires. The parameter list
// shows only how many R objects come in, here nine, and nothing about their type or length. R
// keeps the arguments protected from garbage collection while the call runs, but objects a routine
// allocates itself are its own to protect.
SEXP _TolvaneCore_dl_loglik(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_pairs_loglik(SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_pairs_logprod(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
// The parameter list runs over two lines, eleven and then one, which gives the 12 in this
// routine's table entry. Count the continuation lines too when checking a declaration against the
// table.
SEXP _TolvaneCore_pairs_grad(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                             SEXP);
SEXP _TolvaneCore_team_rankings_loglik(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_team_sums(SEXP, SEXP, SEXP, SEXP, SEXP);
// The chain over periods (dynamic.cpp).
SEXP _TolvaneCore_tri_factor(SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_tri_solve(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_dynamic_leapfrog(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                   SEXP, SEXP);
SEXP _TolvaneCore_dynamic_newton(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_dynamic_ratio(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_dynamic_rescale(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_dynamic_sigma(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_dynamic_phi(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_dynamic_sigma_nc(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_dynamic_joint(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_walk_joint(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_dynamic_phi_nc(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                 SEXP, SEXP);
// Ten parameters here and five on the next line make the 15 registered below. Similar names don't
// imply similar signatures: dynamic_phi takes 9 and dynamic_phi_nc takes 12, so a count can't be
// copied from a neighbouring entry.
SEXP _TolvaneCore_dynamic_phi_scale(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                    SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_pl_draws_loglik(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                  SEXP, SEXP);
SEXP _TolvaneCore_pairs_sweeps(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                               SEXP, SEXP);
SEXP _TolvaneCore_pairs_hmc_sweeps(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                   SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_pl_sweeps(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_pl_group_sweeps(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_pl_mixture_sweeps(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                    SEXP, SEXP, SEXP);
SEXP _TolvaneCore_pairs_group_sweeps(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                     SEXP, SEXP, SEXP, SEXP, SEXP);
// The longest signature in the list: 9 + 9 + 2 = 20 parameters, against 15 for pairs_group_sweeps.
SEXP _TolvaneCore_pairs_group_hmc_sweeps(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                         SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                         SEXP, SEXP);
SEXP _TolvaneCore_walk_sweeps(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
// The gamma chain (gamma_chain.cpp).
SEXP _TolvaneCore_gamma_bessel(SEXP, SEXP, SEXP);
SEXP _TolvaneCore_gamma_log_step(SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_gamma_derivatives(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_gamma_counts(SEXP, SEXP);
SEXP _TolvaneCore_gamma_phi(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_gamma_rescale(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
// Ten parameters plus four give the registered 14, whereas dynamic_phi_scale has 15.
SEXP _TolvaneCore_gamma_phi_scale(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                  SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_gamma_leapfrog(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                 SEXP);
// Mixtures of experts (experts.cpp).
SEXP _TolvaneCore_expert_loglik(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_expert_row_step(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_mixture_estep(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
}

// Through void (*)(void), as in Tolvane's own table, for -Wcast-function-type.
typedef void (*any_fn)(void);

// Each entry holds the name R looks up, the address of the routine and the number of arguments it
// takes. For a registered routine .Call compares the number of arguments supplied with that count
// and raises an R error if they differ. The casts erase the signature, so the compiler can't check
// the count: a wrong one either rejects correct calls or lets R call the function with the wrong
// number of arguments. Entry order is free and differs in places from the declarations, but the
// all-null entry must stay last, since R reads the table until it meets a null name.
static const R_CallMethodDef CallEntries[] = {
    {"_TolvaneCore_chain_autocovariances",
     (DL_FUNC)(any_fn)&_TolvaneCore_chain_autocovariances, 5},
    {"_TolvaneCore_col_rank", (DL_FUNC)(any_fn)&_TolvaneCore_col_rank, 2},
    {"_TolvaneCore_split_rhat", (DL_FUNC)(any_fn)&_TolvaneCore_split_rhat, 4},
    {"_TolvaneCore_split_ess", (DL_FUNC)(any_fn)&_TolvaneCore_split_ess, 5},
    {"_TolvaneCore_dl_loglik", (DL_FUNC)(any_fn)&_TolvaneCore_dl_loglik, 9},
    {"_TolvaneCore_pairs_grad", (DL_FUNC)(any_fn)&_TolvaneCore_pairs_grad, 12},
    {"_TolvaneCore_pairs_loglik", (DL_FUNC)(any_fn)&_TolvaneCore_pairs_loglik, 4},
    {"_TolvaneCore_pairs_logprod", (DL_FUNC)(any_fn)&_TolvaneCore_pairs_logprod, 6},
    {"_TolvaneCore_team_rankings_loglik",
     (DL_FUNC)(any_fn)&_TolvaneCore_team_rankings_loglik, 7},
    {"_TolvaneCore_team_sums", (DL_FUNC)(any_fn)&_TolvaneCore_team_sums, 5},
    // The chain over periods (dynamic.cpp).
    {"_TolvaneCore_tri_factor", (DL_FUNC)(any_fn)&_TolvaneCore_tri_factor, 4},
    {"_TolvaneCore_tri_solve", (DL_FUNC)(any_fn)&_TolvaneCore_tri_solve, 6},
    {"_TolvaneCore_dynamic_leapfrog", (DL_FUNC)(any_fn)&_TolvaneCore_dynamic_leapfrog, 12},
    {"_TolvaneCore_dynamic_rescale", (DL_FUNC)(any_fn)&_TolvaneCore_dynamic_rescale, 7},
    {"_TolvaneCore_dynamic_sigma", (DL_FUNC)(any_fn)&_TolvaneCore_dynamic_sigma, 9},
    {"_TolvaneCore_dynamic_phi", (DL_FUNC)(any_fn)&_TolvaneCore_dynamic_phi, 9},
    {"_TolvaneCore_dynamic_sigma_nc", (DL_FUNC)(any_fn)&_TolvaneCore_dynamic_sigma_nc, 8},
    {"_TolvaneCore_dynamic_newton", (DL_FUNC)(any_fn)&_TolvaneCore_dynamic_newton, 6},
    {"_TolvaneCore_dynamic_ratio", (DL_FUNC)(any_fn)&_TolvaneCore_dynamic_ratio, 10},
    {"_TolvaneCore_dynamic_phi_nc", (DL_FUNC)(any_fn)&_TolvaneCore_dynamic_phi_nc, 12},
    {"_TolvaneCore_dynamic_phi_scale", (DL_FUNC)(any_fn)&_TolvaneCore_dynamic_phi_scale, 15},
    {"_TolvaneCore_dynamic_joint", (DL_FUNC)(any_fn)&_TolvaneCore_dynamic_joint, 10},
    {"_TolvaneCore_walk_joint", (DL_FUNC)(any_fn)&_TolvaneCore_walk_joint, 10},
    {"_TolvaneCore_pl_draws_loglik", (DL_FUNC)(any_fn)&_TolvaneCore_pl_draws_loglik, 12},
    {"_TolvaneCore_pairs_sweeps", (DL_FUNC)(any_fn)&_TolvaneCore_pairs_sweeps, 13},
    {"_TolvaneCore_pairs_hmc_sweeps", (DL_FUNC)(any_fn)&_TolvaneCore_pairs_hmc_sweeps, 18},
    {"_TolvaneCore_pl_sweeps", (DL_FUNC)(any_fn)&_TolvaneCore_pl_sweeps, 11},
    {"_TolvaneCore_pl_group_sweeps", (DL_FUNC)(any_fn)&_TolvaneCore_pl_group_sweeps, 8},
    {"_TolvaneCore_pl_mixture_sweeps", (DL_FUNC)(any_fn)&_TolvaneCore_pl_mixture_sweeps, 13},
    {"_TolvaneCore_pairs_group_sweeps", (DL_FUNC)(any_fn)&_TolvaneCore_pairs_group_sweeps, 15},
    {"_TolvaneCore_pairs_group_hmc_sweeps",
     (DL_FUNC)(any_fn)&_TolvaneCore_pairs_group_hmc_sweeps, 20},
    {"_TolvaneCore_walk_sweeps", (DL_FUNC)(any_fn)&_TolvaneCore_walk_sweeps, 10},
    // The gamma chain (gamma_chain.cpp).
    {"_TolvaneCore_gamma_bessel", (DL_FUNC)(any_fn)&_TolvaneCore_gamma_bessel, 3},
    {"_TolvaneCore_gamma_log_step", (DL_FUNC)(any_fn)&_TolvaneCore_gamma_log_step, 4},
    {"_TolvaneCore_gamma_derivatives", (DL_FUNC)(any_fn)&_TolvaneCore_gamma_derivatives, 5},
    {"_TolvaneCore_gamma_counts", (DL_FUNC)(any_fn)&_TolvaneCore_gamma_counts, 2},
    {"_TolvaneCore_gamma_phi", (DL_FUNC)(any_fn)&_TolvaneCore_gamma_phi, 8},
    {"_TolvaneCore_gamma_rescale", (DL_FUNC)(any_fn)&_TolvaneCore_gamma_rescale, 6},
    {"_TolvaneCore_gamma_phi_scale", (DL_FUNC)(any_fn)&_TolvaneCore_gamma_phi_scale, 14},
    {"_TolvaneCore_gamma_leapfrog", (DL_FUNC)(any_fn)&_TolvaneCore_gamma_leapfrog, 12},
    {"_TolvaneCore_expert_loglik", (DL_FUNC)(any_fn)&_TolvaneCore_expert_loglik, 9},
    {"_TolvaneCore_expert_row_step", (DL_FUNC)(any_fn)&_TolvaneCore_expert_row_step, 6},
    {"_TolvaneCore_mixture_estep", (DL_FUNC)(any_fn)&_TolvaneCore_mixture_estep, 7},
    {NULL, NULL, 0}
};

// R calls this by name when it loads the shared object. The part after R_init_ must match the
// library's name, and the function needs C linkage to be found; if either changes, loading still
// succeeds but the registration is silently skipped.
extern "C" void R_init_TolvaneCore(DllInfo* dll) {
    // The four tables are, in order, for .C, .Call, .Fortran and .External. Only .Call routines
    // exist here, so the other three are NULL.
    R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
    // With FALSE, lookups in this library find registered routines only and don't fall back to
    // searching its exported symbols. A new routine that is declared and defined but has no entry
    // in CallEntries can't be reached from R by name.
    R_useDynamicSymbols(dll, FALSE);
}
