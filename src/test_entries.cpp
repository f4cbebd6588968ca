// The .Call entries that exist for the tests only: the visiting-order draw,
// the square-root Lasso cone program as built and its column solve, the
// least-squares routines on their careful route, the heap in use, the test
// switches and counts (test_hooks.h) of the on-demand route's waiting solves
// and of the kernel of the Gram products, and the thread rule.  The R layer
// reaches them through R/testing.R.
#include "cone_lasso.h"
#include "cone_program.h"
#include "gram.h"
#include "ls.h"
#include "test_hooks.h"
#include "threads.h"

#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// .Call entry that exposes the visiting-order draw to R code and the tests.
extern "C" SEXP prexa_sample(SEXP n_) {
  const int n = int_scalar(n_, "n");
  if (n < 0) arg_error("n", "must not be negative");
  SEXP perm = PROTECT(Rf_allocVector(INTSXP, n));
  GetRNGstate();
  sample(n, INTEGER(perm));
  PutRNGstate();
  UNPROTECT(1);
  return perm;
}

// The built program, with the response as given (the solve divides it by
// its norm), for the tests.  j is zero-based: -1 regresses y on all columns,
// otherwise column j (less Theta's, when given) enters negated and y is not
// read.  Ax and Ai come back at their allocated length; Ap's last entry
// counts the stored ones.
extern "C" SEXP prexa_sqrt_lasso_program(SEXP X_, SEXP y_, SEXP lambda_,
                                         SEXP j_, SEXP Theta_) {
  int n, p;
  data_dims(X_, "X", &n, &p);
  if (n < 1) arg_error("X", "must have at least one row");
  check_program_size(n, p);
  const double lambda = finite_penalty_scalar(lambda_, "lambda");
  const int j = column_index(j_, "j", p, true);
  const double *y = j < 0 ? real_array(y_, "y", n) : nullptr;
  const double *Theta =
      j < 0 ? nullptr : optional_real_matrix(Theta_, "Theta", n, p);

  // every R object before the build, so that nothing can raise while the
  // program's memory is held
  ProgramSizes sz = program_sizes(n, j >= 0 ? p - 1 : p);
  const char *names[] = {"Ax", "Ai", "Ap", "b", "c", "f", "l", "q", "w"};
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 9));
  set_list_names(result, names, 9);
  const SEXPTYPE types[] = {REALSXP, INTSXP, INTSXP, REALSXP, REALSXP,
                            INTSXP,  INTSXP, INTSXP, REALSXP};
  const R_xlen_t lengths[] = {(R_xlen_t)sz.capacity, (R_xlen_t)sz.capacity,
                              (R_xlen_t)sz.vars + 1, (R_xlen_t)sz.rows,
                              (R_xlen_t)sz.vars, 1, 1, 1, (R_xlen_t)sz.q};
  for (int k = 0; k < 9; k++)
    SET_VECTOR_ELT(result, k, Rf_allocVector(types[k], lengths[k]));

  LassoProgram pg;
  if (build_program(REAL(X_), n, p, j, lambda, &pg) != 0)
    raise_outcome(PREXA_OUT_OF_MEMORY, "prexa_sqrt_lasso_program");
  if (j < 0)
    set_response(&pg, y);
  else
    set_negated_response(&pg, REAL(X_) + (ptrdiff_t)n * j,
                         Theta ? Theta + (ptrdiff_t)n * j : nullptr);
  std::memcpy(REAL(VECTOR_ELT(result, 0)), pg.Ax, sizeof(double) * sz.capacity);
  std::memcpy(INTEGER(VECTOR_ELT(result, 1)), pg.Ai, sizeof(int) * sz.capacity);
  std::memcpy(INTEGER(VECTOR_ELT(result, 2)), pg.Ap, sizeof(int) * (sz.vars + 1));
  std::memcpy(REAL(VECTOR_ELT(result, 3)), pg.b, sizeof(double) * sz.rows);
  std::memcpy(REAL(VECTOR_ELT(result, 4)), pg.c, sizeof(double) * sz.vars);
  INTEGER(VECTOR_ELT(result, 5))[0] = pg.n;
  INTEGER(VECTOR_ELT(result, 6))[0] = 2 * pg.q;
  INTEGER(VECTOR_ELT(result, 7))[0] = pg.cone_q[0];
  if (sz.q > 0)
    std::memcpy(REAL(VECTOR_ELT(result, 8)), pg.w, sizeof(double) * sz.q);
  release_program(&pg);
  UNPROTECT(1);
  return result;
}

