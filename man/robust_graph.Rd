\name{robust_graph}
\alias{robust_graph}
\title{Robust Graph Estimation by Square-Root Lasso Regressions}
\description{
Estimates the graph of conditional dependences between the columns of a
data matrix by regressing every column on all the others with the
square-root Lasso (\code{\link{srL_B}}), while rows that are gross outliers
are flagged through an outlier matrix \eqn{\Theta}{Theta}
(\code{\link{update_theta}}) and set aside. One call goes from the data to a
fitted object with \code{print}, \code{summary}, \code{coef}, \code{plot}
and \code{\link{graph_edges}} methods. By default every cell is first pulled to
within three robust standard deviations of its column's median, the outliers
are flagged at the theory-driven penalty level, and the graph is then chosen
from a short path of levels by the expected share of noise among the
regressions' coefficients; one level, or any path of levels, can be given
instead.
}
\usage{
robust_graph(X, lambda = NULL, lambda_factor = NULL, standardize = TRUE,
             refit = c("trim", "clean", "theta"), solver = c("cd", "scs"),
             weights = NULL, theta_lambda = sqrt(stats::qchisq(0.999, ncol(X))),
             max_rounds = 20L, tol = 1e-4, zero_tol = NULL, gamma = 0.5,
             criterion = c("noise", "graph", "graph_sum", "graph_half", "columns"),
             noise_share = 0.25, winsorize = 3, cells = TRUE,
             margins = c("auto", "asis", "normal"),
             threads = getOption("prexa.threads", 0L),
             progress = getOption("prexa.progress", interactive()),
             cluster = NULL)
}
\arguments{
  \item{X}{numeric matrix, \eqn{n \times p}{n x p}, observations in rows
    (\eqn{n \ge 3}{n >= 3}, \eqn{p \ge 2}{p >= 2}); finite values only, no
    constant column. Not a covariance or correlation matrix: a square
    symmetric \code{X} with a positive diagonal gets a warning, as it would
    be taken for \eqn{p} observations. With \code{standardize = TRUE} the
    fit does not depend on the scale of any column (see Details). A data
    frame of numeric (or logical) columns is taken as the matrix of its
    columns, with their names; other columns (factors, characters, dates)
    are an error that names them. A \pkg{Matrix} object, sparse
    (\code{dgCMatrix}) or dense, is converted to a dense matrix, with its
    names: the regressions work on dense columns, and the dense copy
    (\eqn{8np}{8 n p} bytes: 160 MB at \eqn{n = 1000}{n = 1000},
    \eqn{p = 20{,}000}{p = 20,000}, made in a fraction of a second) is small
    beside the fit's own work.}
  \item{lambda}{\code{NULL} (the default path, see Details), or one or more
    positive penalty levels on the scale described in Details. Several
    levels make a path.}
  \item{lambda_factor}{\code{NULL} (the default path) or one or more
    positive multiples of the theory-driven level
    \eqn{\lambda_0}{lambda_0}; \code{lambda_factor = 1} fits
    \eqn{\lambda_0}{lambda_0} alone. A vector gives a path of that many
    levels, fitted from the largest down and selected from by
    \code{criterion}: this is how to ask for the path of your choice (see
    Paths of your own). Give at most one of \code{lambda} and
    \code{lambda_factor}.}
  \item{standardize}{\code{TRUE}: scale the columns to norm
    \eqn{\sqrt m}{sqrt(m)} over the \eqn{m} rows fitted. The columns are
    always centred, since the regressions have no intercept.}
  \item{refit}{how the regressions are refitted once rows are flagged:
    \code{"trim"} (the default) on the rows not flagged only;
    \code{"clean"} on \eqn{X - \Theta}{X - Theta}, responses and regressors
    alike; \code{"theta"} the plain alternation, responses
    \eqn{X_j - \Theta_j}{X_j - Theta_j} on the columns of \code{X}.}
  \item{solver}{\code{"cd"} (coordinate descent, the default) or
    \code{"scs"} (cone programs), as in \code{\link{srL_B}}.}
  \item{weights}{\code{NULL} (the residual scales of the current fit, see
    Details) or fixed positive weights of length \eqn{p} for
    \code{\link{update_theta}}, on the standardised scale.}
  \item{theta_lambda}{penalty of the outlier update: the threshold on the
    distances of the rows from the fit for Gaussian data, raised when the
    distances are more dispersed (see Outlier loop), between \code{1e-8}
    and \code{1e8}.}
  \item{max_rounds}{largest number of outlier updates; \code{0} fits the
    square-root Lasso without outlier handling.}
  \item{tol}{with \code{refit = "clean"} or \code{"theta"}, the loop has
    converged when the flagged rows are unchanged and no entry of \code{B}
    moves by more than \code{tol}.}
  \item{zero_tol}{coefficients at most this large in absolute value count
    as zero; \code{NULL} means 0 for \code{"cd"} (exact zeros) and
    \code{1e-3} for \code{"scs"} (the cone programs are solved to an accuracy
    of about \code{1e-3}).}
  \item{gamma}{the \eqn{\gamma}{gamma} (from 0 to 1e100) of the extended BICs.}
  \item{criterion}{the rule that selects a level of a path (see Paths):
    \code{"noise"} (the default), the level reached going down the path
    before the expected share of noise among the regressions' coefficients
    exceeds \code{noise_share}, a level's new coefficients are expected to
    be more than 45 \% noise, or noise alone would bring them with a chance
    above 0.05; the extended BICs: \code{"graph"}, that of
    the graph, whose parameters are the edges of the OR graph, with the
    pseudo-likelihood counted as the graph at \eqn{\lambda_0}{lambda_0}
    calls for;
    \code{"graph_sum"} and \code{"graph_half"}, the same with the summed
    or the halved pseudo-likelihood always; \code{"columns"}, that of each
    column regression, summed. \code{\link{reselect}} applies another
    criterion to a fit without refitting.}
  \item{noise_share}{for \code{criterion = "noise"}: the largest expected
    share of noise among the coefficients of the selected level, strictly
    between 0 and 1. The estimate is conservative: at the default 0.25 the
    selected graphs' false-discovery proportion was 0.045 to 0.107 on
    average over simulated null data, modules, connected, small and
    heavy-tailed graphs.}
  \item{winsorize}{cells farther than this many robust standard deviations
    (the MAD, scaled to the standard deviation of Gaussian data) from their
    column's median are pulled to that distance before anything is fitted
    (at least 1; \code{Inf} fits the cells as they are). See Cells.}
  \item{cells}{whether single bad cells are found by their own regressions
    and moved to the regressions' predictions before the outlier loop
    (\code{TRUE}, the default) or left as they are. See Cells.}
  \item{margins}{how the columns' margins are taken: \code{"auto"} maps
    the skewed ones (lognormal, exponential, counts) to normal scores and
    keeps the symmetric ones, \code{"normal"} maps every column,
    \code{"asis"} none. See Margins.}
  \item{threads}{number of threads of \code{\link{srL_B}} and of the
    refits of the path; \code{0} (the default unless the option
    \code{prexa.threads} is set) lets prexa choose, as in every function of
    the package: a team sized to the work of each step (about one thread
    per \eqn{10^7} multiply-adds), never more than OpenMP's default (which
    honours \code{OMP_NUM_THREADS}). A positive count is taken as given,
    capped at the processors and at the work. A child forked by
    \code{parallel::mclapply} runs on one thread. The results do not
    depend on it.}
  \item{progress}{report the rounds of the outlier loop and the levels of a
    path with \code{\link{message}}; by default only in
    interactive sessions, and never when the option \code{prexa.progress} is
    \code{FALSE}.}
  \item{cluster}{\code{NULL} (the default: everything in this process), or
    a cluster of the \pkg{parallel} package (socket or forked, for example
    from \code{parallel::makePSOCKcluster}) whose workers have this version
    of prexa installed. The column regressions of every fit (as
    \code{srL_B(cluster = )}), the least-squares refits of the path and,
    later, the tiles of the pair statistics of \code{\link{pvalues}},
    \code{graph_edges(fdr = )} and \code{precision(type = "desparsified")}
    run on its workers, \code{threads} threads each; the outlier loop's
    sums over the columns (the rows' distances, the update of Theta) are
    computed here from the coefficients gathered. The results are those of
    one process bit for bit, whatever the number of workers. Each worker
    holds the data (\eqn{n \times p}{n x p}), its block of the
    coefficients and the column solver's working memory (the products of
    \code{\link{srL_B}}: within its memory budget,
    \code{getOption("prexa.gram_budget")}, 4 GiB by default); this process
    holds no such products. The fit keeps the cluster (element
    \code{cluster}) for its inference, which runs in this process once the
    cluster has been stopped. A worker that cannot be reached, lacks prexa
    or fails is named in the error.}
}
\details{
\strong{Penalty scale.} Every column \eqn{X_j} of the standardised data is
regressed on the others by the square-root Lasso
\deqn{\min_\beta \|X_j - X_{-j}\beta\|_2 + \lambda \|\beta\|_1,}{min_beta ||X_j - X_{-j} beta||_2 + lambda ||beta||_1,}
with columns of norm \eqn{\sqrt m}{sqrt(m)}. The theory-driven (pivotal)
level of the square-root Lasso is
\deqn{\lambda_0 = 1.1\, \Phi^{-1}\bigl(1 - 0.05 / (2p)\bigr),}{lambda_0 = 1.1 * qnorm(1 - 0.05 / (2 p)),}
which needs no estimate of the noise level (Belloni, Chernozhukov and Wang,
2011). The level is handed to \code{\link{srL_B}} on each solver's own scale:
\code{lambda * sqrt(m)} for \code{"cd"}, whose penalty is
\eqn{(\lambda/\sqrt m)\sum_k|\beta_k|}{(lambda / sqrt(m)) sum_k |beta_k|},
and \code{lambda} for \code{"scs"}, whose penalty is
\eqn{\lambda \sum_k |\beta_k| \|X_k\|_2/\sqrt m}{lambda sum_k |beta_k| ||X_k||_2 / sqrt(m)};
on standardised columns both solve the problem above. With
\code{standardize = FALSE} the two differ unless the columns have norm
\eqn{\sqrt m}{sqrt(m)}.

\strong{The default: two stages.} With neither \code{lambda} nor
\code{lambda_factor} given,
\enumerate{
  \item the outlier loop below runs at \eqn{\lambda_0}{lambda_0}: a sparse
    fit, whose residual scales are not deflated by spurious coefficients, so
    that the threshold \code{theta_lambda} keeps its calibration;
  \item the regressions are then refitted, on the rows kept, at the 13
    levels \eqn{\lambda_0 2^{k/8}}{lambda_0 2^(k/8)},
    \eqn{k = 4, 3, \ldots, -8}{k = 4, 3, ..., -8} (from 1.41 to 0.5 times
    \eqn{\lambda_0}{lambda_0}), from the largest down, and the level the
    criterion reaches (see Paths) is selected. The path ends one level
    below it (no level below can be selected), or at the first level whose
    supports are too large for least-squares refits; under an extended BIC
    it ends once the criterion has risen at four levels in a row. When the
    selected level is the first or the last of the path (under
    \code{"noise"}: when even the first level's share exceeds
    \code{noise_share}, or when the last is reached), levels \eqn{\lambda_0 2^{k/8}}{lambda_0 2^(k/8)} are
    added one at a time beyond that end (at most 16 at each end, down to
    0.125 and up to 5.66 times \eqn{\lambda_0}{lambda_0}) until the selected
    level is inside the path. The component \code{position} says where it
    lies (\code{"interior"}, \code{"first"}, \code{"last"}, or
    \code{"last scored"} when the next level cannot be scored); \code{print}
    and \code{summary} warn when it is not inside. A path given by
    \code{lambda} or \code{lambda_factor} is fitted as given.
}
\eqn{\lambda_0}{lambda_0} controls the chance of any false coefficient in a
regression at about 5\%, which is conservative for edge recovery: weak edges
are missed at small \eqn{n}; the levels below it let noise in at a rate the
criterion estimates. The package's benchmarks measure the defaults against
\eqn{\lambda_0}{lambda_0} alone, the false-discovery edge set and rank-based
peers on independent columns, modules of related variables among unrelated
ones, connected graphs, small graphs and heavy-tailed rows. Every stage keeps
the same scale, so the selected level compares directly with
\eqn{\lambda_0}{lambda_0} (\code{lambda / lambda_default}).

\strong{Paths of your own.} There is no \code{nlambda} or
\code{lambda.min.ratio} argument: a vector of \code{lambda_factor} (or of
\code{lambda}) is the path. The \code{nlambda} levels spaced evenly on the
log scale from \code{top} times \eqn{\lambda_0}{lambda_0} down to
\code{lambda.min.ratio} times that are
\preformatted{lambda_factor = top * exp(seq(0, log(lambda.min.ratio),
                                      length.out = nlambda))}
for example \code{top = 1.5}, \code{lambda.min.ratio = 0.2},
\code{nlambda = 20}. \pkg{huge} and \pkg{glmnet} start their paths at the
level where every coefficient is zero; here that level is
\eqn{\sqrt m}{sqrt(m)} times the largest absolute correlation between two
columns on the \eqn{m} rows fitted, a small multiple of
\eqn{\lambda_0}{lambda_0}, so that with \code{C <- cor(X); diag(C) <- 0}
\preformatted{lambda = sqrt(nrow(X)) * max(abs(C)) *
  exp(seq(0, log(lambda.min.ratio), length.out = nlambda))}
is their path (on the rows of \code{X}: the rows flagged and the cells
pulled in change it a little). The default path spans 1.41 down to 0.5 times
\eqn{\lambda_0}{lambda_0}. A path given either way is fitted as given,
every level of it from the largest down, and is not extended; the fit keeps
every level's coefficients (\code{coef(fit, level = "all")}), and
\code{plot(fit, which = "path")} shows the criterion along it.

\strong{Margins.} The regressions describe a Gaussian graph; a skewed column
(a lognormal or exponential margin, counts) breaks both the Lasso's fit and
the p-values, while its Gaussian copula holds the graph. So, first, a column
may be mapped to its normal scores \eqn{z_i = \Phi^{-1}(r_i / (n + 1))}{z_i =
qnorm(r_i / (n + 1))} (\eqn{r_i} the ranks): with \code{margins = "auto"} by
a weight \eqn{w} from its quantile skewness \eqn{s = (q_{0.9} + q_{0.1} -
2 q_{0.5}) / (q_{0.9} - q_{0.1})}{s = (q90 + q10 - 2 q50) / (q90 - q10)},
which is about \eqn{1/\sqrt n}{1 / sqrt(n)} in standard deviation on Gaussian
columns and 0.55 and 0.45 on lognormal and exponential ones:
\eqn{w = 0} while \eqn{|s|\sqrt n \le 3}{|s| sqrt(n) <= 3}, 1 from 5 on, linear in
between. The column becomes \eqn{m + d\,(w z + (1 - w)(x - m)/d)}{m + d (w z +
(1 - w) (x - m) / d)}, \eqn{m} and \eqn{d} its median and robust spread, so that
it keeps its centre and units; a symmetric column is left exactly as it is.
The weights are the component \code{margins}; \code{B}, \code{coef(scale =
"data")}, \code{precision()} and the p-values then refer to the mapped
columns, on the scale of \code{X}'s units.

\strong{Cells.} Then every cell farther than
\code{winsorize} robust standard deviations from its column's median is
pulled to that distance (a column of which at least half the cells take one
value is measured by its standard deviation). A single gross cell then counts
as a few standard deviations in its row's regressions instead of as many, and
heavy-tailed columns give unrelated variables scores close to normal, which
the noise criterion and the p-values rely on. Gaussian columns lose about
0.3\% of their cells' extent. The number of cells pulled in is the component
\code{winsorized}.

Then, with \code{cells = TRUE}, the single bad cells are found: a failed
probe, a glitch, a mistyped value, scattered at random, so that with 2\% of
such cells in 200 columns almost every row holds one and no row rule can set
them aside. Every column is fitted on the others at \eqn{\lambda_0}{lambda_0}
(twice, the second time on the cells cleaned by the first), and each cell's
residual, its value less its prediction from the other (pulled) cells of its
row, is measured in robust standard deviations of its column's residuals and,
where its row's residuals are larger, on the scale of its row's (a row of large
scale in a heavy-tailed bulk). Under a mixture of normal residuals and bad cells
spread evenly up to a width, whose share is estimated from the excess of
residuals beyond 3 and whose width from the mean size of that excess (between
4 and 20 standard deviations), each cell is moved towards its prediction by its
chance of being bad: with no bad cells in the data only residuals beyond about
4.7 are taken for bad, with 10\% of cells 10 standard deviations off those
beyond about 3.2, with 10\% of cells 4 standard deviations off those beyond
about 2.7. A row holding more bad cells than the 0.999 quantile of a binomial
count at their mean share is left whole, for the outlier loop to judge. The cells more likely bad than not are
the component \code{cells}, the values given to every cell moved are
\code{cell_values}; everything the fit reports (\code{Theta}, \code{center},
the inference sample) refers to the data so cleaned.

\strong{Scale.} With \code{standardize = TRUE} the fit depends on the data only
through the standardised columns, and these are computed without overflow or
underflow at any scale (every column is first divided by a power of two near
its largest absolute value, which is exact): \code{X} with any of its columns
multiplied by \code{1e300} or \code{1e-300} gives the same \code{B}, flagged
rows and distances, and \code{Theta}, \code{center} and \code{scale} on the
scale of that \code{X}. With \code{standardize = FALSE} the penalty acts on
the columns as they are, and data whose column sums of squares cannot be
represented in double precision are refused with an error.

\strong{Outlier loop.} The regressions are fitted at \eqn{\lambda_0}{lambda_0} on
all rows but those whose robustly standardised cells (deviations from the
column medians over the MADs) have a sum of squares beyond the 0.999
quantile of \eqn{\chi^2_p}{chi^2_p} (with \code{refit = "trim"}; all rows
otherwise): a row shifted alike in every column of a small graph would
otherwise be taken by the regressions for a common factor and hide in their
residuals. The first round decides on every row anew. Then
\code{\link{update_theta}} is applied to all \eqn{n} rows on the same
scaling, with weights \eqn{\omega_j = \hat\sigma_j = t_j/\sqrt m}{omega_j =
sigma_j = t_j / sqrt(m)} (the residual norm of regression \eqn{j} over the
\eqn{m} rows fitted) and penalty \code{theta_lambda}. Row \eqn{i} is flagged
when its distance
\eqn{d_i = (\sum_j (R_{ij}/\omega_j)^2)^{1/2}}{d_i = sqrt(sum_j (R_ij / omega_j)^2)},
\eqn{R = XB}{R = X B}, exceeds the threshold
\deqn{\tau = \max\bigl(\mathtt{theta\_lambda},\ \exp(\mathrm{med}_i \log d_i + 3\, \mathrm{MAD}_i \log d_i)\bigr),}{tau = max(theta_lambda, exp(median(log d) + 3 mad(log d))),}
median and MAD over all \eqn{n} rows. A clean Gaussian row has
\eqn{d_i^2}{d_i^2} of about \eqn{\chi^2_p}{chi^2_p}, so the default
\eqn{\sqrt{\chi^2_{p,\,0.999}}}{sqrt(qchisq(0.999, p))} flags about one
clean row in a thousand, and on Gaussian rows the second term is about as
large. (This is the rule
\code{weights = t}, \code{lambda = sqrt(qchisq(0.999, p) / n)} of
\code{\link{update_theta}} for residual norms over all \eqn{n} rows.) When
the bulk of the rows is heavy-tailed or its volatility changes, the log
distances spread far more than \eqn{\chi^2_p}{chi^2_p} allows: a fixed
Gaussian threshold then flags ordinary rows, each refit on fewer rows
shrinks the residual scales, and the loop flags ever more rows. The second
term follows the spread of the bulk instead; median and MAD ignore any
minority of outliers, so grossly outlying rows are still found. The
threshold used is the component \code{threshold}.

\strong{Heavy-tailed rows.} With \code{refit = "trim"}, when the MAD of the
log distances after the loop is more than twice that of Gaussian rows
(whose \eqn{d_i^2}{d_i^2} is about \eqn{\chi^2_p}{chi^2_p}), the bulk is
taken as heavy-tailed: rows \eqn{X_i = s_i Z_i}{X_i = s_i Z_i} with Gaussian
\eqn{Z_i}{Z_i} and a scale \eqn{s_i}{s_i} of their own (multivariate
\eqn{t}, volatility that changes from row to row) have the graph of
\eqn{Z}, but least squares on them is ruled by the rows of largest scale.
The columns are then centred by their medians, every row is divided by
\eqn{d_i / \mathrm{med}_i\, d_i}{d_i / median(d)} (the component
\code{row_scale}), and the path is fitted to the rescaled rows not flagged.
On the simulated graphs the MAD ratio was about 1 on Gaussian rows, with or
without 5\% of gross outliers, and 2.7 to 6 under \eqn{t_3}{t(3)},
\eqn{t_5}{t(5)} and a log-AR(1) volatility; the rescaling raised the mean
F1 score there from 0.59--0.80 to 0.85--0.89.

The regressions are then refitted as \code{refit} says, and the loop repeats
until the flagged rows and \code{B} no longer change, until a set of flagged
rows comes back (\code{"trim"}), after \code{max_rounds} rounds, or when
more than half of the rows would be flagged (the previous set is then
kept). The reason is in the component \code{stop}. A majority of outlying
rows cannot be set aside by any rule calibrated on the rows themselves: when
more than half of the rows would be flagged, or when the log distances fall
into two groups, the farther one a majority, with a gap between them (among
the 10\% to 90\% quantiles) more than three times the MAD within either,
\code{robust_graph} warns, \code{print} says so and the component
\code{majority} is \code{TRUE}.

The default refit sets the flagged rows aside: under \code{"theta"},
\eqn{\Theta}{Theta} only shifts the responses, so the flagged rows keep
their pull through the regressors; \code{"clean"} removes only the part of
each outlier beyond the threshold. On simulated chain, random and hub
graphs (\eqn{p} = 30 and 100, \eqn{n} = 100 and 300) with 5\% of the rows
shifted by 5 to 10 standard deviations, the mean F1 score of the edges (OR
rule, at \eqn{\lambda_0}{lambda_0} alone) was 0.79 with \code{"trim"}, 0.57 with \code{"clean"} and 0.29 with
\code{"theta"} (0.78, 0.50 and 0.47 with rows of \eqn{t_1}{t(1)} draws;
all three 0.81 on clean data), with about 0.25 clean rows flagged per 100.

\strong{Paths.} The outlier loop always runs once, at
\eqn{\lambda_0}{lambda_0}; every level (one given, a path given, or the
default path) is then fitted to the rows it left, or with its \eqn{\Theta}{Theta} for
\code{refit = "clean"} and \code{"theta"}. A level equal to
\eqn{\lambda_0}{lambda_0} reuses the loop's last fit. \code{\link{srL_B}}
starts every regression from zero: it takes no warm start.

The default criterion, \code{"noise"}, estimates how many of a level's
coefficients are noise. A variable unrelated to the response of a
regression enters it at level \eqn{\lambda}{lambda} when the absolute
value of its correlation \eqn{r} with the residual exceeds
\eqn{\lambda/\sqrt m}{lambda / sqrt(m)}: with probability
\eqn{\pi(\lambda) = 2F_{m-2}(-t)}{pi(lambda) = 2 pt(-t, m - 2)},
\eqn{t = r\sqrt{m-2}/\sqrt{1-r^2}}{t = r sqrt(m - 2) / sqrt(1 - r^2)} at
\eqn{r = \lambda/\sqrt m}{r = lambda / sqrt(m)}, the distribution of the
correlation of unrelated Gaussian vectors (close to
\eqn{2(1-\Phi(\lambda))}{2 (1 - Phi(lambda))} far below the largest levels).
With \eqn{d_j} the coefficients of regression \eqn{j}, the expected noise
entries are at most
\eqn{N(\lambda) = \sum_j (p-1-d_j)\, \pi(\lambda)}{N(lambda) = sum_j (p - 1 - d_j) pi(lambda)}
among \eqn{D(\lambda) = \sum_j d_j}{D(lambda) = sum_j d_j} entries; their share
\eqn{N/D} is the column \code{criterion} of the component \code{path}.
Going down the path, the walk stops before the first level whose share
exceeds \code{noise_share}, whose new entries (beyond the level above) are
expected to be more than 45 \% noise, or whose new entries noise alone would
bring with a chance above 0.05 (a Poisson count whose mean is the expected
number of new noise entries; below \eqn{\lambda_0}{lambda_0} also counted by
pairs, since an unrelated pair of variables enters both of its regressions
at once): the share bounds the false discoveries, the local limit stops the
path where the related variables' coefficients have all entered and the
levels below add mostly noise, and the count stops it where the counts are
too small for a ratio, as on a graph of one edge. Of the last level the walk
passes and the levels right above it whose regressions have the same numbers
of coefficients, the one nearest \eqn{\lambda_0}{lambda_0} is selected. A
false AND edge needs two noise entries, so the AND graph's false-discovery
proportion stays below the share. The rule charges every level the noise
its own variables let in, so a module of related variables among many
unrelated ones keeps the unrelated ones out, whatever share of the variables
the module holds.

The extended BICs are built on the least-squares refits of the
column regressions (\code{\link{selective_OLS_B}}): with \eqn{S_j} the
support of regression \eqn{j} (its \eqn{d_j} nonzero coefficients) and
\eqn{\mathrm{RSS}_j}{RSS_j} the residual sum of squares of its refit on
\eqn{S_j}, both on the \eqn{m} rows not flagged,
\eqn{\sum_j m \log(\mathrm{RSS}_j/m)}{sum_j m log(RSS_j / m)} is \eqn{-2}
times the Gaussian pseudo-log-likelihood of the regressions (up to a
constant). \code{criterion = "graph_sum"} is the extended BIC of
a graph (Foygel and Drton, 2010) with this pseudo-likelihood in place of the
likelihood,
\deqn{\sum_j m \log(\mathrm{RSS}_j/m) + |E| \,(\log m + 4\gamma \log p),}{sum_j m log(RSS_j / m) + |E| (log(m) + 4 gamma log(p)),}
where \eqn{E} is the edge set of the OR graph of the level: an edge counts
once, found by one regression or by both, so that a level is charged for
every edge it adds to the graph rather than for every coefficient. Each
edge's gain, however, enters the sum through both of its regressions.
\code{criterion = "graph_half"} counts it once, as its charge:
\deqn{\tfrac12 \sum_j m \log(\mathrm{RSS}_j/m) + |E| \,(\log m + 4\gamma \log p),}{(1/2) sum_j m log(RSS_j / m) + |E| (log(m) + 4 gamma log(p)),}
scoring only supports of at most \eqn{m/2} coefficients (beyond, the refits
fit noise and their residual sums of squares collapse). On independent
columns the summed form selects about 0.7 \eqn{\lambda_0}{lambda_0} and
reports tens to thousands of spurious edges; the halved form reports almost
none with \eqn{\gamma = 1}{gamma = 1}, but on the simulated graphs it lost
0.13 of mean F1 with \eqn{\gamma = 0.5}{gamma = 0.5} (0.30 with
\eqn{\gamma = 1}{gamma = 1}), rejecting the weak true edges that the summed
form accepts. The default, \code{criterion = "graph"}, therefore lets the graph
at \eqn{\lambda_0}{lambda_0} decide: \eqn{\lambda_0}{lambda_0} admits a
noise variable into a regression with probability about 0.05, so a graph
there of at most \eqn{0.05\,p} edges (OR rule) carries no evidence of
dependence, and the path is scored by the halved form with
\eqn{\gamma}{gamma} at least 1 (the choice for \eqn{p \gg n}{p >> n});
any other path by the summed form with \code{gamma}. The component
\code{null_like} says which.
\code{criterion = "columns"} sums the extended BICs of the column
regressions (Chen and Chen, 2008),
\deqn{\sum_j \Bigl[ m \log(\mathrm{RSS}_j/m) + d_j \log m + 2\gamma \log\binom{p-1}{d_j} \Bigr].}{sum_j [m log(RSS_j / m) + d_j log(m) + 2 gamma log(choose(p - 1, d_j))].}
All use \eqn{\gamma = 0.5}{gamma = 0.5} by default, as Foygel and Drton
recommend for graphs. A level whose supports are too large for least
squares on the \eqn{m} rows has an infinite criterion. The rules share
the fits and differ only in the level they select; among levels of equal
criterion (equal graphs) the smallest is selected. The fit keeps what the
criteria need (\code{path_scores}), so that \code{\link{reselect}} selects
again with another criterion or \code{gamma}, or takes a level by hand,
without refitting. On the simulated graphs, \code{"graph_sum"} selected
fewer spurious one-sided coefficients than \code{"columns"} at
\eqn{n = 300}{n = 300} and gave a higher mean F1 score.
}
\value{
An object of class \code{"robust_graph"}, a list with
\item{B}{the \eqn{p \times p}{p x p} coefficient matrix of the selected
  level on the standardised scale, in the layout of \code{\link{srL_B}}
  (column \eqn{j}: 1 at row \eqn{j}, the negated coefficients elsewhere),
  always a sparse \code{dgCMatrix} of the \pkg{Matrix} package, whatever
  \eqn{p}: one type for every fit, and a graph on \eqn{p = 50{,}000}{p = 50,000}
  variables with a few edges per variable takes megabytes where a dense
  matrix would take 20 GB. \code{as.matrix(fit$B)} gives the dense matrix.}
\item{Theta}{the outlier matrix, \eqn{n \times p}{n x p}, on the scale of
  \code{X}: nonzero exactly in the flagged rows.}
\item{flagged}{the flagged rows (indices).}
\item{distance}{the distances \eqn{d_i} of all rows under the last fit of
  the outlier loop.}
\item{threshold, majority}{the threshold \eqn{\tau}{tau} of the last round
  of the outlier loop, and whether most rows looked outlying (see Outlier
  loop).}
\item{t, weights}{the residual norms of the selected level over the rows
  fitted, and the weights of the outlier update.}
\item{lambda, lambda_default, lambda_path, selected}{the selected level,
  \eqn{\lambda_0}{lambda_0}, all levels (decreasing) and the index of the
  selected one.}
\item{position}{where the selected level lies on the path: \code{"interior"},
  \code{"first"}, \code{"last"}, \code{"last scored"}, \code{"single"} (one
  level), or \code{"chosen"} (by hand, through \code{\link{reselect}}).}
\item{noise_share, winsorize, winsorized}{the arguments of the same names,
  and the number of cells pulled in (see Cells).}
\item{cells}{the bad cells (see Cells), a sparse logical
  \eqn{n \times p}{n x p} matrix (\pkg{Matrix}'s \code{lgCMatrix}) with the
  names of \code{X}; none with \code{cells = FALSE}.}
\item{margins}{the weight of every column's normal scores, 0 to 1 (see
  Margins).}
\item{cell_values}{the cells the cell stage moved (the bad cells and those
  moved part of the way), a data frame of \code{row}, \code{column} and the
  \code{value} given, on the scale of \code{X}.}
\item{null_like}{for \code{criterion = "graph"}: whether the graph at
  \eqn{\lambda_0}{lambda_0} looked like noise, so that the halved
  pseudo-likelihood scored the path (\code{NA} otherwise).}
\item{path_scores}{what the criteria need: the rows fitted \code{m}, the
  residual sums of squares of the refits and the support sizes of every
  regression and level (\eqn{p \times L}{p x L}), the OR edges of every
  level and of \eqn{\lambda_0}{lambda_0}'s fit.}
\item{t_path, status_path}{the residual norms and solver status of every level.}
\item{path}{a data frame with one row per level: \code{lambda}, the number
  of edges under each rule, the value of the criterion (the share of noise
  for \code{"noise"}, the extended BIC for the others; \code{NA} for one
  level) and the time of the fit.}
\item{B_path}{\code{B} of every level, a list of \code{dgCMatrix}
  objects (\code{NULL} for one level; see
  \code{\link[=coef.robust_graph]{coef}}). The fit holds no dense
  \eqn{p \times p}{p x p} matrix: the path, the residual norms, the
  selection refits and the edge counts are all computed from the nonzeros of
  the coefficient matrices, in time proportional to \eqn{n}{n} times their
  number.}
\item{center, scale}{the column centres and scales of the fit (on the rows kept; with \code{row_scale}, those of the rescaled rows, the centres shifted back by the column medians).}
\item{row_scale}{\code{NULL}, or for a heavy-tailed bulk the scale by which each row was divided before the path was fitted (see Outlier loop).}
\item{rounds, stop, status}{the rounds of the outlier loop, the reason it
  stopped and the solver status of the selected level (0: every regression
  converged).}
\item{inference}{what the edge-level inference works from (see
  \code{\link{pvalues}}): \code{Y}, the \eqn{m \times p}{m x p} sample
  fitted at the end of the outlier loop (the \eqn{m} rows kept,
  standardised; for \code{"clean"} and \code{"theta"} the rows less
  \code{Theta}), \code{B}, the sparse coefficients of the theory-driven level
  on that sample, \code{m} and \code{lambda}
  (\eqn{\lambda_0}{lambda_0}).}
\item{seconds}{elapsed time: \code{total} and of the outlier loop
  (\code{outliers}).}
\item{cluster, cluster_threads}{the cluster the fit ran on, where its
  inference runs while it is open, and the threads of each of its workers
  (both \code{NULL} without a cluster).}
\item{theta_lambda, refit, solver, standardize, zero_tol, gamma, criterion}{the settings.}
\item{dim, call}{\code{c(n = n, p = p)} and the call.}
}
\references{
Belloni, A., Chernozhukov, V. and Wang, L. (2011). Square-root lasso:
pivotal recovery of sparse signals via conic programming. \emph{Biometrika}
98, 791--806.

Chen, J. and Chen, Z. (2008). Extended Bayesian information criteria for
model selection with large model spaces. \emph{Biometrika} 95, 759--771.

Foygel, R. and Drton, M. (2010). Extended Bayesian information criteria
for Gaussian graphical models. \emph{Advances in Neural Information
Processing Systems} 23.
}
\seealso{
\code{\link{graph_edges}}, \code{\link{pvalues}}, \code{\link{precision}},
\code{\link{reselect}}, \code{\link[=coef.robust_graph]{coef}}, \code{\link[=print.robust_graph]{print}},
\code{\link[=plot.robust_graph]{plot}}; \code{\link{srL_B}} and
\code{\link{update_theta}}, on which it is built.
}
\examples{
set.seed(1)
n <- 200; p <- 15
Omega <- diag(p)
Omega[cbind(1:(p - 1), 2:p)] <- Omega[cbind(2:p, 1:(p - 1))] <- 0.45
X <- matrix(rnorm(n * p), n, p) \%*\% chol(solve(Omega))
bad <- 1:10
X[bad, ] <- X[bad, ] + 8                     # ten grossly shifted rows

fit <- robust_graph(X)                # a short path of levels down from 1.41 times
fit                                   # the theory-driven level, one selected
fit$flagged                           # the ten shifted rows among them
head(graph_edges(fit, type = "list"))
summary(fit)
plot(fit)

# the theory-driven level alone
robust_graph(X, lambda_factor = 1)

# another criterion on the same path, without refitting
reselect(fit, criterion = "columns")
}
\keyword{multivariate}
\keyword{robust}
