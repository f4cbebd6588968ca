# The cell stage of robust_graph(): single bad cells, scattered over the
# rows, found by their own regressions and replaced by the regressions'
# predictions before the outlier loop sets whole rows aside.

# The cells of X far from what the other cells of their row predict, moved
# towards those predictions.  On robust z-scores pulled in to `winsorize`,
# each round fits every column on the others at `level`, on the cells as
# cleaned in the round before, leaving out the rows far from the column
# medians and the rows of many bad cells.  A cell's residual is its value
# less its prediction, in robust standard deviations (the MAD) of its
# column's residuals, and on the scale of its row's residuals where that is
# larger (a row of large scale in a heavy-tailed bulk).  Predictions come
# from the pulled cells, so a gross cell cannot pass itself on to its
# neighbours'.  Each cell then moves towards its prediction by its chance
# of being bad (bad_cell_chance()); the cells whose chance exceeds 1/2 are
# the bad cells.  A second round, on a fit to the cells so cleaned, follows
# when the chances add up to more than 1 % of the cells.  A row with more
# cells beyond that chance on the columns' scale (a row of Cauchy draws, or
# shifted) than the 0.999 quantile of a binomial at their mean share is
# outlying as a whole: its cells stay, for the outlier loop to judge.
# Returns X_pulled cleaned (on X's scale), the positions of the cells
# changed (`at`), the bad cells as a sparse logical n x p matrix (`flags`),
# the values given to the cells changed (`values`), the rows outlying as a
# whole, and the last round's fit, from which the outlier loop starts.
clean_cells <- function(X, X_pulled, robust, winsorize, level, s, threshold = 3, rounds = 2L) {
  n <- nrow(X)
  p <- ncol(X)
  s$refit <- "trim"
  spread <- robust$spread
  spread[!(spread > 0)] <- 1
  # robust z-scores, computed without overflow; pulling cells in to the
  # bound moves no column's median or MAD, so the pulled z-scores have
  # median 0 and MAD 1
  to_z <- list(center = robust$center, scale = spread, unit = spread)
  Z <- scale_columns(X, to_z)
  Z_pulled <- scale_columns(X_pulled, to_z)
  far <- coordinate_outliers(Z_pulled, list(center = rep(0, p), spread = rep(1, p)))
  whole_rows <- rep(FALSE, n)
  cleaned <- Z_pulled
  flagged <- integer(0)
  changed <- integer(0)
  for (round in seq_len(rounds)) {
    design <- graph_design(cleaned, far | whole_rows, NULL, s)
    fit <- fit_design(design, level, s)
    R <- .Call("prexa_residuals", design$Z, fit$B@p, fit$B@i, fit$B@x, as.integer(s$threads),
               PACKAGE = "prexa")
    residual_spread <- robust_columns(R[!(far | whole_rows), , drop = FALSE])$spread
    residual_spread[!(residual_spread > 0)] <- 1
    # the cells less their predictions (the residual of the cleaned cell,
    # plus what pulling in and cleaning moved it by), judged on the scale of
    # the residuals of their row; but a row is outlying as a whole by its
    # count of bad cells on the common scale
    scores <- .Call("prexa_cell_scores", Z, cleaned, R, design$scale, residual_spread,
                    threshold, stats::qnorm(0.75), PACKAGE = "prexa")
    bad <- bad_cell_chance(scores, threshold)
    flagged <- bad$at[bad$chance > 0.5]
    # (|u| beyond the cut, as |V| beyond the cut on the row's scale)
    count <- as.integer(rowSums(abs(scores$V) > bad$beyond / pmax(1, scores$row_scale)))
    whole_rows <- count > stats::qbinom(0.999, p, max(mean(count) / p, 1 / p))
    flagged <- flagged[!whole_rows[row_of(flagged, n)]]
    # each cell moved towards its prediction by its chance of being bad
    keep <- !whole_rows[row_of(bad$at, n)]
    changed <- bad$at[keep]
    chance <- bad$chance[keep]
    prediction <- cleaned[changed] - R[changed] * design$scale[column_of(changed, n)]
    prediction <- chance * prediction + (1 - chance) * Z_pulled[changed]
    cleaned <- Z_pulled
    cleaned[changed] <- prediction
    # a second round, on a fit to the cells cleaned, only where many are bad
    if (sum(chance) <= 0.01 * n * p) break
  }
  X_cleaned <- X_pulled
  rows <- row_of(flagged, n)
  columns <- column_of(flagged, n)
  X_cleaned[changed] <- robust$center[column_of(changed, n)] +
    spread[column_of(changed, n)] * cleaned[changed]
  list(X = X_cleaned, at = changed, flags = cell_matrix(rows, columns, X),
       values = cell_values(changed, X_cleaned, n), rows = which(whole_rows), fit = fit)
}