// The column-wise solve on the R thread; j is zero-based.
extern "C" SEXP prexa_scs_column(SEXP X_, SEXP Theta_, SEXP lambda_, SEXP j_) {
  int n, p;
  data_dims(X_, "X", &n, &p);
  if (n < 1) arg_error("X", "must have at least one row");
  check_program_size(n, p);
  const double *Theta = optional_real_matrix(Theta_, "Theta", n, p);
  const double lambda = finite_penalty_scalar(lambda_, "lambda");
  const int j = column_index(j_, "j", p);

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP out = PROTECT(Rf_allocVector(REALSXP, p - 1));
  SEXP status = PROTECT(Rf_allocVector(INTSXP, 1));
  const int code = sqrt_lasso_cone(REAL(X_), nullptr, Theta, lambda, n, p, j,
                                   REAL(out), true);
  raise_outcome(code, "scs_sqR_Lasso_solve_loop");
  INTEGER(status)[0] = code;
  const char *names[] = {"coef", "status"};
  const SEXP values[] = {out, status};
  fill_list(result, names, values, 2);
  UNPROTECT(3);
  return result;
}


// The least-squares routines with every regression solved on its own system,
// whatever the condition of the full Gram matrix: the careful route that
// ill-conditioned data take.
extern "C" SEXP prexa_moderate_B_per_column(SEXP X, SEXP Theta) {
  return moderate_B_with_counts(X, Theta, separate_regressions);
}

extern "C" SEXP prexa_largestLambda_per_column(SEXP X) {
  return largestLambda_with_counts(X, lambda_by_regressions);
}

// NA where the C library cannot tell (glibc before 2.33 and other systems).
extern "C" SEXP prexa_heap_in_use() {
  double bytes = NA_REAL;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 mi = mallinfo2();
  bytes = (double)mi.uordblks + (double)mi.hblkhd;
#endif
  return Rf_ScalarReal(bytes);
}

// Sets the single columns of each thread's cache on the on-demand route (0:
// the default) and returns the solves given up while waiting for columns
// and those that formed their own, counted since the process started.
extern "C" SEXP prexa_waiting_solves(SEXP slots_) {
  const int slots = int_scalar(slots_, "slots");
  if (slots < 0) arg_error("slots", "must be a count");
  TestSwitches switches = test_switches();
  switches.column_slots = slots;
  set_test_switches(switches);
  const WaitingCounts counts = waiting_counts();
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(out)[0] = (double)counts.given_up;
  REAL(out)[1] = (double)counts.alone;
  UNPROTECT(1);
  return out;
}

// Sets the best kernel of the Gram products from the next call on (0
// baseline, 1 AVX2, 2 AVX-512; -1 the processor's best, the default) and
// returns the processor's best and the limit set before.
extern "C" SEXP prexa_gram_kernel(SEXP kernel_) {
  const int kernel = int_scalar(kernel_, "kernel");
  if (kernel < -1 || kernel > 2) arg_error("kernel", "must be -1, 0, 1 or 2");
  TestSwitches switches = test_switches();
  switches.kernel_limit = kernel;
  SEXP out = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(out)[0] = gram_kernel_best();
  INTEGER(out)[1] = set_test_switches(switches).kernel_limit;
  UNPROTECT(1);
  return out;
}

// The team team_size() gives for `threads` and a routine's work and parts
// (both doubles), for the tests of the thread rule.
extern "C" SEXP prexa_team_size(SEXP threads_, SEXP work_, SEXP parts_) {
  const int threads = read_threads(threads_, "threads");
  const double work = real_scalar(work_, "work");
  const double parts = real_scalar(parts_, "parts");
  return Rf_ScalarInteger(team_size(threads, work, parts));
}
