\name{cd_sqR_Lasso}
\alias{cd_sqR_Lasso}
\title{Square-Root Lasso by Coordinate Descent}
\description{
Fits the square-root Lasso of a response on the columns of a data matrix by
coordinate descent with a closed-form coordinate update.
}
\usage{
cd_sqR_Lasso(X, y, lambda, random = 0L)
}
\arguments{
  \item{X}{numeric matrix, \eqn{n \times p}{n x p} (observations in rows).
    Integer and logical matrices are converted to double. \code{NA},
    \code{NaN} and infinite values are an error.
    A data frame of numeric columns, or a \pkg{Matrix} object (sparse or
    dense), is converted to a dense matrix; a data frame's other columns are
    an error that names them.}
  \item{y}{numeric response of length \eqn{n}, finite.}
  \item{lambda}{non-negative penalty level.}
  \item{random}{visiting order of the coordinates (a whole number):
    \describe{
      \item{\code{0}}{cyclic, \eqn{1, \dots, p}{1, ..., p} in every sweep;}
      \item{\code{1}}{a cyclic first sweep, then every sweep updates a single
        coordinate drawn uniformly; the budget is \eqn{5000 p} such steps;}
      \item{\code{2}}{a fresh random permutation of the coordinates before
        every sweep;}
      \item{other values}{as \code{0}.}
    }
    Modes 1 and 2 draw from R's random-number generator, so their results
    are reproducible with \code{\link{set.seed}}. Mode 0 leaves the
    generator's state untouched; any other value than 1 and 2 draws nothing.}
}
\details{
The objective is
\deqn{\min_\beta \; \|y - X\beta\|_2 + \lambda \|\beta\|_1 .}{min_beta ||y - X beta||_2 + lambda ||beta||_1 .}
Each coordinate step sets one coefficient to the exact minimiser of the
objective along that coordinate, using the working residual
\eqn{r = y - X\beta}, which follows every change. A coefficient whose column
has \eqn{\|X_k\|_2 < \lambda}{||X_k||_2 < lambda} is always 0; so is the
coefficient of a column of zeros. With \code{lambda = 0} the coordinate step
is the least-squares step.

The response is divided by its root mean square before the solve and the
coefficients are multiplied by it afterwards, so the tolerances below are
relative to the scale of \code{y} (on a response of mean square 1 they are
the figures given) and the solution is equivariant:
\code{cd_sqR_Lasso(X, c * y, lambda)$beta} is \code{c} times
\code{cd_sqR_Lasso(X, y, lambda)$beta} to within the tolerance, for any
\eqn{c > 0}{c > 0}, from \code{1e-300} to \code{1e300}.

In cyclic order (\code{random = 0}) every full sweep that does not meet the
stopping test is followed by sweeps over the nonzero coefficients only,
until their total change is below the tolerance; the stopping test is
evaluated only after full sweeps. The random orders keep their meaning
(every sweep a fresh permutation of all coordinates, or single drawn
coordinates) and sweep all coordinates.

After every full sweep the run stops when the total change of the
coefficients over the sweep is below \eqn{10^{-6}}, a gap between the
objective and a dual estimate (both divided by \eqn{\sqrt n}{sqrt(n)}) is
below \eqn{10^{-8}}, and so is the duality gap at the dual point
\eqn{r / \max(\|r\|_2, \max_k |X_k^\top r| / \lambda)}{r / max(||r||_2, max_k |X_k'r| / lambda)},
which certifies that the objective is within that distance of the optimum.
After the single-step sweeps of \code{random = 1} the test also requires
every coordinate to meet its optimality condition
\eqn{|X_k^\top r| \le \lambda \|r\|_2}{|X_k'r| <= lambda ||r||_2} to within
the gap tolerance, since one step says nothing about the other coordinates.

Exact fits: when \eqn{p \ge n}{p >= n} the residual can reach 0 (below
\eqn{1.5 \times 10^{-8}}{1.5e-8} of the response's norm) before the
optimum, and coordinate steps cannot leave such a fit. With
\code{lambda = 0} the objective is \eqn{\|r\|_2}{||r||_2} itself, and such
a fit counts as optimal only below
\eqn{10^{-8}} of the response's norm; above that (a response near, but
not in, the span of a rank-deficient \code{X}) the run goes on until
\eqn{X^\top r = 0}{X'r = 0} holds to the tolerance. With a penalty the
run asks for a dual point built from the support (it certifies an optimal fit at once) and otherwise
continues with Lasso steps at a scale \eqn{\sigma}{sigma}, minimising
\eqn{\|r\|_2^2/(2\sigma) + \sigma/2 + \lambda\|\beta\|_1}{||r||^2 / (2 sigma) + sigma / 2 + lambda ||beta||_1}
(whose minimum over \eqn{\sigma}{sigma} is the objective) with
\eqn{\sigma \leftarrow \|r\|_2}{sigma <- ||r||} whenever the Lasso at the
current \eqn{\sigma}{sigma} is solved, until the duality gap certifies the
result.

The budget is 5000 sweeps (\eqn{5000 p} single steps in mode 1); active-set
sweeps count as sweeps. A long run can be interrupted; it then ends with
the error \dQuote{cd_sqR_Lasso: interrupted by the user}.
}
\value{
A list with components
\item{beta}{numeric vector of the \eqn{p} coefficients;}
\item{status}{integer: \code{0} when the stopping test was met, \code{-1}
  when the sweep budget ran out first (the R function then warns);
  \code{beta} then holds the coefficients of the last sweep. Runs on exactly collinear columns whose
  optimum is an exact fit can use up the budget this way (coordinate steps
  move weight between collinear columns very slowly). The native routine,
  called directly with non-finite data (or columns whose squares overflow),
  returns \code{-1} at once with \code{NaN} coefficients.}
}
\seealso{\code{\link{scs_sqR_Lasso}} for the same problem (with a
column-scaled penalty) as a cone program; \code{\link{cd_sqR_Lasso_solve_loop}}
for the regression of one column of a matrix on the others.}
\examples{
set.seed(1)
X <- matrix(rnorm(100 * 10), 100, 10)
y <- drop(X[, 1:3] \%*\% c(2, -1, 1) + rnorm(100))
fit <- cd_sqR_Lasso(X, y, lambda = 2)
round(fit$beta, 3)
fit$status
}
