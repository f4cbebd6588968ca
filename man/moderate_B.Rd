\name{moderate_B}
\alias{moderate_B}
\title{Least-squares coefficient matrix of every column on the others}
\description{
  Regresses every column of \code{X} by ordinary least squares (no
  intercept) on all the other columns of \code{X} and gathers the \eqn{p}
  regressions into the \eqn{p \times p}{p x p} coefficient matrix \code{B}.
  With an outlier matrix \code{Theta}, the response of regression \eqn{j}
  is \code{X[, j] - Theta[, j]}; the regressors are always the columns of
  \code{X} itself.
}
\usage{
moderate_B(X, Theta = NULL)
}
\arguments{
  \item{X}{numeric matrix, \eqn{n \times p}{n x p} (\eqn{n \ge 1}{n >= 1},
    \eqn{p \ge 1}{p >= 1}) of finite values; integer and logical matrices
    are converted to double. \eqn{n p}{n * p} and \eqn{p^2} must stay
    below \eqn{2^{31}}.
    A data frame of numeric columns, or a \pkg{Matrix} object (sparse or
    dense), is converted to a dense matrix; a data frame's other columns are
    an error that names them.}
  \item{Theta}{\code{NULL} or a numeric matrix of finite values with the
    dimensions of \code{X}.}
}
\details{
  Layout of \code{B}: column \eqn{j} belongs to the regression of
  \code{X[, j]}. It holds exactly 1 at row \eqn{j} and, at every other row
  \eqn{k}, the \emph{negated} coefficient of \code{X[, k]} in that
  regression, so that \code{X \%*\% B[, j]} is the residual of regression
  \eqn{j} (less \code{Theta[, j]} when \code{Theta} is given). For
  \eqn{p = 3}:
  \preformatted{
        [,1]     [,2]     [,3]
  [1,]  1       -b_21    -b_31
  [2,] -b_12     1       -b_32
  [3,] -b_13    -b_23     1
  }
  where \eqn{b_{jk}}{b_jk} is the coefficient of column \eqn{k} in the
  regression of column \eqn{j}.

  Computation: the columns of \code{X} are first scaled to unit norm, so
  that data of any magnitude (\code{X * 1e300} as well as
  \code{X * 1e-300}) give the same, representable Gram matrix
  \eqn{G}; the coefficients are scaled back at the end. All regressions share
  \eqn{G} and one Cholesky factorisation of it: with
  \eqn{\Omega = G^{-1}}{Omega = G^(-1)}, column \eqn{j} of \code{B} is
  \eqn{\Omega_{\cdot j} / \Omega_{jj}}{Omega[, j] / Omega[j, j]} (rescaled),
  and with \code{Theta} the block-inverse identity gives the coefficients
  for the shifted responses from the same \eqn{\Omega}{Omega}. This costs
  \eqn{O(n p^2 + p^3)}{O(n p^2 + p^3)} operations in all. It is used only
  when \eqn{G} is well conditioned enough that no regression can be
  numerically singular (reciprocal condition estimate in the 1-norm at least
  \eqn{100 p} times the machine epsilon; with \code{Theta}, whose
  coefficients follow from \eqn{\Omega}{Omega} by a correction that is less
  accurate, at least \code{sqrt(.Machine$double.eps)}); otherwise, for
  instance when some column is an exact or near combination of others,
  every regression solves its own system on its submatrix of \eqn{G}, with
  its own condition check, at \eqn{O(p^3)}{O(p^3)} per regression, so that
  the regressions that are still well posed keep their correct
  coefficients. The computation can be interrupted.
}
\value{
  A list with elements
  \item{B}{the \eqn{p \times p}{p x p} coefficient matrix described above.}
  \item{t}{numeric vector of length \eqn{p}. With \code{Theta},
    \code{t[j]} is the Euclidean norm of the residual,
    \eqn{\|X B_{\cdot j} - \Theta_{\cdot j}\|_2}{||X B[, j] - Theta[, j]||_2}.
    Without \code{Theta} it is not computed and holds \code{NA_real_}.}
}
\section{Singular regressions}{
  When the Gram matrix of a regression is singular or numerically singular
  (its Cholesky factorisation breaks down, or the reciprocal condition
  estimate of its Gram matrix, columns scaled to unit norm, is below the
  machine epsilon, as \code{\link{solve}} decides), for instance because of
  an exact collinearity among its regressors or because \eqn{n < p - 1}, the
  coefficients of that regression are \code{NaN}: its column of \code{B}
  holds \code{NaN} off the diagonal and 1 on it, and its \code{t} is
  \code{NaN}. A single warning gives the number of such regressions. The
  other regressions are unaffected.

  Missing or infinite values in \code{X} or \code{Theta} are an error.
}
\section{One column}{
  With \eqn{p = 1} there are no regressors: \code{B} is the \eqn{1 \times 1}{1 x 1}
  matrix 1 and, with \code{Theta}, \code{t} is
  \eqn{\|X - \Theta\|_2}{||X - Theta||_2}.
}
\seealso{\code{\link{selective_OLS_B}} for regressions on a prescribed
  support, \code{\link{largestLambda}}.}
\examples{
set.seed(1)
X <- matrix(rnorm(60), 20, 3)
fit <- moderate_B(X)
fit$B
# column 2 against lm.fit, without intercept
-lm.fit(X[, -2], X[, 2])$coefficients
fit$B[-2, 2]
# residual norms with an outlier matrix
moderate_B(X, Theta = matrix(0, 20, 3))$t
}
\keyword{regression}
