\name{prexa-package}
\alias{prexa-package}
\alias{prexa}
\docType{package}
\title{Sparse Linear Relations Between Variables by Square-Root Lasso}
\description{
Regresses every column of an \eqn{n \times p}{n x p} data matrix on all the
others and gathers the regressions into a \eqn{p \times p}{p x p}
coefficient matrix \code{B}, whose column \eqn{j} holds 1 at row \eqn{j} and
the negated coefficients of regression \eqn{j}, so that
\code{X \%*\% B[, j]} is the residual of that regression.
}
\details{
\describe{
  \item{Coefficient matrices}{\code{\link{moderate_B}} (least squares),
    \code{\link{selective_OLS_B}} (least squares on a given support),
    \code{\link{srL_B}} (square-root Lasso on an OpenMP thread team, by
    coordinate descent or as cone programs for SCS).}
  \item{Outliers}{\code{\link{update_theta}} shrinks the rows of
    \code{X \%*\% B} into an outlier matrix \code{Theta}, which
    \code{moderate_B} and \code{srL_B} subtract from the responses.}
  \item{Penalty level}{\code{\link{largestLambda}}.}
  \item{Single fits and cone programs}{\code{\link{cd_sqR_Lasso}},
    \code{\link{cd_sqR_Lasso_solve_loop}}, \code{\link{scs_sqR_Lasso}},
    \code{\link{scs_SOCP_solve}}.}
}
The three square-root Lasso solvers weigh the penalty differently:
\code{cd_sqR_Lasso} adds \eqn{\lambda \|\beta\|_1}{lambda ||beta||_1};
the column solve of coordinate descent (and \code{srL_B(solver = "cd")})
adds \eqn{(\lambda/\sqrt n) \|\beta\|_1}{(lambda / sqrt(n)) ||beta||_1};
the cone programs add
\eqn{\lambda \sum_k |\beta_k| \|X_k\|_2 / \sqrt n}{lambda sum_k |beta_k| ||X_k||_2 / sqrt(n)}.

The SCS solver is obtained at installation: \code{configure} builds it from
the C source of the CRAN package \pkg{scs} (cached between installations),
or uses the installation named by the environment variable \code{SCS_HOME}.
}
\keyword{package}
