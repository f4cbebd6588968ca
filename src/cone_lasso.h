// The square-root Lasso as a second-order cone program: the program's
// records (src/cone_lasso.cpp builds and solves them), the further
// conditions for "solved" and the starting point (src/cone_lasso_checks.cpp),
// shared with the test entries (src/test_entries.cpp).
#ifndef PREXA_CONE_LASSO_H
#define PREXA_CONE_LASSO_H

#include "cone.h"

// Sizes of the program with q regressors; capacity is the room for a dense X.
struct ProgramSizes {
  size_t q, capacity, vars, rows;
};

inline ProgramSizes program_sizes(int n, int q) {
  const size_t nn = (size_t)n, qq = (size_t)q;
  return {qq, nn * qq + 2 * nn + 4 * qq + 1, nn + 2 * qq + 1,
          2 * (nn + qq) + 1};
}


struct LassoProgram {
  int n;            // observations
  int q;            // regressors
  int m;            // rows: 2(n + q) + 1
  int vars;         // variables: n + 2q + 1
  size_t capacity;  // allocated entries of Ax and Ai (room for a dense X)
  double *w;        // q scale factors
  double *Ax;       // values of A
  int *Ai;          // row indices of A
  int *Ap;          // column starts of A, vars + 1
  double *b;        // m
  double *c;        // vars
  int *cone_q;      // the one second-order cone size
};

void release_program(LassoProgram *pg);
// (X W)_l'u over the equality rows, and r <- r - (X W)_l v.
double regressor_dot(const LassoProgram *pg, int l, const double *u);
void regressor_subtract(const LassoProgram *pg, int l, double v, double *r);
// Everything but the response, for the regressors "all columns of X except
// skip"; 0 or PREXA_OUT_OF_MEMORY.
int build_program(const double *X, int n, int p, int skip, double lambda,
                  LassoProgram *pg);
void set_response(LassoProgram *pg, const double *y);
void set_negated_response(LassoProgram *pg, const double *Xj, const double *Theta_j);

// The duality gap of the square-root Lasso (lambda > 0) and the distance to
// the least-squares optimum (lambda = 0) as further conditions for "solved"
// (ConeCheck measures), and the starting point handed to SCS.
struct LassoGapCheck {
  const LassoProgram *pg;
  double lambda;
  double eps;
  double *scratch;  // n doubles
};
double lasso_gap_ratio(const double *x, const double *y, const void *context);

struct LeastSquaresCheck {
  const LassoProgram *pg;
  double optimum;   // the least-squares residual norm
  double eps;
  double *scratch;  // n doubles
};
double least_squares_gap_ratio(const double *x, const double *y, const void *context);
double least_squares_optimum(const LassoProgram *pg);
bool starting_point(const LassoProgram *pg, double lambda, bool guess, Sol *sol);

// y on all columns of X (skip < 0), or column skip of X less Theta's,
// negated, on the other columns: the status, PREXA_OUT_OF_MEMORY or
// PREXA_INTERRUPTED (seen on R's thread, or through a team's stop flag
// `stop`, read between chunks of iterations; null: none).
int sqrt_lasso_cone(const double *X, const double *y, const double *Theta,
                    double lambda, int n, int p, int skip, double *out,
                    bool on_r_thread, const int *stop = nullptr);
// The R error for programs beyond 32-bit indices (R thread).
void check_program_size(int n, int p);

#endif  // PREXA_CONE_LASSO_H
