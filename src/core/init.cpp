// Registration of the TolvaneCore routines: a shared object of its own
// beside Tolvane.so, so that Tolvane's routine table stays as it is.
#include "checks.h"
#include <R_ext/Rdynload.h>

extern "C" {
SEXP _TolvaneCore_chain_autocovariances(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_pairs_loglik(SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_pairs_grad(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_pairs_sweeps(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                               SEXP, SEXP);
SEXP _TolvaneCore_pairs_hmc_sweeps(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                   SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _TolvaneCore_pl_sweeps(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
}

// Through void (*)(void), as in Tolvane's own table, for -Wcast-function-type.
typedef void (*any_fn)(void);

static const R_CallMethodDef CallEntries[] = {
    {"_TolvaneCore_chain_autocovariances",
     (DL_FUNC)(any_fn)&_TolvaneCore_chain_autocovariances, 5},
    {"_TolvaneCore_pairs_grad", (DL_FUNC)(any_fn)&_TolvaneCore_pairs_grad, 11},
    {"_TolvaneCore_pairs_loglik", (DL_FUNC)(any_fn)&_TolvaneCore_pairs_loglik, 4},
    {"_TolvaneCore_pairs_sweeps", (DL_FUNC)(any_fn)&_TolvaneCore_pairs_sweeps, 13},
    {"_TolvaneCore_pairs_hmc_sweeps", (DL_FUNC)(any_fn)&_TolvaneCore_pairs_hmc_sweeps, 18},
    {"_TolvaneCore_pl_sweeps", (DL_FUNC)(any_fn)&_TolvaneCore_pl_sweeps, 11},
    {NULL, NULL, 0}
};

extern "C" void R_init_TolvaneCore(DllInfo* dll) {
    R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
