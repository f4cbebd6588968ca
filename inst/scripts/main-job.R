# prexa's main job: recover a sparse regression by the square-root Lasso.
suppressMessages(library(prexa))

set.seed(2026)
n <- 200; p <- 40
truth <- c(3, -2, 1.5, 0, 0, 1, rep(0, p - 6))
X <- matrix(rnorm(n * p), n, p)
y <- drop(X %*% truth + rnorm(n, sd = 1.5))

# A pivotal choice of penalty: it does not depend on the noise level.
lambda <- 1.1 * sqrt(2 * log(p))
fit <- cd_sqR_Lasso(X, y, lambda)
cat(sprintf("square-root Lasso by coordinate descent, n = %d, p = %d, lambda = %.2f, status %d\n",
            n, p, lambda, fit$status))
found <- which(fit$beta != 0)
cat("true support:      ", which(truth != 0), "\n")
cat("estimated support: ", found, "\n")
cat(sprintf("true positives %d, false positives %d, missed %d\n",
            sum(truth[found] != 0), sum(truth[found] == 0),
            sum(truth != 0) - sum(truth[found] != 0)))
