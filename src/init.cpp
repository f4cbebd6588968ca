// Registration of the .Call entries with their numbers of arguments, so that R
// checks every call's argument count; dynamic symbol lookup is off.
#include "prexa.h"
#include "refit.h"
#include "scaling.h"
#include "threads.h"

#include <R_ext/Rdynload.h>

#define ENTRY(name, nargs) {#name, (DL_FUNC)&name, nargs}

static const R_CallMethodDef call_entries[] = {
    ENTRY(cd_sqR_Lasso, 4),
    ENTRY(scs_sqR_Lasso, 3),
    ENTRY(scs_SOCP_solve, 20),
    ENTRY(moderate_B, 2),
    ENTRY(selective_OLS_B, 2),
    ENTRY(srL_B, 6),
    ENTRY(largestLambda, 1),
    ENTRY(update_theta, 4),
    // internal entries of the R layer and the tests
    ENTRY(prexa_cd_column, 5),
    ENTRY(prexa_sample, 1),
    ENTRY(prexa_sqrt_lasso_program, 5),
    ENTRY(prexa_scs_column, 4),
    ENTRY(prexa_moderate_B, 2),
    ENTRY(prexa_selective_OLS_B, 2),
    ENTRY(prexa_largestLambda, 1),
    ENTRY(prexa_moderate_B_per_column, 2),
    ENTRY(prexa_largestLambda_per_column, 1),
    ENTRY(prexa_heap_in_use, 0),
    ENTRY(prexa_waiting_solves, 1),
    ENTRY(prexa_gram_kernel, 1),
    ENTRY(prexa_team_size, 3),
    ENTRY(prexa_srl_fit, 9),
    ENTRY(prexa_srl_check, 6),
    ENTRY(prexa_srl_prepare, 6),
    ENTRY(prexa_srl_columns, 10),
    ENTRY(prexa_srl_release, 1),
    ENTRY(prexa_srl_products, 1),
    ENTRY(prexa_all_finite, 1),
    ENTRY(prexa_column_largest, 1),
    ENTRY(prexa_update_theta_sparse, 6),
    ENTRY(prexa_refit_rss, 9),
    ENTRY(prexa_residual_norms, 6),
    ENTRY(prexa_row_distances, 5),
    ENTRY(prexa_graph_counts, 4),
    ENTRY(prexa_column_scaling, 3),
    ENTRY(prexa_scale_columns, 4),
    ENTRY(prexa_robust_columns, 1),
    ENTRY(prexa_pull_cells, 4),
    ENTRY(prexa_robust_distances, 3),
    {nullptr, nullptr, 0}};

extern "C" attribute_visible void R_init_prexa(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, call_entries, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  register_fork_handlers();
}
