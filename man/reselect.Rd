\name{reselect}
\alias{reselect}
\title{Select Another Level of a Robust Graph Path Without Refitting}
\description{
Selects a level of the path stored in a \code{\link{robust_graph}} fit again,
with another criterion, \eqn{\gamma}{gamma} or share of noise, or takes a level given by
hand. Nothing is refitted: the fit keeps the coefficients of every level and
the residual sums of squares of their least-squares refits, which is all the
criteria need.
}
\usage{
reselect(fit, criterion = fit$criterion, gamma = fit$gamma, level = NULL,
         noise_share = fit$noise_share)
}
\arguments{
  \item{fit}{a \code{"robust_graph"} object.}
  \item{criterion}{\code{"noise"}, \code{"graph"}, \code{"graph_sum"},
    \code{"graph_half"} or \code{"columns"}: the rule that selects the level
    (see the Paths section of \code{\link{robust_graph}}).}
  \item{gamma}{the \eqn{\gamma}{gamma} (from 0 to 1e100) of the extended BICs.}
  \item{level}{\code{NULL} (select by the criterion) or the number of one
    level of the path, taken as it is.}
  \item{noise_share}{the largest expected share of noise among the
    coefficients, for \code{criterion = "noise"}.}
}
\details{
The result is the fit that \code{robust_graph} would have returned on the
same path with these settings: the same selected level, coefficients,
residual norms and criterion values. The path itself is not extended: where
the new selection is the first or the last level, \code{print} and
\code{summary} say so, and a call of \code{robust_graph} with the new
criterion extends the default path. The default path also ends where the
fit's own criterion stopped: one level below the level selected by
\code{"noise"}, or where an extended BIC could no longer score a level or
had risen at four levels in a row. Another criterion, \code{gamma} or
\code{noise_share} finds only the levels fitted; to compare criteria over a
long path, fit one with \code{lambda_factor}. A level given by hand
gets the position \code{"chosen"}.
}
\value{
The \code{"robust_graph"} object with \code{B}, \code{t}, \code{status},
\code{lambda}, \code{selected}, \code{position}, \code{null_like},
\code{criterion}, \code{gamma}, \code{noise_share} and the \code{criterion}
column of \code{path} of the new selection.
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
