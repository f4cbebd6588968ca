\name{srL_B}
\alias{srL_B}
\title{Square-Root Lasso Coefficient Matrix, Column by Column in Parallel}
\description{
Regresses every column of \code{X} (less the same column of \code{Theta}
when given) on all the other columns by the square-root Lasso, with one
penalty level for all columns, and gathers the \eqn{p} regressions into the
\eqn{p \times p}{p x p} coefficient matrix \code{B}. The regressions run on
an OpenMP thread team.
}
\usage{
srL_B(X, Theta = NULL, lambda, solver = c("cd", "scs"), random = 0L,
      threads = getOption("prexa.threads", 0L), cluster = NULL,
      block_size = NULL, sparse = FALSE)
}
\arguments{
  \item{X}{numeric matrix, \eqn{n \times p}{n x p}; \code{NA}, \code{NaN}
    and infinite values are an error.
    A data frame of numeric columns, or a \pkg{Matrix} object (sparse or
    dense), is converted to a dense matrix; a data frame's other columns are
    an error that names them.}
  \item{Theta}{\code{NULL} or a finite numeric \eqn{n \times p}{n x p} outlier
    matrix; the response of regression \eqn{j} is then
    \eqn{X_j - \Theta_j}{X_j - Theta_j}. The regressors are always the
    columns of \code{X}.}
  \item{lambda}{non-negative penalty level, on the scale of the chosen
    solver (see Details).}
  \item{solver}{\code{"cd"} (the default): coordinate descent, exact to its
    tolerance and the fastest; \code{"scs"}: each column as a second-order
    cone program solved by SCS.}
  \item{random}{visiting order of coordinate descent, as in
    \code{\link{cd_sqR_Lasso}} (0 cyclic, 1 single drawn coordinates after a
    cyclic sweep, 2 a random permutation per sweep; other values cyclic).
    Ignored by \code{"scs"}.}
  \item{threads}{number of threads; \code{0} (the default unless the option
    \code{prexa.threads} is set) lets prexa choose, as in every function of
    the package: a team sized to the work (about one thread per
    \eqn{10^7} multiply-adds, \eqn{n p^2}{n p^2} for all columns), never
    more than OpenMP's default (which honours \code{OMP_NUM_THREADS}). A
    positive count is taken as given. The team is never larger than the
    number of columns, the processors available to the process (its CPU
    affinity) and \code{OMP_THREAD_LIMIT}: larger requests run on that
    bound. Problems with \eqn{p \le 10}{p <= 10} always run on one thread,
    and so does a child forked by \code{parallel::mclapply} (with the same
    results). With \code{cluster}, the number of threads of every worker
    (\code{0}: each worker chooses for its columns).}
  \item{cluster}{\code{NULL} (the default) to solve on this process, or a
    cluster of the \pkg{parallel} package (for example from
    \code{\link[parallel]{makePSOCKcluster}},
    \code{\link[parallel]{makeForkCluster}} or
    \code{\link[parallel]{makeCluster}}) whose workers solve the columns;
    see the section \sQuote{Clusters}.}
  \item{block_size}{with \code{cluster}: the number of consecutive columns
    in each block handed to a worker; \code{NULL} (the default) makes
    about four blocks per worker, \code{ceiling(p / (4 * length(cluster)))}
    columns each. Ignored without \code{cluster}.}
  \item{sparse}{\code{TRUE} returns \code{B} as a \pkg{Matrix}
    \code{dgCMatrix} (needs the Matrix package; the coefficient matrices of
    sparse graphs hold a few nonzeros per column), \code{FALSE} (the default)
    as a dense matrix. The entries are the same, bit for bit; with
    \code{TRUE} no dense \eqn{p \times p}{p x p} matrix is formed: each
    column solve hands back its nonzeros.}
}
\details{
Column \eqn{j} of \code{B} holds 1 at row \eqn{j} and, at every other row
\eqn{k}, the negated coefficient of column \eqn{k}, so that
\code{X \%*\% B[, j] - Theta[, j]} is the residual of regression \eqn{j}.
The penalty added to \eqn{\|X_j - \Theta_j - X_{-j}\beta\|_2}{||X_j - Theta_j - X_{-j} beta||_2} is
\describe{
  \item{\code{"scs"}}{\eqn{\lambda \sum_k |\beta_k| \|X_k\|_2/\sqrt n}{lambda * sum_k |beta_k| ||X_k||_2 / sqrt(n)},
    the penalty of \code{\link{scs_sqR_Lasso}}; an all-zero column gets
    coefficient 0;}
  \item{\code{"cd"}}{\eqn{(\lambda/\sqrt n) \sum_k |\beta_k|}{(lambda / sqrt(n)) * sum_k |beta_k|},
    that of \code{\link{cd_sqR_Lasso_solve_loop}}.}
}
On columns scaled to norm \eqn{\sqrt n}{sqrt(n)}, \code{"cd"} with
\code{lambda * sqrt(n)} solves the same problem as \code{"scs"} with
\code{lambda}.

Coordinate descent works from the Gram matrix \eqn{G = X^\top X}{G = X'X},
computed once per call on the thread team, and \eqn{X^\top\Theta}{X'Theta}
when \code{Theta} is given: regression \eqn{j} keeps the correlations
\eqn{X^\top r}{X'r} of its residual up to date from one column of
\eqn{G} per changed coefficient (\eqn{O(p)} instead of \eqn{O(np)} per
sweep), and refreshes them exactly at every stopping test. Building
\eqn{G} costs about \eqn{n p^2/2} multiply-adds, about as much as one sweep
of all \eqn{p} regressions, and with it each sweep costs little more than
its changed coefficients; the run is otherwise that of
\code{\link{cd_sqR_Lasso_solve_loop}} (active sets, exact fits, stopping
test) and reaches its solutions to the tolerance. Memory: \eqn{G} takes
\eqn{p^2} doubles (\eqn{8p^2} bytes: 32 MB at \eqn{p = 2000}, 800 MB at
\eqn{p = 10000}), \eqn{X^\top\Theta}{X'Theta} another \eqn{p^2}, besides
the result \code{B}, while they fit the budget
\code{getOption("prexa.gram_budget")} (4 GiB by default); beyond it each
thread forms the columns of \eqn{G} its regressions need, and \code{B} is
the same, bit for bit (section \sQuote{Memory}). \code{"scs"} needs
neither (each column's cone program is built from \code{X}), nor does
\eqn{p = 1}.

The columns are handed to the threads one at a time as they finish, so
that no thread idles while another solves a long column. A column's result
depends only on the data and, in the random modes, its own seed: results do
not depend on the number of threads or on the order in which columns
finish. The random visiting orders are reproducible with
\code{\link{set.seed}}: before the regressions one uniform is drawn from R's
generator for every column (modes 1 and 2 only), in column order, and seeds
that column's own random stream, so no thread but R's touches R's generator.
Modes 0 and 3 or more, and \code{"scs"}, leave R's generator untouched.

A long call can be interrupted: R's own thread looks for an interrupt
between its columns (and, with \code{"cd"}, within long runs), the other
threads then stop taking columns, and the call ends with the error
\dQuote{srL_B: interrupted by the user}.
}
\section{Memory}{
With \code{"cd"}, the columns are solved from \eqn{X'X}, and with
\code{Theta} from \eqn{X'\Theta}{X'Theta}, formed once and shared by the
threads (\eqn{p^2} doubles each), when they fit the budget
\code{getOption("prexa.gram_budget")}, in bytes (default \code{4 * 1024^3},
4 GiB: \eqn{p \le 23170}{p <= 23170} without \code{Theta}, \eqn{p \le
16384}{p <= 16384} with it).  They are freed as soon as the columns are
solved.  Beyond it each thread computes the columns of
\eqn{X'X} and \eqn{X'\Theta}{X'Theta} that its regressions need, in runs of
consecutive columns (the panels of a run's own columns formed together, in
one pass over \eqn{X}): panels of 8 columns of \eqn{X'X} go into a store
that the threads share, of at most the budget, and those it cannot hold
into a cache of each thread's own of about 32 MB (at least 16 panels,
\eqn{1024 p}{1024 p} bytes).  The variables a regression takes far from
its own column need single columns of \eqn{X'X}: a thread solves its run
in groups, a solve waits while a column it needs is missing, and the
columns its group waits for are formed together, up to 64 in one pass over
\eqn{X}, into a second cache of each thread's own of about 64 MB (64 to
1024 columns, at most \eqn{p}).  Memory then grows as \eqn{n p} plus the
budget plus the caches plus \code{B} (its nonzeros with \code{sparse =
TRUE}).
Both give the same \code{B}, bit for bit: every entry of those products is
summed in the same order either way.  \code{Inf} always forms the
products, \code{0} never does (and stores no panel).  Workers of a
\code{cluster} always take the second route, each with a store of the
caller's budget divided by the number of workers.
}
\section{Clusters}{
With \code{cluster}, the columns are cut into blocks of \code{block_size}
consecutive columns, and the blocks are handed to the workers as they
finish them (by \code{\link[parallel]{clusterApplyLB}}: one block to every
worker, and the next one to whichever worker sends one back), so that
faster workers take more blocks. Every worker solves its blocks on its own
team of \code{threads} threads and sends back their columns of \code{B} and
\code{t}; the result is the same, bit for bit, as that of the call without
\code{cluster}, whatever the number of workers, the block size and the
solver. In random modes 1 and 2 the uniforms that seed the columns' visiting
orders are drawn on this process, one per column in column order, exactly as
without \code{cluster}, and sent to the workers with the blocks; the
workers' generators are not used. Only the exported calls of \pkg{parallel}
are used.

What is sent: to every worker once for the call, \code{X} (and \code{Theta}),
\eqn{8 n p}{8 n p} bytes each; with every block, its first and last column
and in random modes 1 and 2 the seeds of its \eqn{k} columns (\eqn{8 k}
bytes); back from every block, its \eqn{k} columns of \code{B} and
\code{t}, about \eqn{8 (p + 1) k}{8 (p + 1) k} bytes, \eqn{8 p^2}{8 p^2}
bytes in all for \code{B}. Every worker keeps the data for the length of
the call and drops them at its end, also when a block fails; data left
behind by an interrupted call are dropped by the next call that loads its
own. With \code{"cd"} a worker forms no \eqn{p \times p}{p x p} product:
it solves its blocks on the route that forms the columns of
\eqn{X'X}{X'X} (and \eqn{X'\Theta}{X'Theta}) as they are needed, with a
store of panels of at most \code{getOption("prexa.gram_budget")} divided by
the number of workers (the workers of one machine together hold what one
process would) and the threads' caches, so that a worker needs about
\eqn{8 n p}{8 n p} bytes for the data, that store, the caches and its
blocks' columns of \code{B}.

The workers must have \pkg{prexa} installed in the version of this session:
it is checked on every worker, one at a time, before any data is sent, and
a worker without it, with another version or unable to load it ends the call
with an error naming the worker. A failed block (an error or an interrupt on
the worker) ends the call with an error naming the worker, the block and its
columns, once the other workers have answered their blocks; no partial
result is returned, the data are dropped, and the cluster is ready for any
later call. A worker that cannot be reached (a stopped cluster, a worker that
ended) ends the call with an error naming it; when that is found before the
call has sent anything to the other workers, they stay usable.

Every answer of a worker names the call and what it answers, and is checked.
\pkg{parallel}'s calls send one message to each worker and read one answer,
so a call on the cluster that is interrupted while it waits, an
\code{srL_B} call or one of \pkg{parallel}'s own (\code{clusterCall},
\code{parLapply}), leaves its answers unread, and every later call would
read the answers of the call before it: the cluster is out of step, as after
interrupting \code{parLapply}, and nothing brings it back. An interrupt on
this process is answered at once with the error \dQuote{srL_B: interrupted by
the user}; the cluster may then be out of step (the same holds after a worker
was lost in the middle of a call), and the next \code{srL_B} call on it
stops with an error that says so (\dQuote{'cluster' is out of step}), once
the worker has sent its stale answer, instead of returning a result built
from that answer. Stop such a cluster with
\code{\link[parallel]{stopCluster}} and make a new one.

On one machine, split the cores between the workers, for example four
workers with \code{threads = parallel::detectCores() \%/\% 4}: with
\code{threads = 0} every worker would start the team sized to the whole
problem. On several machines, start one worker per machine with
\code{parallel::makePSOCKcluster(c("host1", "host2"))} and give
\code{threads} the processors of one machine.

Every block waits for its answer before the worker is given the next one.
The sockets of \code{makePSOCKcluster} hold a small write back until the
other end has acknowledged the one before, which it may delay by up to
40 ms, and a block's answer is written in several pieces: on small problems
that wait can be most of the time of a block. A cluster whose sockets send at
once (TCP no-delay, at both ends) avoids it:
\preformatted{options(socketOptions = "no-delay")
cl <- parallel::makePSOCKcluster(4, rscript_args =
  c("-e", shQuote("options(socketOptions = 'no-delay')")))}
}
\value{
A list with components
\item{B}{the \eqn{p \times p}{p x p} coefficient matrix;}
\item{status}{integer: \code{0} when every column's solver succeeded,
  \code{1} when at least one failed (SCS reported anything but
  \dQuote{solved}, or coordinate descent used up its sweep budget; the R
  function then warns); such
  columns are stored as the solver left them (called directly with
  non-finite data, the native routine fails the affected columns at once,
  with \code{NaN} coefficients);}
\item{t}{numeric vector of length \eqn{p}: with \code{Theta},
  \eqn{t_j = \|X B_j - \Theta_j\|_2}{t_j = ||X B[, j] - Theta[, j]||_2};
  without it, \code{NA}.}
}
\seealso{\code{\link{moderate_B}} for least squares, \code{\link{update_theta}}
for the outlier matrix.}
\examples{
set.seed(1)
X <- matrix(rnorm(100 * 12), 100, 12)
X[, 2] <- X[, 2] + X[, 1]
fit <- srL_B(X, lambda = 2, solver = "scs", threads = 2)
round(fit$B[1:4, 1:4], 2)
fit$status
\donttest{
# the same fit on two local worker processes, one thread each
cl <- parallel::makePSOCKcluster(2)
fit2 <- srL_B(X, lambda = 2, solver = "scs", threads = 1, cluster = cl)
parallel::stopCluster(cl)
identical(fit, fit2)
}
}
