# prexa's main job: recover the graph of a sparse Gaussian graphical model
# from data with grossly contaminated rows, with robust_graph().
#
# Every column of X is regressed on all the others by the square-root Lasso at
# its theory-driven level; rows far from the fit are flagged through the
# outlier matrix Theta and set aside, and the regressions refitted, until the
# flagged rows no longer change.  The regressions are then refitted on the
# rows kept along a short path of levels, one selected by the expected share
# of noise among its coefficients.
#
#   Rscript inst/scripts/main-job.R [output.png]
#
# The picture goes to the file named on the command line, by default
# prexa-graph.png in the current directory (the repository's .gitignore and
# .Rbuildignore list that name, so that it stays out of commits and tarballs).
suppressMessages(library(prexa))

args <- commandArgs(trailingOnly = TRUE)
png_file <- if (length(args)) args[[1]] else "prexa-graph.png"

set.seed(2026)
n <- 300; p <- 30; n_bad <- 12

# A chain graph: column j depends on columns j - 1 and j + 1 only.
Omega <- diag(p)
Omega[cbind(1:(p - 1), 2:p)] <- Omega[cbind(2:p, 1:(p - 1))] <- 0.45
X <- matrix(rnorm(n * p), n, p) %*% chol(solve(Omega))
truth <- Omega != 0 & row(Omega) != col(Omega)

# Gross contamination: a few rows get large shifts in half of their entries.
bad <- sort(sample(n, n_bad))
X[bad, ] <- X[bad, ] + matrix(rnorm(n_bad * p, sd = 10) * rbinom(n_bad * p, 1, 0.5), n_bad)

report <- function(stage, fit) {
  for (rule in c("and", "or")) {
    found <- graph_edges(fit, rule)
    cat(sprintf("%-34s %-3s edges found: %3d true, %3d false (of %d true)   %6.3f s\n",
                stage, toupper(rule), sum(found & truth) / 2, sum(found & !truth) / 2,
                sum(truth) / 2, fit$seconds[["total"]]))
  }
}

cat(sprintf("Chain graph on p = %d variables, n = %d observations, %d contaminated rows\n\n",
            p, n, n_bad))
plain <- robust_graph(X, max_rounds = 0, progress = FALSE)
report("square-root Lasso, no outliers", plain)
fit <- robust_graph(X, progress = FALSE)
report("robust_graph (defaults)", fit)
cat(sprintf("\nrows flagged: %d, of which truly bad: %d of %d; %s after %d rounds\n\n",
            length(fit$flagged), sum(fit$flagged %in% bad), n_bad, fit$stop, fit$rounds))
print(fit)

png(png_file, width = 1200, height = 400)
plot(fit, which = c("B", "graph", "flagged"))
invisible(dev.off())
cat(sprintf("\nwrote %s\n", png_file))
