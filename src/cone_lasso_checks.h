// The square-root Lasso program's further conditions for "solved" and its
// starting point (src/cone_lasso_checks.cpp), for its solve
// (src/cone_lasso.cpp).
#ifndef PREXA_CONE_LASSO_CHECKS_H
#define PREXA_CONE_LASSO_CHECKS_H

#include "cone.h"
#include "cone_program.h"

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

#endif  // PREXA_CONE_LASSO_CHECKS_H
