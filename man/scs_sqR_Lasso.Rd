\name{scs_sqR_Lasso}
\alias{scs_sqR_Lasso}
\title{Square-Root Lasso as a Second-Order Cone Program}
\description{
Fits the square-root Lasso of a response on the columns of a data matrix,
with a penalty that weighs each coefficient by the norm of its column, by
writing it as one second-order cone program and solving it with the 'SCS'
conic solver.
}
\usage{
scs_sqR_Lasso(X, y, lambda)
}
\arguments{
  \item{X}{numeric matrix, \eqn{n \times p}{n x p} (observations in rows),
    \eqn{n \ge 1}{n >= 1}. Integer and logical matrices are converted to
    double.
    A data frame of numeric columns, or a \pkg{Matrix} object (sparse or
    dense), is converted to a dense matrix; a data frame's other columns are
    an error that names them.}
  \item{y}{numeric response of length \eqn{n}. \code{X} and \code{y}
    must be finite.}
  \item{lambda}{non-negative penalty level.}
}
\details{
The objective is
\deqn{\min_\beta \; \|y - X\beta\|_2 + \lambda \sum_j |\beta_j| \frac{\|X_j\|_2}{\sqrt n} ,}{min_beta ||y - X beta||_2 + lambda sum_j |beta_j| ||X_j||_2 / sqrt(n) ,}
so on columns scaled to norm \eqn{\sqrt n}{sqrt(n)} it is the objective of
\code{\link{cd_sqR_Lasso}}.

Each column \eqn{X_j} is rescaled by \eqn{w_j = \sqrt n / \|X_j\|_2}{w_j =
sqrt(n) / ||X_j||_2} and the program solved over \eqn{v = \beta / w}{v =
beta / w}, with variables \eqn{u} (bounds on \eqn{|v_j|}), \eqn{v}, the
residual \eqn{r} and a bound \eqn{\tau}{tau} on \eqn{\|r\|_2}{||r||_2}: it
minimises \eqn{\lambda \sum_j u_j + \tau}{lambda sum_j u_j + tau} subject to
\eqn{r = y - X W v}, \eqn{u_j \ge |v_j|}{u_j >= |v_j|} and
\eqn{\tau \ge \|r\|_2}{tau >= ||r||_2}. Entries of \code{X} equal to zero
are not stored in the solver's constraint matrix. The program is solved
for the response divided by its norm and the coefficients scaled back (the
fit is equivariant: \eqn{\beta(a y) = a \beta(y)}{beta(a y) = a beta(y)}),
so its accuracy does not depend on the scale of \code{y}. A zero response,
or a penalty at which \eqn{\beta = 0}{beta = 0} is optimal
(\eqn{\lambda \ge \max_j |X_j^\top y| \sqrt n / (\|X_j\|_2
\|y\|_2)}{lambda >= max_j |X_j'y| sqrt(n) / (||X_j||_2 ||y||_2)}), gives
\eqn{\beta = 0}{beta = 0} with \code{status} \code{1} without calling the
solver.

The solver runs with fixed settings: tolerance \eqn{10^{-3}}, at most 2500
iterations, no data normalisation, relaxation 1.8, initial scale 20 (not
the general default of 5: fewer iterations on these programs), \code{rho_x}
\eqn{10^{-3}}, silent, with Anderson acceleration (of SCS's type II,
memory 10, every second iteration, when there are more regressors than
observations; SCS's defaults otherwise). SCS is first asked for
\eqn{0.35 \epsilon / \sqrt m}{0.35 eps / sqrt(m)} in its own infinity-norm
test (\eqn{\epsilon / \sqrt m}{eps / sqrt(m)} for the columns of
\code{\link{srL_B}}), which seldom stops it before the conditions below
hold and so spares a new start. The solver starts from
\eqn{\beta = 0}{beta = 0} with a feasible dual point; a column of
\code{\link{srL_B}} starts instead from a guess of its coefficients (on the
few regressors that violate the optimality of \eqn{\beta = 0}{beta = 0},
the values that meet the optimality condition there with equality), which
saves some 40 \% of the iterations; the result is the solver's either way,
held to the same conditions. The
tolerance has the meaning described in \code{\link{scs_SOCP_solve}}
(two-norm residuals over all rows of the program); in addition,
\code{status} \code{1} requires the relative duality gap of the
square-root Lasso at the returned coefficients to be at most
\eqn{10^{-3}}{1e-3}, certified by a dual point, so that the objective is
within that fraction of the optimum.  With \eqn{\lambda = 0}{lambda = 0}
(least squares) no such dual point exists; the least-squares optimum is
computed directly (pivoted QR) and \code{status} \code{1} requires the
objective to be within \eqn{10^{-3}}{1e-3} of it, relative to the objective
(absolute \eqn{10^{-6} \|y\|_2}{1e-6 ||y||} for exact fits). Until both hold,
the solver continues from the point it reached with a tighter tolerance,
within the 2500 iterations. A relative gap is hard to certify where the
optimum is nearly zero (with \eqn{p \ge n}{p >= n} and a tiny
\eqn{\lambda}{lambda}, an exact fit of small norm): such fits may end with
\code{status} \code{2}. Coefficients that are zero at the optimum
typically come out as small numbers rather than exact zeros.

A column of \code{X} that is all zeros (or so small that its scale factor
would overflow) gets scale factor 0 instead of an infinite one: it takes no
part in the fit and its coefficient is exactly 0.
}
\value{
A list with components
\item{beta}{numeric vector of the \eqn{p} coefficients;}
\item{status}{the outcome (every one but \code{1} comes with a warning
  from the R function): \code{1} solved to the tolerance described
  under Details, \code{2} solved inaccurately (the iteration limit was
  reached first); otherwise the solver's code: \code{-1}
  unbounded, \code{-2} infeasible, \code{-3} indeterminate, \code{-4}
  failed, \code{-6} and \code{-7} inaccurately unbounded and infeasible.
  \code{beta} is computed from whatever the solver returned, whatever the
  code.}
}
\seealso{\code{\link{cd_sqR_Lasso}} for coordinate descent;
\code{\link{scs_SOCP_solve}} for general cone programs.}
\examples{
## one column of norm sqrt(n): the objective is ||y - x b|| + lambda |b|,
## minimised at b = 1 when lambda = 1
fit <- scs_sqR_Lasso(matrix(c(1, 1), 2, 1), c(1, 3), lambda = 1)
fit$status
round(fit$beta, 3)

set.seed(1)
X <- matrix(rnorm(100 * 10), 100, 10)
y <- drop(X[, 1:3] \%*\% c(2, -1, 1) + rnorm(100))
round(scs_sqR_Lasso(X, y, lambda = 2)$beta, 3)
## the same fit by coordinate descent, on columns of norm sqrt(n)
Xs <- sweep(X, 2, sqrt(colSums(X^2) / nrow(X)), "/")
all.equal(scs_sqR_Lasso(Xs, y, 2)$beta, cd_sqR_Lasso(Xs, y, 2)$beta,
          tolerance = 1e-2)
}
