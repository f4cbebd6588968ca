// The square-root Lasso as a second-order cone program: its records, built
// and read by src/cone_program.cpp, solved by src/cone_lasso.cpp, checked
// and started by src/cone_lasso_checks.cpp, and shown to the tests.
#ifndef PREXA_CONE_PROGRAM_H
#define PREXA_CONE_PROGRAM_H

#include "prexa.h"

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

#endif  // PREXA_CONE_PROGRAM_H
