\name{largestLambda}
\alias{largestLambda}
\title{Largest penalty level from the least-squares residuals}
\description{
  Regresses every column of \code{X} by ordinary least squares (no
  intercept) on all the other columns, scales the squared residuals of each
  column to sum 1, and returns the square root of the largest row sum of
  the scaled matrix.
}
\usage{
largestLambda(X)
}
\arguments{
  \item{X}{numeric matrix, \eqn{n \times p}{n x p} (\eqn{n \ge 1}{n >= 1},
    \eqn{p \ge 1}{p >= 1}) of finite values; integer and logical matrices
    are converted to double.
    A data frame of numeric columns, or a \pkg{Matrix} object (sparse or
    dense), is converted to a dense matrix; a data frame's other columns are
    an error that names them.}
}
\details{
  With \eqn{r_{ij}}{r_ij} the residual of observation \eqn{i} in the
  regression of column \eqn{j} on the others and
  \eqn{s_j = \sum_i r_{ij}^2}{s_j = sum_i r_ij^2},
  \deqn{\lambda = \sqrt{\max_i \sum_j r_{ij}^2 / s_j}.}{lambda = sqrt(max_i sum_j r_ij^2 / s_j).}
  Every column of the scaled matrix sums to 1, so
  \eqn{\sqrt{p/n} \le \lambda \le \sqrt{p}}{sqrt(p/n) <= lambda <= sqrt(p)}.
  \eqn{\lambda} does not change when a column of \code{X} is multiplied by
  a nonzero number, nor when the rows or the columns are permuted.

  The regressions are computed as in \code{\link{moderate_B}}: columns
  scaled to unit norm, one shared factorisation of the Gram matrix when it is
  well conditioned (the residuals of all regressions are then
  \eqn{X \Omega D^{-1}}{X Omega D^(-1)}, \eqn{D} the diagonal of
  \eqn{\Omega}{Omega}), one system per regression otherwise.

  With \eqn{p = 1} there are no regressors and the residual is \code{X}
  itself: \eqn{\lambda = \max_i |x_i| / \|x\|_2}{lambda = max |x_i| / ||x||_2}.
}
\value{
  A numeric vector of length 1, with no attributes.
}
\section{Singular regressions and exact fits}{
  The result is \code{NaN}, with a warning saying which of the two causes
  occurred, when
  \itemize{
    \item the Gram matrix of some regression is singular or numerically
      singular (its Cholesky factorisation breaks down, or the reciprocal
      condition estimate of its Gram matrix, columns scaled to unit norm, is
      below the machine epsilon), or
    \item some column is reproduced exactly by the others: its residual sum
      of squares \eqn{s_j} is 0 up to rounding, that is, the residual norm
      is at most \code{sqrt(.Machine$double.eps)} times the norm of the
      column (an all-zero column included).
  }
  An exact collinearity among the columns always shows both. Missing or
  infinite values in \code{X} are an error.
}
\seealso{\code{\link{moderate_B}}}
\examples{
set.seed(3)
X <- matrix(rnorm(200), 40, 5)
largestLambda(X)
# the same by hand
R <- sapply(1:5, function(j) lm.fit(X[, -j], X[, j])$residuals)
sqrt(max(rowSums(sweep(R^2, 2, colSums(R^2), "/"))))
}
\keyword{regression}
