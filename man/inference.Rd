\name{inference}
\alias{inference}
\alias{pvalues}
\alias{pvalues.robust_graph}
\alias{precision}
\alias{precision.robust_graph}
\alias{partial_correlations}
\alias{partial_correlations.robust_graph}
\title{Which Edges Are Real: P-Values, the Precision Matrix and Partial Correlations}
\description{
Edge-level inference on a fit by \code{\link{robust_graph}}: two-sided
p-values for every pair of variables from the de-sparsified node-wise
estimate of the precision matrix, on the rows the fit kept; the precision
matrix and the partial correlations, refitted on the selected graph or
de-sparsified. The edges that pass a false-discovery level come from
\code{\link{graph_edges}(fit, fdr = q)}.
}
\usage{
pvalues(object, ...)
\method{pvalues}{robust_graph}(object, below = NULL, ...)

precision(object, ...)
\method{precision}{robust_graph}(object, type = c("refit", "desparsified"),
          rule = c("and", "or"), level = NULL, sparse = NULL, ...)

partial_correlations(object, ...)
\method{partial_correlations}{robust_graph}(object, type = c("refit", "desparsified"),
          rule = c("and", "or"), level = NULL, sparse = NULL, ...)
}
\arguments{
  \item{object}{a fit by \code{\link{robust_graph}}.}
  \item{below}{\code{NULL} (the default): the dense matrix of every pair's
    p-value; a number: only the pairs whose p-value is at most \code{below},
    as a data frame, found without any \eqn{p \times p}{p x p} matrix (see
    Value).}
  \item{type}{\code{"refit"} (the default): the maximum-likelihood Gaussian
    precision matrix whose zeros are those of the selected graph (see
    Details); \code{"desparsified"}: the de-sparsified estimate
    \eqn{\hat T}{T} behind the p-values (dense: every pair; sparse: the
    pairs of the graph of \code{rule} and \code{level}).}
  \item{rule}{the graph of the refit: \code{"and"} (the default, as
    \code{\link{graph_edges}}) or \code{"or"}.}
  \item{level}{the level of the path whose graph is refitted: \code{NULL}
    (the selected level) or a level number, as in
    \code{\link{coef.robust_graph}}. With \code{"desparsified"} it
    only chooses the pairs of the sparse form.}
  \item{sparse}{\code{NULL} (the default): a dense matrix up to 2000
    variables, a sparse one beyond; \code{TRUE}: a sparse symmetric
    matrix (\code{dsCMatrix} of the Matrix package) holding the diagonal and
    the pairs of the graph only; \code{FALSE}: a dense
    \eqn{p \times p}{p x p} matrix. The refit is zero off the graph, so
    both forms hold the same numbers; a dense matrix takes
    \eqn{8p^2}{8 p^2} bytes (3.2 GB at p = 20,000), which is why it is not
    the default at large p, while the small problems of existing code keep
    their dense answer.}
  \item{...}{ignored.}
}
\details{
All of it works on the sample the regressions were fitted on at the end of
the outlier loop: the \eqn{m} rows not flagged (\code{refit = "trim"}, the
default of \code{robust_graph}) or the rows less \code{Theta}
(\code{"clean"}, \code{"theta"}), centred and, with \code{standardize},
scaled as the fit scaled them, with \eqn{\hat\Sigma = Y^\top Y/m}{S = Y'Y / m}
(the sample \eqn{Y} is kept in the fit, \code{fit$inference$Y}). Where the fit put the rows on a
common scale (heavy tails, \code{fit$row_scale}), the sample is made of
those rescaled rows, and the precision matrices are on their scale.

\strong{The de-sparsified estimate.} From the node-wise square-root Lasso
fits at the theory-driven level \eqn{\lambda_0}{lambda0}
(\code{fit$lambda_default}, the level of the outlier loop), whatever level
the path selected: column \eqn{j} of \eqn{B} (1 at row \eqn{j}, the negated
coefficients elsewhere) gives the residual \eqn{r_j = Y B_j}{r_j = Y B[, j]},
\deqn{\hat\tau_j^2 = Y_j^\top r_j / m,\quad \hat\Theta_j = B_j/\hat\tau_j^2,\quad
\hat T = \hat\Theta + \hat\Theta^\top - \hat\Theta^\top\hat\Sigma\hat\Theta + \hat\Delta^\top\hat\Sigma\hat\Delta,}{tau_j^2 = Y_j'r_j / m,  Theta[, j] = B[, j] / tau_j^2,  T = Theta + Theta' - Theta' S Theta + Delta' S Delta,}
so that the diagonal of \eqn{\hat\Theta\hat\Sigma}{Theta S} is one
(\eqn{\hat\tau_j^2}{tau_j^2} is \eqn{\|r_j\|^2/m}{||r_j||^2 / m} plus the
penalty term). The last term removes the estimate's quadratic remainder:
with \eqn{\hat\Theta = \Theta + \Delta}{Theta = Theta_0 + Delta}, the first
three terms equal the true precision matrix, plus its noise
\eqn{-\Theta(\hat\Sigma - \Sigma)\Theta}{-Theta_0 (S - Sigma) Theta_0} and terms
linear in \eqn{\Delta}{Delta} and that noise, less
\eqn{\Delta^\top\hat\Sigma\Delta}{Delta' S Delta}.
The Lasso's shrinkage makes that remainder a bias: two variables with a
neighbour in common (both regressions shrink its coefficient) get a
statistic shifted by about one standard error, and a hub of degree
\eqn{d} has \eqn{d(d-1)/2}{d (d - 1) / 2} such pairs. Least squares on the
same supports is free of shrinkage, so \eqn{\Delta}{Delta} is estimated by
\eqn{\hat\Delta = \hat\Theta - \hat\Theta^{LS}}{Delta = Theta - Theta_ls},
\eqn{\hat\Theta^{LS}}{Theta_ls} built by the same formulas from the
least-squares fits (\code{\link{selective_OLS_B}}) on the supports of
\eqn{B}; a column whose least-squares fit is singular gets no correction,
and a \eqn{B} that is least squares already gets none. The standardised entries
\eqn{z_{jk} = \sqrt m\,\hat T_{jk}/\hat\sigma_{jk}}{z_jk = sqrt(m) T_jk / sigma_jk}
take the larger of two variances,
\eqn{\hat\sigma_{jk}^2 = \max\bigl(\hat\Theta_{jj}\hat\Theta_{kk} + \hat T_{jk}^2,\ \frac1m\sum_i u_{ij}^2 u_{ik}^2\bigr)}{sigma_jk^2 = max(Theta_jj Theta_kk + T_jk^2, (1/m) sum_i u_ij^2 u_ik^2)},
\eqn{u_{ij} = r_{ij}/\hat\tau_j^2}{u_ij = r_ij / tau_j^2}: the first is the
variance under Gaussian rows, the second the empirical variance of the
estimate's leading term where the partial correlation is zero, which holds
for heavy-tailed variables too. \code{pvalues} returns
\eqn{2 F_{m-2}(-|z_{jk}|)}{2 pt(-|z_jk|, m - 2)}, \eqn{F_{m-2}} Student's
\eqn{t} distribution with \eqn{m - 2} degrees of freedom: among
\eqn{p(p-1)/2} null pairs the largest statistics lie farther out than the
normal's tail allows at small \eqn{m}, and the false-discovery sets rely on
that tail. Every pair's statistic is a function of
three \eqn{m \times p}{m x p} matrices: the scaled residuals \eqn{U}
(\eqn{u_{ij}}{u_ij}), \eqn{V = Y\hat\Delta}{V = Y Delta} and
\eqn{U^2}, since \eqn{\hat\Theta^\top\hat\Sigma\hat\Theta = U^\top U/m}{Theta' S Theta = U'U / m}
and \eqn{\hat\Delta^\top\hat\Sigma\hat\Delta = V^\top V/m}{Delta' S Delta = V'V / m}.
The pairs are therefore computed in tiles of 512 by 512 columns
(\eqn{3 m p^2}{3 m p^2} multiply-adds in all), shared among forked worker
processes (their number follows the option \code{prexa.threads} as the
package's thread count does; one process on Windows), or, for a fit made
with \code{robust_graph(cluster = )} while that cluster runs, among its
workers (each with the fit's \code{threads} forked processes of its own),
with the same results; and no
\eqn{p \times p}{p x p} matrix is formed unless a dense answer is asked
for. The false-discovery edge sets, \code{summary}'s counts and
\code{pvalues(fit, below = )} keep only the pairs that can pass: the
statistics \eqn{|z_{jk}|}{|z_jk|} are counted in bins of width 0.01, which
bound where the procedure's cut can lie, and the pairs of the bins from
there on are kept (a second pass over the tiles is made only when more than
\eqn{20p/q}{20 p / q} pairs pass). The edges are exactly those of
\code{p.adjust(P[upper.tri(P)], "BH") <= q} on the dense p-values
\code{P}. No \eqn{p \times p}{p x p} matrix is kept in the fit.

Why \eqn{\lambda_0}{lambda0}: the estimate's bias shrinks with the level
while its noise grows as the node-wise fits take in more coefficients.
Measured on simulated chain, random and hub graphs (p = 100 to 500,
40 data sets per cell), the fits at \eqn{\lambda_0}{lambda0} kept the mean
false-discovery proportion under its target in every cell (0.044 for
\eqn{q = 0.1} on clean data, mean power 0.905); those at 0.71 times it and
at the level the extended BIC selects kept it too with less power (0.87,
0.90); at 1.41 and 0.5 times it the proportion rose to 0.12 and 0.11, over
the target in 7 of 18 cells each.

What the remainder's correction changes, measured: on hub graphs
(p = 100, n = 200) the mean false-discovery proportion at \eqn{q = 0.05}
and 0.1 fell from 0.052 and 0.108 to 0.031 and 0.072, with more power; on
chain and random graphs it stayed under the target with the same power.
On Gaussian data from a graph of sectors with many triangles (the precision
matrix refitted on stock returns, 452 variables) it cost power
(0.50 against 0.61 at n = 400, 0.77 against 0.82 at n = 1257,
\eqn{q = 0.05}), where the uncorrected estimate was within its target too.

\strong{Edges with false-discovery control}
(\code{graph_edges(fit, fdr = q)}): Benjamini and Hochberg's procedure over the
\eqn{p(p-1)/2}{p (p - 1) / 2} p-values (the default), or
(\code{fdr_method = "liu"}) the procedure of Liu (2013): the smallest
\eqn{t \in [0, b_p]}{t in [0, b_p]},
\eqn{b_p = \sqrt{4\log p - 2\log\log p}}{b_p = sqrt(4 log p - 2 log log p)},
with \eqn{(p^2 - p)(1 - \Phi(t)) / \max(1, \#\{|z_{jk}| \ge t\}) \le q}{(p^2 - p) (1 - Phi(t)) / max(1, #{|z_jk| >= t}) <= q},
or \eqn{t = \sqrt{4 \log p}}{t = sqrt(4 log p)} where none qualifies. Both
reject the same pairs whenever the Benjamini-Hochberg cut falls below
\eqn{b_p}{b_p}, which is nearly always; they differ only with very few
signals, where Liu's fixed fall-back threshold can add pairs (in the
benchmark both chose the same pairs on every data set). Benjamini and
Hochberg's is the default for that reason and because
\code{\link[stats]{p.adjust}} on \code{pvalues(fit)} reproduces it.

\strong{The refitted precision matrix} is the Gaussian maximum-likelihood
estimate whose entries off the graph are zero: its inverse \eqn{W} equals
\eqn{\hat\Sigma}{S} on the diagonal and on the edges. It is found by
regressions on the neighbours of each variable in turn,
\eqn{\beta = W_{nb,nb}^{-1}\hat\Sigma_{nb,j}}{beta = W[nb, nb]^-1 S[nb, j]},
\eqn{W_{-j,j} = W_{-j,nb}\beta}{W[-j, j] = W[-j, nb] beta}, until
\eqn{W} no longer changes; a sweep costs \eqn{c(d^3 + cd)}{c (d^3 + c d)} for
degree \eqn{d} on \eqn{c} variables. The estimate splits at the graph's cut
vertices (a single vertex is a complete separator): it is the sum of the
estimates of the graph's biconnected blocks, each on its own variables, less
\eqn{(b_v - 1)/\hat\Sigma_{vv}}{(b_v - 1) / S_vv} at a vertex in \eqn{b_v}
blocks. So a bridge's estimate is its inverted \eqn{2 \times 2}{2 x 2}
covariance, only the blocks with cycles are iterated, and the working
matrices are those of the largest block (an error says so above 10,000
variables). It is symmetric and positive definite; on a forest (a chain,
a tree) it is the closed form of a decomposable graph, on a complete graph
\eqn{\hat\Sigma^{-1}}{S^-1}. A graph with a variable of degree near
\eqn{m} has no such estimate: an error says so.

A column that is constant on the rows fitted, or a linear combination of
the columns it is regressed on (a duplicated or collinear column), has no
precision, partial correlations or p-values: these functions then stop with
an error that names it.

Both precision matrices are returned on the caller's scale (the scaling of
the columns undone); where that scale puts an entry beyond double precision
(data multiplied by \eqn{10^{300}}{1e300}), \code{precision} stops with an
error that names the columns. Partial correlations
\eqn{-\Omega_{jk}/\sqrt{\Omega_{jj}\Omega_{kk}}}{-Omega_jk / sqrt(Omega_jj Omega_kk)}
do not depend on it: they are computed on the standardised sample, at any
scale of the data.
}
\value{
\code{pvalues}: a symmetric \eqn{p \times p}{p x p} matrix of two-sided
p-values with \code{NA} on the diagonal; with \code{below}, a data frame of
the pairs \eqn{j < k}{j < k} whose p-value is at most \code{below}, ordered
by \code{from}, then \code{to}, with columns \code{from}, \code{to} (the
column numbers), \code{from_name}, \code{to_name}, \code{z} (the standardised
entry, with the sign of the partial correlation) and \code{p_value}, as in
\code{graph_edges(type = "list")}. \code{precision}: a symmetric matrix, dense
\eqn{p \times p}{p x p} or sparse (see \code{sparse}).
\code{partial_correlations}: the same with ones on the diagonal.
}
\references{
Jankova, J. and van de Geer, S. (2017). Honest confidence regions and
optimality in high-dimensional precision matrix estimation. \emph{Test},
26, 143--162.

Liu, W. (2013). Gaussian graphical model estimation with false discovery
rate control. \emph{The Annals of Statistics}, 41, 2948--2978.

Benjamini, Y. and Hochberg, Y. (1995). Controlling the false discovery
rate. \emph{Journal of the Royal Statistical Society B}, 57, 289--300.
}
\seealso{\code{\link{robust_graph}}, \code{\link{graph_edges}}}
\examples{
set.seed(3)
p <- 12
Omega <- diag(p)
Omega[cbind(1:(p - 1), 2:p)] <- Omega[cbind(2:p, 1:(p - 1))] <- 0.4
X <- matrix(rnorm(300 * p), 300, p) \%*\% chol(solve(Omega))
X[1:6, ] <- X[1:6, ] + 8           # a few outlying rows
fit <- robust_graph(X, progress = FALSE)
P <- pvalues(fit)
round(P[1:4, 1:4], 4)
graph_edges(fit, fdr = 0.1, type = "list")
round(partial_correlations(fit)[1:4, 1:4], 2)
pvalues(fit, below = 1e-4)          # the strongest pairs only
precision(fit, sparse = TRUE)[1:4, 1:4]
}
\keyword{multivariate}
\keyword{htest}
