\name{robust_graph-methods}
\alias{robust_graph-methods}
\alias{edges}
\alias{edges.robust_graph}
\alias{coef.robust_graph}
\alias{print.robust_graph}
\alias{summary.robust_graph}
\alias{print.summary.robust_graph}
\alias{plot.robust_graph}
\title{Methods for Robust Graph Fits}
\description{
The edges, coefficients, summaries and pictures of a fit by
\code{\link{robust_graph}}.
}
\usage{
edges(object, ...)
\method{edges}{robust_graph}(object, rule = c("and", "or"),
      type = c("adjacency", "list"), level = NULL, fdr = NULL,
      fdr_method = c("bh", "liu"), ...)
\method{coef}{robust_graph}(object, level = NULL, ...)
\method{print}{robust_graph}(x, ...)
\method{summary}{robust_graph}(object, ...)
\method{print}{summary.robust_graph}(x, digits = 4L, ...)
\method{plot}{robust_graph}(x, which = NULL, level = NULL, ...)
}
\arguments{
  \item{object, x}{a fit by \code{\link{robust_graph}} (or its summary).}
  \item{rule}{\code{"and"}: an edge \eqn{j - k} when both regressions give
    the other variable a nonzero coefficient; \code{"or"}: when either
    does.}
  \item{type}{\code{"adjacency"}: a symmetric logical \eqn{p \times p}{p x p}
    matrix with a \code{FALSE} diagonal; \code{"list"}: a data frame of the
    edges with columns \code{from} and \code{to} (\code{from < to} in the
    column order) and \code{weight}, the mean of \eqn{|B_{jk}|}{|B[j, k]|}
    and \eqn{|B_{kj}|}{|B[k, j]|}.}
  \item{level}{\code{NULL} (the selected level), or level numbers of a path
    (\code{1} to \code{length(object$lambda_path)}); \code{coef} also takes
    \code{"all"}.}
  \item{fdr}{\code{NULL} (the default): the graph of the coefficients, by
    \code{rule}; a number in (0, 1): the pairs whose p-values
    (\code{\link{pvalues}}) pass that false-discovery level, whatever the
    rule and level. With \code{type = "list"} the data frame then has the
    de-sparsified \code{partial_correlation} (its absolute value as
    \code{weight}), the statistic \code{z} and the \code{p_value} of each
    edge.}
  \item{fdr_method}{the procedure with \code{fdr}: \code{"bh"}
    (Benjamini-Hochberg over the \eqn{p(p-1)/2}{p (p - 1) / 2} pairs, the
    default) or \code{"liu"} (Liu, 2013); see \code{\link{pvalues}}.}
  \item{digits}{significant digits of the printed figures.}
  \item{which}{panels to draw, among \code{"B"} (a heat map of
    \eqn{|B|}{|B|} off the diagonal, column \eqn{j} = regression \eqn{j}),
    \code{"graph"} (the graph on a circle, OR rule), \code{"flagged"} (the
    distance of every row from the fit, the flagged rows in red, the
    threshold dashed) and \code{"path"} (edges against the level, the
    selected level dashed, the theory-driven level dotted). Default: \code{"B"},
    \code{"flagged"} and, for a path, \code{"path"}.}
  \item{...}{further arguments: passed to the plotting functions by
    \code{plot}, ignored otherwise.}
}
\value{
\code{edges}: an adjacency matrix or a data frame, as \code{type} says.
\code{coef}: the coefficient matrix \code{B} of the level, or a
\eqn{p \times p \times L}{p x p x L} array for several levels or
\code{"all"}. \code{summary}: an object of class
\code{"summary.robust_graph"} with the numbers of edges and the sparsity
under both rules, the numbers of edges that pass false-discovery
levels 0.05 and 0.1 (\code{fdr_edges}), the degrees, the flagged rows and distances, the outer
loop's rounds and stopping reason, the path table and the time, printed by
its \code{print} method. \code{print} and \code{plot} return their argument
invisibly.
}
\seealso{\code{\link{robust_graph}}}
\examples{
set.seed(2)
X <- matrix(rnorm(150 * 8), 150, 8)
X[, 2] <- X[, 2] + 0.7 * X[, 1]
X[1:5, ] <- X[1:5, ] + 10
fit <- robust_graph(X, progress = FALSE)
edges(fit, "or", type = "list")
edges(fit, fdr = 0.1, type = "list")
summary(fit)
coef(fit)[1:3, 1:3]
plot(fit, which = c("graph", "flagged"))
}
\keyword{methods}
