\name{update_theta}
\alias{update_theta}
\title{Outlier Matrix by Weighted Group Shrinkage}
\description{
Computes a new outlier matrix \eqn{\Theta}{Theta} from a data matrix and a
coefficient matrix: every row of \eqn{R = X B} is one group, which is either
set to zero or shrunk towards zero as a whole.
}
\usage{
update_theta(X, B, weights, lambda)
}
\arguments{
  \item{X}{numeric matrix, \eqn{n \times p}{n x p} with \eqn{n, p \ge 1}{n, p >= 1},
    of finite values. Integer and logical matrices are converted to double.
    A data frame of numeric columns, or a \pkg{Matrix} object (sparse or
    dense), is converted to a dense matrix; a data frame's other columns are
    an error that names them.}
  \item{B}{numeric \eqn{p \times p}{p x p} coefficient matrix, or a sparse
    \pkg{Matrix} of that size (for example \code{srL_B(..., sparse = TRUE)$B}),
    whose product with \code{X} is then formed from its nonzeros only
    (\eqn{n \cdot nnz(B)}{n nnz(B)} products instead of
    \eqn{n p^2}{n p^2}; the result equals the dense one to rounding), in the layout
    of the coefficient matrices of this package: column \eqn{j} holds 1 at row
    \eqn{j} and the negated coefficients of the other columns, so that column
    \eqn{j} of \eqn{X B} is the residual of regression \eqn{j}. Any numeric
    \eqn{p \times p}{p x p} matrix of finite values is accepted.}
  \item{weights}{numeric vector of \eqn{p} positive, finite weights
    \eqn{w_1, \dots, w_p}{w_1, ..., w_p}, one per column.}
  \item{lambda}{penalty level: a single positive, finite number.}
}
\details{
Let \eqn{R = X B}, \eqn{R_i}{R_i} its row \eqn{i}, and \eqn{q_j = \lambda w_j}{q_j = lambda w_j}
the threshold of column \eqn{j}. A row inside the ellipsoid
\deqn{\sum_j \left(\frac{R_{ij}}{\lambda w_j}\right)^2 \le 1}{sum_j (R_ij / (lambda w_j))^2 <= 1}
gives a zero row of \eqn{\Theta}{Theta}. (The test is evaluated as
\eqn{\sum_j (R_{ij}/w_j)^2 > \lambda^2}{sum_j (R_ij / w_j)^2 > lambda^2}
for a shrunk row, so a row exactly on the ellipsoid stays zero.) Every other
row is shrunk entry by entry,
\deqn{\Theta_{ij} = R_{ij} \frac{\mu_i}{\lambda w_j + \mu_i},}{Theta_ij = R_ij mu_i / (lambda w_j + mu_i),}
where \eqn{\mu_i > 0}{mu_i > 0} is the root of
\deqn{\sum_j \left(\frac{R_{ij}}{\lambda w_j + \mu}\right)^2 = 1 .}{sum_j (R_ij / (lambda w_j + mu))^2 = 1 .}
With all weights equal to \eqn{w} this is group soft-thresholding: a row
with \eqn{\|R_i\|_2 > \lambda w}{||R_i||_2 > lambda w} becomes
\eqn{R_i (1 - \lambda w / \|R_i\|_2)}{R_i (1 - lambda w / ||R_i||_2)}, and
for \eqn{p = 1} it is soft-thresholding of each entry.

The root is found by Newton's method started at \eqn{\mu = 0}{mu = 0}
(the function is convex and decreasing, so the iterates rise monotonically
to the root) and accepted once the left-hand side is within
\eqn{10^{-6}} of 1. The iteration stops after at most 10000 steps as a guard
against an endless loop; a root that is representable in double precision
is reached long before that.

The rows are processed in chunks of about \eqn{2^{16}}{2^16} entries of
\eqn{X B}, between which a user interrupt (Ctrl-C) stops the update with an
error.
}
\value{
A numeric \eqn{n \times p}{n x p} matrix \eqn{\Theta}{Theta}, with no
dimnames and no other attributes. The arguments are not modified.
}
\section{Errors}{
An error naming the argument is raised when \code{X} is not a numeric matrix
with at least one row and one column (or \eqn{n p}{n p} reaches
\eqn{2^{31}}), when \code{B} is not a numeric \eqn{p \times p}{p x p}
matrix, when \code{X} or \code{B} holds \code{NA}, \code{NaN} or an
infinite value, when \code{weights} does not have length \eqn{p} or holds a value
that is zero, negative, \code{NA} or infinite, and when \code{lambda} is not
a single positive, finite number: the shrinkage is not defined for
thresholds that are not positive. Also rejected are values whose thresholds
\eqn{\lambda w_j}{lambda w_j} or \eqn{\lambda^2}{lambda^2} under- or
overflow double precision.

For rows of finite values that lie some 50 or more orders of magnitude
outside their thresholds, the Newton iteration overflows; rather than return
a zero or \code{NaN} row for them, \code{update_theta} stops with an error
naming the first such row. The same holds for a row of \eqn{X B} that
overflows double precision although \code{X} and \code{B} are finite.

The native routine, reached through \code{.Call} directly, checks the
types, lengths and shapes of its arguments and the penalty values itself
but lets non-finite data pass through the arithmetic: a row of
\eqn{X B} containing \code{NaN} gives a zero row, and a row containing
\code{Inf} outside the ellipsoid gives \code{NaN} entries.
}
\seealso{\code{\link{cd_sqR_Lasso}}.}
\examples{
set.seed(1)
X <- matrix(rnorm(20 * 3), 20, 3)
B <- diag(3)
Theta <- update_theta(X, B, weights = c(1, 1, 1), lambda = 1.5)
## equal weights: group soft-thresholding of the rows
nr <- sqrt(rowSums(X^2))
all.equal(Theta, X * pmax(0, 1 - 1.5 / nr), tolerance = 1e-6)
}
