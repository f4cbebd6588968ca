\name{cd_sqR_Lasso_solve_loop}
\alias{cd_sqR_Lasso_solve_loop}
\title{Square-Root Lasso of One Column on the Others, by Coordinate Descent}
\description{
The column step behind \code{\link{srL_B}} with \code{solver = "cd"}:
regresses column \code{j} of \code{X}, less column \code{j} of \code{Theta}
when given, on all other columns of \code{X} by coordinate descent, and
returns the negated coefficients, as column \code{j} of a coefficient
matrix \code{B} stores them.
}
\usage{
cd_sqR_Lasso_solve_loop(X, Theta = NULL, lambda, j, random = 0L)
}
\arguments{
  \item{X}{numeric matrix, \eqn{n \times p}{n x p}, finite.
    A data frame of numeric columns, or a \pkg{Matrix} object (sparse or
    dense), is converted to a dense matrix; a data frame's other columns are
    an error that names them.}
  \item{Theta}{\code{NULL} or a finite numeric \eqn{n \times p}{n x p}
    outlier matrix; only its column \code{j} is used.}
  \item{lambda}{non-negative penalty level.}
  \item{j}{the response column, from 1 to \eqn{p}.}
  \item{random}{visiting order, as in \code{\link{cd_sqR_Lasso}}. With
    \code{random = 1} and a single column there is no other coordinate to
    draw, so the single-step sweeps take no step.}
}
\details{
With \eqn{y_j = \Theta_j - X_j}{y_j = Theta_j - X_j} (\eqn{-X_j} when
\code{Theta} is \code{NULL}) the problem solved is
\deqn{\min_{\beta:\ \beta_j = 0} \; \|y_j - X\beta\|_2 + \frac{\lambda}{\sqrt n}\|\beta\|_1 ,}{min over beta with beta_j = 0 of ||y_j - X beta||_2 + (lambda / sqrt(n)) ||beta||_1 ,}
so the result is the negated square-root Lasso fit of
\eqn{X_j - \Theta_j}{X_j - Theta_j} at penalty level
\eqn{\lambda/\sqrt n}{lambda / sqrt(n)}. The run is that of
\code{\link{cd_sqR_Lasso}} (active sets in cyclic order, a response
normalised to mean square 1, exact fits, the stopping test with its duality
gap) with tolerances \eqn{10^{-4}} on the change of the coefficients and
\eqn{10^{-6}} on the gaps. This function keeps the working residual;
\code{\link{srL_B}} solves the same problems from the shared Gram matrix,
with the same results to the tolerance.
}
\value{
A list with components \code{coef}, a numeric vector of length \eqn{p} whose
entry \code{j} is exactly 0, and \code{status}: \code{0} when the stopping
test was met, \code{-1} when the sweep budget ran out (with a warning from
the R function; or, from the native routine called directly, at once on
non-finite data).
}
\seealso{\code{\link{cd_sqR_Lasso}}, \code{\link{srL_B}}.}
\examples{
X <- cbind(c(1, 3), c(1, 1))
cd_sqR_Lasso_solve_loop(X, NULL, lambda = sqrt(2), j = 1)
}
