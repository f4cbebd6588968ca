// The square-root Lasso as a second-order cone program: building its
// records, and the products of its regressors that the checks and the
// starting point read (see cone_program.h).
#include "cone_program.h"
#include "linalg.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// The program.
//
// With q regressors, each rescaled to norm sqrt(n) by its factor w_l, the
// variables are u (q), v (q), r (n) and tau (1), and the rows
//   0 .. n-1          zero cone:   r_i + sum_l X[i, g(l)] w_l v_l = b_i
//   n .. n+q-1        nonnegative: u_l + v_l >= 0
//   n+q .. n+2q-1     nonnegative: u_l - v_l >= 0
//   n+2q .. 2n+2q     second-order cone: tau >= ||r||
// with cost lambda sum u_l + tau, so that the optimum is the square-root
// Lasso of b on X W; the coefficients are W v.
//
// The square-root Lasso is equivariant, beta(a y) = a beta(y), so the
// program is solved for the response divided by its norm and the
// coefficients are scaled back: the solver's tolerances then mean the same
// whatever the scale of y, down to 1e-300 and up to 1e300.
// ---------------------------------------------------------------------------

void release_program(LassoProgram *pg) {
  std::free(pg->w);
  std::free(pg->Ax);
  std::free(pg->Ai);
  std::free(pg->Ap);
  std::free(pg->b);
  std::free(pg->c);
  std::free(pg->cone_q);
  std::memset(pg, 0, sizeof(*pg));
}

// Column of X behind regressor l: the columns other than `skip`, ascending
// (skip < 0 keeps them all).
static inline int regressor_column(int l, int skip) {
  return skip >= 0 && l >= skip ? l + 1 : l;
}

// (X W)_l'u over the equality rows: the products of regressor l's column of
// A (the column of v_l) with an n-vector.
double regressor_dot(const LassoProgram *pg, int l, const double *u) {
  const int col = pg->q + l;
  return csc_column_dot(pg->Ax, pg->Ai, pg->Ap[col], pg->Ap[col + 1], pg->n, u);
}

// r <- r - (X W)_l v.
void regressor_subtract(const LassoProgram *pg, int l, double v, double *r) {
  const int col = pg->q + l;
  csc_column_subtract(pg->Ax, pg->Ai, pg->Ap[col], pg->Ap[col + 1], pg->n, v, r);
}

// Builds everything but the response (the first n entries of b, left 0) for
// the regressors "all columns of X except skip".  Returns 0, or
// PREXA_OUT_OF_MEMORY when the arrays cannot be had or the program would not
// fit SCS's 32-bit indices.  No R API calls.
int build_program(const double *X, int n, int p, int skip, double lambda,
                  LassoProgram *pg) {
  std::memset(pg, 0, sizeof(*pg));
  const int q = skip >= 0 ? p - 1 : p;
  const ProgramSizes sz = program_sizes(n, q);
  if (sz.capacity > (size_t)INT_MAX || sz.rows > (size_t)INT_MAX)
    return PREXA_OUT_OF_MEMORY;

  pg->n = n;
  pg->q = q;
  pg->m = (int)sz.rows;
  pg->vars = (int)sz.vars;
  pg->capacity = sz.capacity;
  pg->w = alloc_doubles(sz.q);
  pg->Ax = alloc_doubles(sz.capacity);
  pg->Ai = alloc_ints(sz.capacity);
  pg->Ap = alloc_ints(sz.vars + 1);
  pg->b = alloc_doubles(sz.rows);
  pg->c = alloc_doubles(sz.vars);
  pg->cone_q = alloc_ints(1);
  if (!pg->w || !pg->Ax || !pg->Ai || !pg->Ap || !pg->b || !pg->c ||
      !pg->cone_q) {
    release_program(pg);
    return PREXA_OUT_OF_MEMORY;
  }

  // Scale factors.  A column of zeros has norm 0; its factor is set to 0
  // (not infinity), so its v column keeps only its two fixed entries and its
  // coefficient comes out 0.  The same holds for a column so small that the
  // factor would overflow.
  const double sqrt_n = std::sqrt((double)n);
  for (int l = 0; l < q; l++) {
    const double *Xl = X + (ptrdiff_t)n * regressor_column(l, skip);
    const double norm = F77_CALL(dnrm2)(&n, Xl, &kIncOne);
    double w = sqrt_n / norm;
    if (norm == 0.0 || std::isinf(w)) w = 0.0;
    pg->w[l] = w;
  }

  // A, column by column, entries in ascending row order.
  int nnz = 0, col = 0;
  auto entry = [pg, &nnz](int row, double value) {
    pg->Ai[nnz] = row;
    pg->Ax[nnz] = value;
    nnz++;
  };
  for (int l = 0; l < q; l++) {  // u_l
    pg->Ap[col++] = nnz;
    entry(n + l, -1.0);
    entry(n + q + l, -1.0);
  }
  for (int l = 0; l < q; l++) {  // v_l
    pg->Ap[col++] = nnz;
    const double *Xl = X + (ptrdiff_t)n * regressor_column(l, skip);
    const double w = pg->w[l];
    // exact zeros (+0 and -0) are left out; NaN is kept
    for (int i = 0; i < n; i++)
      if (Xl[i] != 0.0) entry(i, Xl[i] * w);
    entry(n + l, -1.0);
    entry(n + q + l, 1.0);
  }
  for (int i = 0; i < n; i++) {  // r_i
    pg->Ap[col++] = nnz;
    entry(i, 1.0);
    entry(n + 2 * q + 1 + i, 1.0);
  }
  pg->Ap[col++] = nnz;  // tau
  entry(n + 2 * q, -1.0);
  pg->Ap[col] = nnz;

  for (int l = 0; l < q; l++) pg->c[l] = lambda;
  pg->c[n + 2 * q] = 1.0;
  pg->cone_q[0] = n + 1;
  return 0;
}

// Response y as is.
void set_response(LassoProgram *pg, const double *y) {
  F77_CALL(dcopy)(&pg->n, y, &kIncOne, pg->b, &kIncOne);
}

// Response of the column-wise regression, entering negated:
// Theta_j - X_j, or -X_j without Theta.
void set_negated_response(LassoProgram *pg, const double *Xj,
                          const double *Theta_j) {
  for (int i = 0; i < pg->n; i++)
    pg->b[i] = Theta_j ? Theta_j[i] - Xj[i] : -Xj[i];
}