# The result of clean_cells() when the cells are left as pulled in.
cells_kept <- function(X, X_pulled) {
  list(X = X_pulled, at = integer(0), flags = cell_matrix(integer(0), integer(0), X),
       values = cell_values(integer(0), X_pulled, nrow(X)), rows = integer(0), fit = NULL)
}

# The cells at positions `at` of an n-row matrix and their values there, as
# a data frame of row, column and value.
cell_values <- function(at, X, n) {
  data.frame(row = row_of(at, n), column = column_of(at, n), value = X[at])
}

# The chance that a cell is bad given its standardised residual V (the
# scores of prexa_cell_scores: V, and the count and the sum of the |V|
# beyond `threshold`), under a mixture of standard normal residuals and bad
# cells spread evenly over |V| < width.  The share of bad cells is the
# excess of the share beyond the threshold over the normal one, and the
# width twice the excess cells' mean |V| less the threshold (bad_cell_mix());
# the chance exceeds 1/2 beyond |V| = 4.7 when the share is near 0, 3.2 at
# 10 % of cells spread over 20, 2.7 at 10 % of cells over 6.  Returns the
# positions of the cells whose chance exceeds 1e-3, their chances, and the
# |V| beyond which the chance exceeds 1/2.
bad_cell_chance <- function(scores, threshold) {
  mix <- bad_cell_mix(scores$beyond, scores$beyond_sum, length(scores$V), threshold)
  share <- mix$share
  bad_density <- share / (2 * mix$width)
  # the chance is 1e-3 where dnorm(V) = bad_density / ((1 - share) 0.001 / 0.999)
  density <- bad_density / ((1 - share) * 1e-3 / (1 - 1e-3))
  smallest <- if (density >= stats::dnorm(0)) 0 else sqrt(-2 * log(density * sqrt(2 * pi)))
  at <- which(abs(scores$V) > smallest)
  odds <- bad_density / ((1 - share) * stats::dnorm(scores$V[at]))
  even <- bad_density / (1 - share)
  list(at = at, chance = ifelse(is.finite(odds), odds / (1 + odds), 1),
       beyond = if (even >= stats::dnorm(0)) 0 else sqrt(-2 * log(even * sqrt(2 * pi))))
}

# The share of bad cells and the width of their spread, from the count and
# the sum of the `cells` scores |V| beyond `threshold`.  The share is the
# excess of the count over the normal one; bad cells spread evenly over
# |V| < width put (width - threshold) / width of themselves beyond the
# threshold, at a mean |V| of (threshold + width) / 2, and normal ones have
# a mean dnorm(t) / pnorm(-t) there.  Cells at the mean of a width of 20,
# twice as many as the normal count's own noise (its square root), are
# added to the excess, so that an excess within that noise (or a bulk a
# little heavier than normal) cannot set the width, which is kept between
# threshold + 1 and 20.
bad_cell_mix <- function(beyond, beyond_sum, cells, threshold) {
  normal_share <- 2 * stats::pnorm(-threshold)
  share <- min(0.5, max(beyond / cells - normal_share, 1 / cells))
  normal <- normal_share * cells * (1 - share)
  excess <- max(beyond - normal, 0)
  excess_sum <- max(beyond_sum - normal * stats::dnorm(threshold) / stats::pnorm(-threshold), 0)
  prior <- max(1, 2 * sqrt(normal))
  excess_mean <- (excess_sum + prior * (20 + threshold) / 2) / (excess + prior)
  width <- min(20, max(threshold + 1, 2 * excess_mean - threshold))
  list(share = min(0.5, share * width / (width - threshold)), width = width)
}

# The row and the column of cells given by their positions in an n-row
# matrix.
row_of <- function(at, n) as.integer((at - 1) %% n) + 1L
column_of <- function(at, n) as.integer((at - 1) %/% n) + 1L

# The cells at rows i and columns j as a sparse logical matrix (Matrix's
# lgCMatrix) of X's dimensions and names.
cell_matrix <- function(i, j, X) {
  Matrix::sparseMatrix(i = i, j = j, x = rep(TRUE, length(i)), dims = dim(X),
                       dimnames = dimnames(X))
}
