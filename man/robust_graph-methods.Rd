\name{robust_graph-methods}
\alias{robust_graph-methods}
\alias{graph_edges}
\alias{graph_edges.robust_graph}
\alias{coef.robust_graph}
\alias{print.robust_graph}
\alias{summary.robust_graph}
\alias{print.summary.robust_graph}
\alias{plot.robust_graph}
\alias{graph_coef-class}
\alias{show,graph_coef-method}
\alias{print,graph_coef-method}
\title{Methods for Robust Graph Fits}
\description{
The edges, coefficients, summaries and pictures of a fit by
\code{\link{robust_graph}}. The edge accessor is \code{graph_edges()}: no
function of \pkg{igraph} (which \pkg{huge} attaches), \pkg{network} or
\pkg{sna} has that name, nor any other name the package exports, so none of
them masks it when they are attached after \pkg{prexa}.
}
\usage{
graph_edges(object, ...)
\method{graph_edges}{robust_graph}(object, rule = c("and", "or"),
            type = c("adjacency", "list", "sparse", "igraph"), level = NULL,
            fdr = NULL, fdr_method = c("bh", "liu"), ...)
\method{coef}{robust_graph}(object, level = NULL, scale = c("standardized", "data"), ...)
\method{print}{robust_graph}(x, ...)
\method{summary}{robust_graph}(object, ...)
\method{print}{summary.robust_graph}(x, digits = 4L, ...)
\method{plot}{robust_graph}(x, which = "B", level = NULL, ...)
\S4method{print}{graph_coef}(x, ...)
}
\arguments{
  \item{object, x}{a fit by \code{\link{robust_graph}} (or its summary).}
  \item{rule}{\code{"and"}: an edge \eqn{j - k} when both regressions give
    the other variable a nonzero coefficient; \code{"or"}: when either
    does.}
  \item{type}{\code{"adjacency"}: a symmetric logical \eqn{p \times p}{p x p}
    matrix with a \code{FALSE} diagonal; \code{"list"}: a data frame with one
    row per edge \eqn{j - k}, ordered by \eqn{j} then \eqn{k}: \code{from}
    and \code{to}, the column numbers \eqn{j < k} (integers, so that
    \code{M[cbind(from, to)]} reads the edges' entries of any
    \eqn{p \times p}{p x p} matrix in the column order of \code{X}, named
    or not, dense or sparse: \code{coef(fit)}, \code{pvalues(fit)},
    \code{precision(fit)}), \code{from_name} and \code{to_name}, the names
    of those columns (\code{"1"}, \code{"2"}, \ldots without column names),
    and \code{weight}, the size of the edge in the coefficients: the mean of
    \eqn{|B_{jk}|}{|B[j, k]|} and \eqn{|B_{kj}|}{|B[k, j]|}, an entry the
    regression does not hold counting 0 (with \code{fdr}, see there);
    \code{"sparse"}: the adjacency matrix as a sparse symmetric logical
    matrix of the \pkg{Matrix} package (\code{"lsCMatrix"});
    \code{"igraph"}: an undirected graph of the \pkg{igraph} package, its
    vertices named after the columns of \code{X} (\code{"1"}, \code{"2"},
    \ldots without column names; repeated names made unique) and its edges
    carrying the value columns of \code{"list"} as attributes. The last two
    need the package installed (both are only suggested).}
  \item{level}{\code{NULL} (the selected level), level numbers of a path
    (\code{1} to \code{length(object$lambda_path)}), or \code{"all"}. With
    more than one level, \code{graph_edges} returns a list with one element
    per level (named \code{"level 1"}, \ldots) and so does \code{coef}.}
  \item{scale}{\code{"standardized"} (the default): \code{B} as fitted, on
    the centred (and, with \code{standardize = TRUE}, standardised) columns,
    in the layout of \code{\link{srL_B}}: column \eqn{j} holds 1 at row
    \eqn{j} and \emph{minus} the coefficients of regression \eqn{j}, so that
    \eqn{Z B_j}{Z B_j} is its residual. \code{"data"}: the coefficients of the
    regressions on the scale of \code{X}, with their signs, see Value.}
  \item{fdr}{\code{NULL} (the default): the graph of the coefficients, by
    \code{rule}; a number in (0, 1): the pairs whose p-values
    (\code{\link{pvalues}}, of the fit at the theory-driven level) pass
    that false-discovery level, whatever the rule; \code{level} must then
    be \code{NULL}. With \code{type = "list"} the data frame then has,
    after \code{from}, \code{to}, \code{from_name} and \code{to_name}, the
    de-sparsified \code{partial_correlation} of each edge, its standardised
    statistic \code{z}, which has the sign of the partial correlation, and
    its \code{p_value}, \code{2 * pt(-abs(z), m - 2)} (see
    \code{\link{pvalues}}); it has no \code{weight} column, which always
    means the size of the coefficients (the edges at a false-discovery level
    may have none). The \code{"igraph"} graph carries those three
    attributes; \code{igraph::E(g)$weight <- abs(igraph::E(g)$partial_correlation)}
    weights it for \pkg{igraph}'s algorithms.}
  \item{fdr_method}{the procedure with \code{fdr}: \code{"bh"}
    (Benjamini-Hochberg over the \eqn{p(p-1)/2}{p (p - 1) / 2} pairs, the
    default) or \code{"liu"} (Liu, 2013); see \code{\link{pvalues}}. Given
    without \code{fdr} it is an error.}
  \item{digits}{significant digits of the printed figures.}
  \item{which}{panels to draw, side by side, among \code{"B"} (the
    default: a heat map of \eqn{|B|}{|B|} off the diagonal, column \eqn{j} =
    regression \eqn{j}, with its colour key; beyond 400 variables each cell
    is a block of variables showing its largest \eqn{|B|}{|B|}, as the
    subtitle says), \code{"graph"} (the graph on a circle, OR rule, every
    variable labelled where the panel has room for labels a line apart,
    otherwise every \eqn{k}-th, as its subtitle says), \code{"flagged"} (the
    distance of every row from the fit, the flagged rows in red, the
    threshold dashed) and \code{"path"} (the criterion that selected the
    level, against the level: the expected share of noise with its bound
    \code{noise_share}, dash-dotted, and why the walk down the path stopped,
    or the extended BIC; the selected level filled and dashed, the
    theory-driven level dotted, each in the legend). \code{"path"} needs a
    path; among other panels it is left out for a single level.
    \code{which = c("B", "flagged", "path")} draws the three panels earlier
    versions drew by default.}
  \item{...}{further arguments: passed to the plotting functions by
    \code{plot} (\code{main}, \code{col}, \ldots replace the panels'
    own), ignored otherwise.}
}
\value{
\code{graph_edges}: an adjacency matrix, a data frame, a sparse matrix or a
graph, as \code{type} says; a list of them for several levels.
\code{coef}: with \code{scale = "standardized"}, the coefficient matrix
\code{B} of the level, a sparse \code{dgCMatrix} of the \pkg{Matrix}
package, or a list of them for several levels or \code{"all"}. With
\code{scale = "data"}, a \eqn{(p + 1) \times p}{(p + 1) x p} \code{dgCMatrix}
(a list for several levels)
whose column \eqn{j} holds regression \eqn{j} on the scale of the data,
\deqn{X_j \approx a_j + \sum_{k \ne j} \beta_{kj} X_k,}{X_j ~ a_j + sum_(k != j) beta[k, j] X_k,}
the intercept \eqn{a_j} in row \code{"(Intercept)"} and
\eqn{\beta_{kj} = -B_{kj}\, s_j / s_k}{beta[k, j] = -B[k, j] s_j / s_k} below
it (0 at \eqn{k = j}), where \eqn{s} and the centres \eqn{c} are
\code{object$scale} and \code{object$center} and
\eqn{a_j = c_j - \sum_k \beta_{kj} c_k}{a_j = c_j - sum_k beta[k, j] c_k}; with
\code{refit = "clean"} the regressions are those of \code{X - Theta}, with
\code{"theta"} those of \code{X[, j] - Theta[, j]} on the columns of \code{X}.
Either is of class \code{"graph_coef"}, which extends \code{dgCMatrix}:
\code{is(x, "dgCMatrix")} holds and every method of \pkg{Matrix} applies,
and it prints with its column names, which \pkg{Matrix} leaves out from ten
columns on (\code{print(x, col.names = FALSE)} leaves them out too).
\code{methods::as(x, "dgCMatrix")} gives the plain class, as in
\code{fit$B}. \code{print} names the scale and the sign of \code{coef()}.
\code{summary}: an object of class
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
graph_edges(fit, "or", type = "list")
graph_edges(fit, fdr = 0.1, type = "list")
summary(fit)
coef(fit)[1:3, 1:3]                  # standardised scale, negated
coef(fit, scale = "data")[1:3, 1:3]  # intercepts and coefficients on the scale of X
if (requireNamespace("Matrix", quietly = TRUE))
  graph_edges(fit, type = "sparse")
plot(fit)                            # the heat map of |B|
plot(fit, which = c("graph", "flagged", "path"))
L <- graph_edges(fit, "or", type = "list")
as.matrix(coef(fit))[cbind(L$from, L$to)]   # the edges' coefficients
}
\keyword{methods}
