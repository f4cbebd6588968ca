# The margins of robust_graph()'s columns: skewed columns (lognormal,
# exponential, counts) are mapped to normal scores, so that the regressions
# see a Gaussian copula; symmetric columns are left as they are.

# The columns of X with their margins mapped: each column becomes
# median + spread * (w z + (1 - w) (x - median) / spread), where z are its
# normal scores, qnorm(rank / (n + 1)), and w its weight (margin_weights();
# every weight 1 with margins = "normal", 0 with "asis").  Median and
# spread are the column's (robust_columns()), so that a column left as it
# is stays the same and a mapped one keeps its units.  Returns the mapped
# matrix and the weights.
map_margins <- function(X, robust, margins) {
  p <- ncol(X)
  weight <- switch(margins, asis = rep(0, p), normal = rep(1, p),
                   auto = margin_weights(X))
  names(weight) <- colnames(X)
  mapped <- which(weight > 0)
  if (length(mapped)) {
    spread <- robust$spread[mapped]
    spread[!(spread > 0)] <- 1
    center <- robust$center[mapped]
    n <- nrow(X)
    scores <- stats::qnorm(apply(X[, mapped, drop = FALSE], 2L, rank) / (n + 1))
    w <- rep(weight[mapped], each = n)
    Z <- scale_columns(X[, mapped, drop = FALSE],
                       list(center = center, scale = spread, unit = spread))
    X[, mapped] <- rep(center, each = n) + rep(spread, each = n) * (w * scores + (1 - w) * Z)
  }
  list(X = X, weight = weight)
}

# How far each column's margin is from symmetric, as a weight from 0 (keep
# it) to 1 (normal scores): its quantile skewness (q90 + q10 - 2 q50) /
# (q90 - q10), in standard deviations of a Gaussian column's (about
# 1 / sqrt(n)), 0 below 3, 1 beyond 5 and linear in between; the figures
# behind the bounds are in docs/design.md.
margin_weights <- function(X) {
  skew <- .Call("prexa_column_skewness", X, PACKAGE = "prexa")
  pmin(1, pmax(0, (abs(skew) * sqrt(nrow(X)) - 3) / 2))
}
