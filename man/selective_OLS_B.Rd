\name{selective_OLS_B}
\alias{selective_OLS_B}
\title{Least-squares coefficient matrix on a prescribed support}
\description{
  Regresses every column \eqn{i} of \code{X} by ordinary least squares (no
  intercept) on the columns of \code{X} that column \eqn{i} of the support
  matrix \code{S} selects, and gathers the regressions into the
  \eqn{p \times p}{p x p} coefficient matrix \code{B} in the layout of
  \code{\link{moderate_B}}.
}
\usage{
selective_OLS_B(X, S)
}
\arguments{
  \item{X}{numeric matrix, \eqn{n \times p}{n x p} (\eqn{n \ge 1}{n >= 1},
    \eqn{p \ge 1}{p >= 1}) of finite values; integer and logical matrices
    are converted to double.
    A data frame of numeric columns, or a \pkg{Matrix} object (sparse or
    dense), is converted to a dense matrix; a data frame's other columns are
    an error that names them.}
  \item{S}{the support: a \eqn{p \times p}{p x p} numeric, integer or
    logical matrix (converted to double).}
}
\details{
  The regressors of column \eqn{i} are the columns \eqn{j \ne i}{j != i},
  in increasing order, for which \code{S[j, i]} compares unequal to 0. So
  \code{NaN} and \code{NA} entries select their column, while \code{0} and
  \code{-0} do not. The diagonal of \code{S} is never read, and only column
  \eqn{i} of \code{S} decides the regressors of column \eqn{i}: \code{S}
  need not be symmetric.

  Column \eqn{i} of \code{B} holds 1 at row \eqn{i}, the negated
  coefficient of \code{X[, j]} at row \eqn{j} for every selected \eqn{j},
  and exactly 0 at every other row; \code{X \%*\% B[, i]} is the residual
  of regression \eqn{i}. For example, with \eqn{p = 3} and only
  \code{S[3, 1]} and \code{S[1, 2]} nonzero:
  \preformatted{
        [,1]     [,2]   [,3]
  [1,]  1       -b_21   0
  [2,]  0        1      0
  [3,] -b_13     0      1
  }
  An empty support (or one set only on the diagonal) gives the identity
  matrix; a full support gives \code{moderate_B(X)$B}.

  Computation: the columns of \code{X} are scaled to unit norm and their
  inner products are formed once, shared by all regressions (all at once
  when the supports are dense, otherwise each on first use); regression
  \eqn{i} then solves its \eqn{k \times k}{k x k} system by Cholesky
  factorisation, \eqn{k} the size of its support. The computation can be
  interrupted.
}
\value{
  The \eqn{p \times p}{p x p} matrix \code{B}, with no names or dimnames.
}
\section{Singular regressions}{
  When the selected columns are linearly dependent or numerically so (a
  Cholesky factorisation that breaks down, or a reciprocal condition
  estimate of their Gram matrix, columns scaled to unit norm, below the
  machine epsilon), or there are more of them than rows of \code{X}, the
  coefficients of that regression are \code{NaN} at the rows of the
  selected columns (the diagonal stays 1, the unselected rows 0). A single
  warning gives the number of such regressions.
}
\section{One column}{
  With \eqn{p = 1}, \code{B} is the \eqn{1 \times 1}{1 x 1} matrix 1.
}
\seealso{\code{\link{moderate_B}}}
\examples{
set.seed(2)
X <- matrix(rnorm(80), 20, 4)
S <- matrix(FALSE, 4, 4)
S[c(2, 3), 1] <- TRUE   # column 1 on columns 2 and 3
S[1, 4] <- TRUE         # column 4 on column 1
selective_OLS_B(X, S)
}
\keyword{regression}
