\name{reselect}
\alias{reselect}
\title{Select Another Level of a Robust Graph Path Without Refitting}
\description{
Selects a level of the path stored in a \code{\link{robust_graph}} fit again,
with another criterion or \eqn{\gamma}{gamma}, or takes a level given by
hand. Nothing is refitted: the fit keeps the coefficients of every level and
the residual sums of squares of their least-squares refits, which is all the
criteria need.
}
\usage{
reselect(fit, criterion = fit$criterion, gamma = fit$gamma, level = NULL)
}
\arguments{
  \item{fit}{a \code{"robust_graph"} object.}
  \item{criterion}{\code{"graph"}, \code{"graph_sum"}, \code{"graph_half"} or
    \code{"columns"}: the extended BIC that selects the level (see the Paths
    section of \code{\link{robust_graph}}).}
  \item{gamma}{the \eqn{\gamma}{gamma} (from 0 to 1e100) of the extended BIC.}
  \item{level}{\code{NULL} (select by the criterion) or the number of one
    level of the path, taken as it is.}
}
\details{
The result is the fit that \code{robust_graph} would have returned on the
same path with these settings: the same selected level, coefficients,
residual norms and criterion values. The path itself is not extended: where
the new selection is the first or the last level, \code{print} and
\code{summary} say so, and a call of \code{robust_graph} with the new
criterion extends the default path. The default path also ends where the
fit's own criterion could no longer score a level, or had risen at four
levels in a row, so another criterion or \code{gamma} finds only the levels
fitted (on the simulated and real data of the Paths section, none of them
had its minimum below that point). A level given by hand
gets the position \code{"chosen"}.
}
\value{
The \code{"robust_graph"} object with \code{B}, \code{t}, \code{status},
\code{lambda}, \code{selected}, \code{position}, \code{null_like},
\code{criterion}, \code{gamma} and the \code{ebic} column of \code{path} of
the new selection.
}
\seealso{
\code{\link{robust_graph}}, \code{\link[=coef.robust_graph]{coef}} for the
coefficients of any level.
}
\examples{
set.seed(1)
n <- 200; p <- 15
Omega <- diag(p)
Omega[cbind(1:(p - 1), 2:p)] <- Omega[cbind(2:p, 1:(p - 1))] <- 0.45
X <- matrix(rnorm(n * p), n, p) \%*\% chol(solve(Omega))
fit <- robust_graph(X)
fit$selected
reselect(fit, criterion = "columns")$selected
reselect(fit, gamma = 1)$selected
reselect(fit, level = 3)
}
\keyword{multivariate}
