# prexa's main job: recover the graph of a sparse Gaussian graphical model
# from data with grossly contaminated rows.
#
# Every column of X is regressed on all the others by the square-root Lasso
# (srL_B); an edge j - k is found when either regression gives the other
# column a nonzero coefficient.  The contaminated rows are then absorbed by an
# outlier matrix Theta, updated by group shrinkage of the rows of X B
# (update_theta), and the regressions are refitted on X - Theta.
#
#   Rscript inst/scripts/main-job.R [output.png]
suppressMessages(library(prexa))

args <- commandArgs(trailingOnly = TRUE)
png_file <- if (length(args)) args[[1]] else "prexa-graph.png"

set.seed(2026)
n <- 300; p <- 30; n_bad <- 12

# A chain graph: precision matrix with 1 on the diagonal and 0.45 beside it,
# so that column j depends on columns j - 1 and j + 1 only.
Omega <- diag(p)
Omega[cbind(1:(p - 1), 2:p)] <- Omega[cbind(2:p, 1:(p - 1))] <- 0.45
X_clean <- matrix(rnorm(n * p), n, p) %*% chol(solve(Omega))
truth <- Omega != 0 & row(Omega) != col(Omega)

# Gross contamination: a few rows get large shifts in half of their entries.
bad <- sort(sample(n, n_bad))
X <- X_clean
X[bad, ] <- X[bad, ] + matrix(rnorm(n_bad * p, sd = 10) * rbinom(n_bad * p, 1, 0.5), n_bad)
# Standardise the columns to norm sqrt(n): the two solvers' penalties then
# differ only by the factor sqrt(n) (see below).
X <- scale(X) * sqrt(n / (n - 1))
attributes(X) <- list(dim = c(n, p))

# Penalty level.  With columns of norm sqrt(n), the cone program minimises
# ||y - X b|| + lambda * ||b||_1, whose pivotal level, free of the noise
# variance, is lambda = 1.1 * qnorm(1 - 0.05 / (2 p)).  The coordinate-descent
# column solver weighs the coefficients by lambda / sqrt(n), so it gets
# lambda * sqrt(n) for the same problem.
lambda <- 1.1 * qnorm(1 - 0.05 / (2 * p))

# The cone program is solved to SCS's accuracy of 1e-3, so its coefficients
# that are zero at the optimum come out as small numbers: below 1e-3 in
# absolute value they count as zero.  Coordinate descent gives exact zeros.
edges <- function(B, tol = 0) {
  nonzero <- abs(B) > tol
  found <- (nonzero | t(nonzero)) & row(B) != col(B)
  c(true_pos = sum(found & truth) / 2, false_pos = sum(found & !truth) / 2)
}
report <- function(stage, B, seconds, extra = "", tol = 0) {
  e <- edges(B, tol)
  cat(sprintf("%-38s edges found: %3d true, %3d false (of %d true)   %7.3f s  %s\n",
              stage, e[["true_pos"]], e[["false_pos"]], sum(truth) / 2, seconds, extra))
}
timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}

cat(sprintf("Chain graph on p = %d variables, n = %d observations, %d contaminated rows\n",
            p, n, n_bad))
cat(sprintf("square-root Lasso penalty lambda = %.3f (cone program), %.3f (coordinate descent)\n\n",
            lambda, lambda * sqrt(n)))

fit_scs <- timed(srL_B(X, NULL, lambda, solver = "scs"))
report("srL_B, cone program", fit_scs$value$B, fit_scs$seconds,
       sprintf("status %d", fit_scs$value$status), tol = 1e-3)
fit_cd <- timed(srL_B(X, NULL, lambda * sqrt(n), solver = "cd"))
report("srL_B, coordinate descent", fit_cd$value$B, fit_cd$seconds,
       sprintf("status %d", fit_cd$value$status))

# Alternating updates.  Row i of X B holds the residuals of observation i in
# all p regressions; weighting column j by the residual norm t_j of its
# regression makes a clean row's sum of squares about chi^2_p / n.  A row is
# kept (Theta_i = 0) while that sum stays below the 99.9% quantile, so the
# penalty for Theta is sqrt(qchisq(0.999, p) / n).
lambda_theta <- sqrt(qchisq(0.999, p) / n)
cat(sprintf("\nOutlier updates: weights t_j from the current fit, penalty %.3f\n", lambda_theta))
cat(sprintf("largestLambda of the data: %.3f (clean data: %.3f; bounds %.3f to %.3f)\n",
            largestLambda(X), largestLambda(X_clean), sqrt(p / n), sqrt(p)))

B <- fit_cd$value$B
Theta <- matrix(0, n, p)
weights <- sqrt(colSums((X %*% B)^2))
for (round in 1:6) {
  step <- timed({
    Theta <- update_theta(X, B, weights, lambda_theta)
    srL_B(X, Theta, lambda * sqrt(n), solver = "cd")
  })
  B <- step$value$B
  weights <- step$value$t
  flagged <- which(rowSums(Theta != 0) > 0)
  report(sprintf("round %d: update_theta + srL_B (cd)", round), B, step$seconds,
         sprintf("rows flagged %d (%d truly bad)", length(flagged), sum(flagged %in% bad)))
}
final <- timed(srL_B(X, Theta, lambda, solver = "scs"))
report("final Theta, srL_B (cone program)", final$value$B, final$seconds,
       sprintf("status %d", final$value$status), tol = 1e-3)
cat(sprintf("largestLambda of X - Theta: %.3f\n", largestLambda(X - Theta)))

png(png_file, width = 900, height = 450)
op <- par(mfrow = c(1, 2), mar = c(2, 2, 3, 1))
off_diagonal <- abs(B) * (row(B) != col(B))
image(1:p, 1:p, off_diagonal[, p:1], col = hcl.colors(32, "Blues", rev = TRUE),
      axes = FALSE, main = "|B| off the diagonal, after the outlier updates")
image(1:p, 1:p, (truth * 1)[, p:1], col = c("white", "black"), axes = FALSE,
      main = "true support")
par(op)
invisible(dev.off())
cat(sprintf("\nwrote %s\n", png_file))
