\name{scs_SOCP_solve}
\alias{scs_SOCP_solve}
\title{Solve a Second-Order Cone Program with SCS}
\description{
Hands a cone program in the solver's standard form to the 'SCS' conic
solver and returns the primal solution with the solver's outcome code.
}
\usage{
scs_SOCP_solve(A, b, c, cone = list(f = 0L, l = 0L, q = integer(0)),
               alpha = 1.8, rho_x = 0.001, max_iters = 2500L, scale = 5,
               eps = 0.001, cg_rate = 2, verbose = 1L, normalize = 1L,
               warm_start = 0L)
}
\arguments{
  \item{A}{the \eqn{m \times n}{m x n} constraint matrix: a numeric
    matrix, whose exact zeros are left out, or a \pkg{Matrix} object. A
    sparse one of any class (diagonal, triangular, symmetric, pattern,
    triplet, row-compressed) is converted to a \code{"dgCMatrix"} without
    ever being made dense. Its entries must be finite.}
  \item{b}{numeric vector of length \eqn{m}, finite.}
  \item{c}{numeric cost vector of length \eqn{n}, finite.}
  \item{cone}{list of cone sizes, which must add up to \eqn{m}:
    \code{f}, the number of zero rows (equalities), \code{l}, the number of
    nonnegative rows, and \code{q}, the sizes of the second-order cones.
    Missing elements count as empty.}
  \item{alpha}{relaxation parameter, in \eqn{(0, 2)}.}
  \item{rho_x}{primal scaling, positive.}
  \item{max_iters}{iteration limit, at least 1: the total over every
    continuation of the solve (see Details).}
  \item{scale}{initial dual scaling, positive; the solver adapts it during
    the run.}
  \item{eps}{convergence tolerance, on two-norms over all rows (see
    Details); \code{0} runs to \code{max_iters}.}
  \item{cg_rate}{accepted for compatibility; the direct linear-system
    solver used here has no use for it.}
  \item{verbose}{\code{0} for a silent run, \code{1} to print the solver's
    log to the console.}
  \item{normalize}{\code{1} to let the solver rescale the data before
    solving, \code{0} not to.}
  \item{warm_start}{accepted for compatibility; no starting point can be
    supplied, so the solver always starts cold (a nonzero value is passed to
    it as 0).}
}
\details{
The program solved is
\deqn{\min_x \; c^\top x \quad\mbox{subject to}\quad Ax + s = b,\ s \in K ,}{min c'x subject to A x + s = b, s in K ,}
where the cone \eqn{K} takes the rows of \eqn{A} in order: \code{f} rows
with \eqn{s_i = 0}, then \code{l} rows with \eqn{s_i \ge 0}{s_i >= 0}, then
for each entry \eqn{k} of \code{q} a block of \eqn{k} rows whose first slack
bounds the Euclidean norm of the other \eqn{k - 1}.

\code{status} \code{1} means that the returned point meets the
tolerance \code{eps} in two-norms over all \eqn{m} rows:
\deqn{\|Ax + s - b\|_2 \le \epsilon(1 + \|b\|_2),\quad
\|A^\top y + c\|_2 \le \epsilon(1 + \|c\|_2),\quad
|c^\top x + b^\top y| \le \epsilon(1 + |c^\top x| + |b^\top y|),}{||A x + s - b||_2 <= eps (1 + ||b||_2),
||A'y + c||_2 <= eps (1 + ||c||_2),
|c'x + b'y| <= eps (1 + |c'x| + |b'y|),}
with \eqn{y} the dual solution. The solver itself (SCS 3) stops on
infinity norms; it is run with absolute and relative tolerances
\eqn{\epsilon / \sqrt m}{eps / sqrt(m)}, and the conditions above are
checked afterwards on the data as given. Where the solver's own test is met
but they are not, it continues from the point it returned with a tighter
tolerance; when \code{max_iters} iterations in all have run before they
hold, \code{status} is \code{2} (solved inaccurately). Long runs are split
into chunks of iterations, each continuing from the last, and an interrupt
(Ctrl-C) is noticed between chunks: the solve stops with an error. The
solver runs with Anderson acceleration (its default settings) when it was
built with LAPACK, as the package's own build of it is.

Every setting given as \code{-1} takes its default: \code{alpha} 1.8,
\code{rho_x} 0.001, \code{max_iters} 2500, \code{scale} 5, \code{eps} 0.001,
\code{cg_rate} 2, \code{verbose} 1, \code{normalize} 1, \code{warm_start} 0.
Any other value is passed on as it is, within the setting's range:
\code{alpha} strictly between 0 and 2, \code{rho_x}, \code{scale} and
\code{eps} positive, \code{max_iters} at least 1 (an error names the
setting otherwise). The solver's infeasibility tolerance keeps the
solver's own default.  A status that says the solve did not converge
(\code{2}, \code{0}, \code{-3}, \code{-4}, \code{-6}, \code{-7}) comes
with a warning that says what failed; infeasible and unbounded programs
(\code{-2}, \code{-1}) are answers and do not.

The solver copies \code{A}, \code{b} and \code{c} before working on them;
the arguments are not modified. The arrays are checked before the solver
sees them (column starts, row indices within \eqn{0, \dots, m-1}{0, ...,
m-1} and ascending within each column, lengths, finiteness of \code{A},
\code{b} and \code{c}, cone sizes) and an error names the offending argument. The
solver may print a message about a failure even when \code{verbose = 0}.
}
\value{
A list with components
\item{x}{numeric vector of length \eqn{n}: the solver's primal solution,
  whatever the outcome (for an infeasible program it is \code{NaN}; for an
  unbounded one, a certificate of unboundedness);}
\item{status}{the outcome: \code{1} solved to \code{eps} as described
  under Details, \code{2} solved inaccurately (\code{max_iters} ran out
  first); otherwise the solver's code: \code{-1} unbounded,
  \code{-2} infeasible, \code{-3} indeterminate, \code{-4} failed,
  \code{-6} and \code{-7} inaccurately unbounded and infeasible.}
}
\seealso{\code{\link{scs_sqR_Lasso}}.}
\examples{
## LP: maximise x1 + 2 x2 subject to x1 + x2 <= 1, x >= 0;
## the optimum is x = (0, 1).  The three rows are nonnegative slacks:
## 1 - x1 - x2 >= 0, x1 >= 0, x2 >= 0.
A <- rbind(c(1, 1), c(-1, 0), c(0, -1))
lp <- scs_SOCP_solve(A, b = c(1, 0, 0), c = c(-1, -2), cone = list(l = 3L),
                     verbose = 0L)
lp$status
round(lp$x, 3)

## SOCP: minimise x1 + x2 subject to ||x|| <= 1; the optimum is
## x = -(1, 1) / sqrt(2).  One cone of size 3: (1, x1, x2).
A <- rbind(c(0, 0), c(-1, 0), c(0, -1))
socp <- scs_SOCP_solve(A, b = c(1, 0, 0), c = c(1, 1), cone = list(q = 3L),
                       verbose = 0L)
socp$status
round(socp$x, 3)

## the same with a sparse matrix, and the solver's log
if (requireNamespace("Matrix", quietly = TRUE)) {
  As <- Matrix::Matrix(A, sparse = TRUE)
  str(scs_SOCP_solve(As, c(1, 0, 0), c(1, 1), cone = list(q = 3L)))
}
}
