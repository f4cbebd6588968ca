// Registration of the .Call entries with their numbers of arguments, so that R
// checks every call's argument count; dynamic symbol lookup is off.  The
// exported host routines are declared in prexa.h; the internal entries of
// the R layer and the tests, registered by address and so not visible in
// the library's symbol table, here.
#include "prexa.h"
#include "threads.h"

#include <R_ext/Rdynload.h>

extern "C" {
// The declarations are repeated by hand, and C linkage leaves parameter types out of the symbol,
// so one that disagrees with its definition still compiles and links. A changed signature has to
// be carried to the definition, to this list and to the count in call_entries.
SEXP prexa_cd_column(SEXP X, SEXP Theta, SEXP lambda, SEXP j, SEXP random);
SEXP prexa_sample(SEXP n);
SEXP prexa_sqrt_lasso_program(SEXP X, SEXP y, SEXP lambda, SEXP j,
                              SEXP Theta);
SEXP prexa_scs_column(SEXP X, SEXP Theta, SEXP lambda, SEXP j);
SEXP prexa_moderate_B(SEXP X, SEXP Theta);
SEXP prexa_selective_OLS_B(SEXP X, SEXP S);
SEXP prexa_largestLambda(SEXP X);
SEXP prexa_moderate_B_per_column(SEXP X, SEXP Theta);
SEXP prexa_largestLambda_per_column(SEXP X);
// Empty parentheses mean no parameters in C++, hence the count 0 in the table.
SEXP prexa_heap_in_use();
SEXP prexa_waiting_solves(SEXP slots);
SEXP prexa_gram_kernel(SEXP kernel);
SEXP prexa_team_size(SEXP threads, SEXP work, SEXP parts);
SEXP prexa_srl_fit(SEXP X, SEXP Theta, SEXP lambda, SEXP selector, SEXP random,
                   SEXP threads, SEXP budget, SEXP shared, SEXP sparse);
SEXP prexa_srl_check(SEXP X, SEXP Theta, SEXP lambda, SEXP selector, SEXP random,
                     SEXP threads);
SEXP prexa_srl_prepare(SEXP X, SEXP Theta, SEXP lambda, SEXP selector, SEXP threads,
                       SEXP budget);
SEXP prexa_srl_columns(SEXP X, SEXP Theta, SEXP lambda, SEXP selector, SEXP random,
                       SEXP threads, SEXP columns, SEXP seeds, SEXP shared, SEXP sparse);
SEXP prexa_srl_release(SEXP shared);
SEXP prexa_srl_products(SEXP shared);
SEXP prexa_all_finite(SEXP x);
SEXP prexa_column_largest(SEXP X);
// Bx, Bi, Bp here, but Bp, Bi, Bx in the entries below. Every parameter is a SEXP, so neither the
// compiler nor R's count check notices swapped arguments.
SEXP prexa_update_theta_sparse(SEXP X, SEXP Bx, SEXP Bi, SEXP Bp, SEXP weights,
                               SEXP lambda);
SEXP prexa_refit_rss(SEXP Z, SEXP Bp, SEXP Bi, SEXP Bx, SEXP prev_Bp,
                     SEXP prev_Bi, SEXP prev_Bx, SEXP prev_rss, SEXP threads);
SEXP prexa_residual_norms(SEXP Y, SEXP Bp, SEXP Bi, SEXP Bx, SEXP Theta,
                          SEXP threads);
SEXP prexa_row_distances(SEXP Z, SEXP Bp, SEXP Bi, SEXP Bx, SEXP weights);
SEXP prexa_residuals(SEXP Z, SEXP Bp, SEXP Bi, SEXP Bx, SEXP threads);
SEXP prexa_graph_counts(SEXP Bp, SEXP Bi, SEXP Bx, SEXP p);
SEXP prexa_column_scaling(SEXP X, SEXP unit, SEXP use);
SEXP prexa_scale_columns(SEXP X, SEXP center, SEXP scale, SEXP unit);
SEXP prexa_robust_columns(SEXP X);
SEXP prexa_column_skewness(SEXP X);
SEXP prexa_pull_cells(SEXP X, SEXP center, SEXP spread, SEXP bound);
SEXP prexa_robust_distances(SEXP X, SEXP center, SEXP spread);
SEXP prexa_cell_scores(SEXP Z, SEXP cleaned, SEXP R, SEXP scale, SEXP spread, SEXP threshold,
                       SEXP quartile);
}  // extern "C"

// The name is both turned into a string and used as the address, so R finds a routine under
// exactly its C name: ENTRY(prexa_srl_fit, 9) gives {"prexa_srl_fit", (DL_FUNC)&prexa_srl_fit, 9}.
// The cast drops the signature, so the compiler cannot check nargs against the declaration.
#define ENTRY(name, nargs) {#name, (DL_FUNC)&name, nargs}

// R reads the entries up to the one with a null name, so a new entry goes before that last row;
// one placed after it would not be registered.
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
    ENTRY(prexa_residuals, 5),
    ENTRY(prexa_graph_counts, 4),
    ENTRY(prexa_column_scaling, 3),
    ENTRY(prexa_scale_columns, 4),
    ENTRY(prexa_robust_columns, 1),
    ENTRY(prexa_column_skewness, 1),
    ENTRY(prexa_pull_cells, 4),
    ENTRY(prexa_robust_distances, 3),
    ENTRY(prexa_cell_scores, 7),
    {nullptr, nullptr, 0}};

// R calls this when it loads the library and finds it by name, R_init_ followed by the library's
// name, so it must stay visible and keep that name.
extern "C" attribute_visible void R_init_prexa(DllInfo *dll) {
  // The null tables are those for .C, .Fortran and .External, in the order .C, .Call, .Fortran,
  // .External.
  R_registerRoutines(dll, nullptr, call_entries, nullptr, nullptr);
  // With lookup off, a routine missing from the table is not found by its name, even if the
  // library exports it.
  R_useDynamicSymbols(dll, FALSE);
  // Done at load, so the handlers are in place before R can call an entry.
  register_fork_handlers();
}
