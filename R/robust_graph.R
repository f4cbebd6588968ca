# Robust graph estimation in one call: standardisation, the square-root Lasso
# regressions of every column on the others (srL_B), and an outer loop that
# flags gross outliers through the outlier matrix Theta (update_theta) and
# refits without them.  The methods live in robust_graph-methods.R.

robust_graph <- function(X, lambda = NULL, lambda_factor = NULL, standardize = TRUE,
                         refit = c("trim", "clean", "theta"), solver = c("cd", "scs"),
                         weights = NULL, theta_lambda = sqrt(stats::qchisq(0.999, ncol(X))),
                         max_rounds = 20L, tol = 1e-4, zero_tol = NULL, gamma = 0.5,
                         criterion = c("noise", "graph", "graph_sum", "graph_half", "columns"),
                         noise_share = 0.25, winsorize = 3, cells = TRUE,
                         margins = c("auto", "asis", "normal"),
                         threads = getOption("prexa.threads", 0L),
                         progress = getOption("prexa.progress", interactive()),
                         cluster = NULL) {
  call <- match.call()
  X <- as_data_matrix(X, finite = TRUE)
  n <- nrow(X)
  p <- ncol(X)
  standardize <- as_flag(standardize, "standardize")
  check_graph_data(X, standardize)
  refit <- as_choice(refit, c("trim", "clean", "theta"), "refit")
  solver <- as_choice(solver, c("cd", "scs"), "solver")
  if (!is.null(weights)) {
    weights <- as_numeric_vector(weights, p, "weights", finite = TRUE)
    if (any(weights <= 0)) stop_arg("'weights' must be positive")
  }
  theta_lambda <- as_theta_lambda(theta_lambda)
  max_rounds <- as_whole_number(max_rounds, "max_rounds", lower = 0L)
  tol <- as_number(tol, "tol", lower = 0)
  zero_tol <- if (is.null(zero_tol)) (if (solver == "scs") 1e-3 else 0) else
    as_number(zero_tol, "zero_tol", lower = 0)
  gamma <- as_gamma(gamma)
  criterion <- as_choice(criterion, graph_criteria(), "criterion")
  noise_share <- as_share(noise_share, "noise_share")
  winsorize <- as_number(winsorize, "winsorize", lower = 1, finite = FALSE)
  cells <- as_flag(cells, "cells")
  margins <- as_choice(margins, c("auto", "asis", "normal"), "margins")
  threads <- as_threads(threads, argument_source("threads", "prexa.threads", missing(threads)))
  progress <- as_flag(progress, "progress",
                      argument_source("progress", "prexa.progress", missing(progress)))

  if (!is.null(cluster)) check_cluster(cluster)

  lambda0 <- default_graph_lambda(p)
  levels <- graph_levels(lambda, lambda_factor, lambda0)
  settings <- list(standardize = standardize, refit = refit, solver = solver,
                   weights = weights, theta_lambda = theta_lambda,
                   max_rounds = max_rounds, tol = tol, zero_tol = zero_tol,
                   threads = threads, outlier_spread = outlier_spread(),
                   cluster = cluster, run = graph_cluster_open(cluster, "robust_graph"))
  on.exit(graph_cluster_close(settings$run), add = TRUE)

  started <- proc.time()[["elapsed"]]
  # stage 0: skewed margins mapped to normal scores, every cell within
  # `winsorize` robust standard deviations of its column's median, then the
  # cells far from their own regressions moved to their predictions
  robust <- robust_columns(X)
  mapped <- map_margins(X, robust, margins)
  if (any(mapped$weight > 0)) {
    X <- mapped$X
    robust <- robust_columns(X)
  }
  pulled <- winsorize_columns(X, winsorize, robust)
  cleaned <- if (cells) clean_cells(X, pulled$X, robust, winsorize, lambda0, settings) else
    cells_kept(X, pulled$X)
  # stage 1: the outlier loop at the theory-driven level, on cells pulled in
  # less far when the flagged rows are set aside
  screened <- if (refit == "trim") winsorize_columns(X, screening_bound(winsorize), robust) else
    pulled
  screened$X[cleaned$at] <- cleaned$X[cleaned$at]
  outliers <- graph_outliers(screened$X, lambda0, settings, progress, X_fit = cleaned$X,
                             first_fit = cleaned$fit)
  detected <- outliers$detected
  # stage 2: every level of the path on the rows kept (or the cleaned data),
  # the default path extended until the selected level is interior
  fitted <- fit_graph_path(outliers$rows$X, detected, levels, lambda0, settings, progress,
                           extend = is.null(lambda) && is.null(lambda_factor),
                           gamma = gamma, criterion = criterion, noise_share = noise_share)
  total <- proc.time()[["elapsed"]] - started
  graph_result(X, detected, outliers$rows, fitted, lambda0, settings,
               list(gamma = gamma, criterion = criterion, noise_share = noise_share, total = total,
                    winsorize = winsorize, winsorized = pulled$count,
                    cells = cleaned$flags, cell_values = cleaned$values,
                    margins = mapped$weight, call = call))
}


# The fit object from the outlier loop and the fitted path.  `more` holds
# the criterion, gamma, the elapsed time and the call.
graph_result <- function(X, detected, rows, fitted, lambda0, settings, more) {
  p <- ncol(X)
  levels <- fitted$levels
  fits <- fitted$fits
  choice <- fitted$choice
  selected <- choice$selected
  fits <- lapply(fits, function(f) {
    if (is.null(f$t)) f$t <- sparse_residual_norms(detected$design, f$B, settings$threads)
    f
  })
  best <- fits[[selected]]
  warn_selected_status(best$status)
  # on the scale of X: a rescaled row of scale 1 is the row itself, shifted by
  # the column medians
  if (!is.null(rows$median)) best$center <- best$center + rows$median

  dimnames_B <- list(colnames(X), colnames(X))
  B <- with_dimnames(best$B, dimnames_B)
  Theta <- detected$Theta
  dimnames(Theta) <- dimnames(X)
  structure(list(
    B = B,
    Theta = Theta,
    flagged = which(detected$flagged),
    distance = detected$distance,
    t = best$t,
    weights = detected$fit$weights,
    lambda = levels[[selected]],
    lambda_default = lambda0,
    lambda_path = levels,
    selected = selected,
    position = choice$position,
    null_like = choice$null_like,
    path = path_table(levels, fits, choice$score),
    path_scores = fitted$scores,
    B_path = if (length(levels) > 1L)
      lapply(fits, function(f) with_dimnames(f$B, dimnames_B)) else NULL,
    t_path = if (length(levels) > 1L) vapply(fits, `[[`, numeric(p), "t") else NULL,
    status_path = vapply(fits, function(f) as.integer(f$status), 0L),
    center = best$center,
    scale = best$scale,
    rounds = detected$rounds,
    stop = detected$stop,
    theta_lambda = settings$theta_lambda,
    threshold = detected$threshold,
    row_scale = rows$scale,
    majority = detected$majority,
    refit = settings$refit,
    solver = settings$solver,
    standardize = settings$standardize,
    zero_tol = settings$zero_tol,
    gamma = more$gamma,
    criterion = more$criterion,
    noise_share = more$noise_share,
    winsorize = more$winsorize,
    winsorized = more$winsorized,
    cells = more$cells,
    cell_values = more$cell_values,
    margins = more$margins,
    status = best$status,
    inference = inference_data(detected$design, detected$fit, lambda0, colnames(X)),
    cluster = settings$cluster,
    cluster_threads = if (!is.null(settings$cluster)) settings$threads,
    seconds = c(total = more$total, outliers = detected$seconds),
    dim = c(n = nrow(X), p = p),
    call = more$call), class = "robust_graph")
}

# X with every cell beyond `bound` robust standard deviations of its
# column's median pulled to that bound, and the number of cells pulled.  The
# spread is the MAD (scaled to the standard deviation of Gaussian data), or
# where at least half the column takes one value its standard deviation.
# Each cell's influence on the regressions is then bounded: the score of an
# unrelated variable stays close to normal however heavy the tails of the
# columns, and a single gross cell counts as a few standard deviations, not
# as many.  Gaussian columns lose about 0.3 % of their cells' extent.
# `robust` holds robust_columns(X), computed once for every bound.
winsorize_columns <- function(X, bound, robust = robust_columns(X)) {
  if (!is.finite(bound)) return(list(X = X, count = 0L))
  pulled <- .Call("prexa_pull_cells", X, robust$center, robust$spread, as.double(bound),
                  PACKAGE = "prexa")
  list(X = pulled$X, count = as.integer(pulled$count))
}

# The median and the robust spread of every column: the MAD scaled to the
# standard deviation of Gaussian data, or the standard deviation where at
# least half the column takes one value (the MAD is then 0).
robust_columns <- function(X) {
  robust <- .Call("prexa_robust_columns", X, PACKAGE = "prexa")
  spread <- 1.4826 * robust$mad
  flat <- !(spread > 0)
  if (any(flat)) spread[flat] <- apply(X[, flat, drop = FALSE], 2L, stats::sd)
  list(center = robust$center, spread = spread)
}

# The bound of the cells the outlier loop flags rows on, with refit =
# "trim": looser than the fit's.  Pulled to 3 robust standard deviations, a
# row shifted by 5 to 10 in every column of a graph of five or eight
# variables no longer stands out from the regressions' residuals; at 5 it
# does, while single gross cells are still bounded.
screening_bound <- function(winsorize) max(winsorize, 5)

# What the data must be for a graph: two columns, three rows, no constant
# column, and (unstandardised) sums of squares that double precision holds.
check_graph_data <- function(X, standardize) {
  if (ncol(X) < 2L) stop_arg("'X' must have at least two columns")
  if (nrow(X) < 3L) stop_arg("'X' must have at least three rows")
  flat <- constant_columns(X)
  if (any(flat))
    stop_arg(sprintf("'X' has constant column%s %s: they carry no information on the graph",
                     if (sum(flat) > 1L) "s" else "", paste(which(flat), collapse = ", ")))
  if (!standardize) check_unscaled_range(X)
  warn_if_covariance(X)
}

warn_selected_status <- function(status) {
  if (status != 0L)
    warning(paste("robust_graph: some regressions of the selected level did not converge",
                  sprintf("(status %d); see fit$status_path for the other levels", status)),
            call. = FALSE)
}

# One row per level of the path: its penalty, edges, the value of the
# selection criterion (the share of noise for "noise", the extended BIC for
# the others) and time.
path_table <- function(levels, fits, score) {
  data.frame(
    lambda = levels,
    edges_and = vapply(fits, function(f) f$edges[["and"]], 0),
    edges_or = vapply(fits, function(f) f$edges[["or"]], 0),
    criterion = score,
    seconds = vapply(fits, function(f) f$seconds, 0),
    stringsAsFactors = FALSE)
}

# The theory-driven level of the square-root Lasso on columns of norm sqrt(n),
# objective ||y - X b||_2 + lambda ||b||_1: 1.1 qnorm(1 - 0.05 / (2 p)).
default_graph_lambda <- function(p) 1.1 * stats::qnorm(1 - 0.05 / (2 * p))

# The threshold of the outlier update, on the scale of the row distances
# (about sqrt(p) for a clean row, and p < 2^31): outside [1e-8, 1e8] it
# would flag every row or none, and far outside it the update cannot be
# computed in double precision.
as_theta_lambda <- function(theta_lambda) {
  theta_lambda <- as_number(theta_lambda, "theta_lambda", lower = 0, open_lower = TRUE)
  if (theta_lambda < 1e-8 || theta_lambda > 1e8)
    stop_arg(sprintf(paste("'theta_lambda' must lie between 1e-8 and 1e8, not %s: it is the",
                           "threshold on the distances of the rows from the fit, about",
                           "sqrt(p) for a clean row"), format(theta_lambda)))
  theta_lambda
}

# The extended BIC's gamma: 0 to 1 in its theory, larger values allowed, but
# at most 1e100, which keeps every path's penalty, gamma times at most
# 4 p^2 log(p) < 1e21, far inside double precision: beyond it the criterion of
# every level would overflow and none could be compared.
as_gamma <- function(gamma) {
  gamma <- as_number(gamma, "gamma", lower = 0)
  if (gamma > 1e100)
    stop_arg(sprintf(paste("'gamma' must be at most 1e100, not %s: beyond it the extended BIC's",
                           "penalty overflows (gamma is 0 to 1 in its theory)"), format(gamma)))
  gamma
}

# Without standardisation the regressions see the centred columns as they
# are: their sums of squares (and so the Gram matrix of the solver) must be
# representable in double precision.  Standardised fits are scale-free.
check_unscaled_range <- function(X) {
  sc <- column_scaling(X, rep(TRUE, nrow(X)), standardize = TRUE)
  sum_of_squares <- nrow(X) * sc$scale^2
  extreme <- !is.finite(sum_of_squares) | sum_of_squares > .Machine$double.xmax / nrow(X) |
    sum_of_squares < .Machine$double.xmin / .Machine$double.eps
  if (any(extreme))
    stop_arg(sprintf(paste("'X' has column%s %s whose sum of squares %s in double precision:",
                           "with standardize = FALSE the data cannot be fitted at this scale;",
                           "standardize = TRUE is scale-free"),
                     if (sum(extreme) > 1L) "s" else "", paste(which(extreme), collapse = ", "),
                     if (any(sum_of_squares[extreme] > 1)) "overflows or comes close" else
                       "underflows or comes close"))
}

# robust_graph needs the observations; a covariance or correlation matrix
# passed in their place would be taken for p observations.
warn_if_covariance <- function(X) {
  if (nrow(X) != ncol(X) || any(diag(X) <= 0)) return(invisible())
  if (isTRUE(all.equal(X, t(X), tolerance = 100 * .Machine$double.eps, check.attributes = FALSE)))
    warning(sprintf(paste("'X' is a symmetric %d x %d matrix with a positive diagonal: it looks",
                          "like a covariance or correlation matrix, but robust_graph() needs the",
                          "data, one observation per row"), nrow(X), ncol(X)), call. = FALSE)
}

# The multiples of the theory-driven level fitted by default: 13 levels
# 2^(k / 8), k = 4, ..., -8, from 1.41 down to 0.5 times the level.
default_graph_factors <- function() 2^(seq(4, -8) / 8)

# The levels to fit, from `lambda` (on the documented scale) or from
# `lambda_factor` (multiples of the theory-driven level); NULL means not
# given, and neither given means the default factors.
graph_levels <- function(lambda, lambda_factor, lambda0) {
  if (!is.null(lambda) && !is.null(lambda_factor))
    stop_arg("give either 'lambda' or 'lambda_factor', not both")
  levels <- if (!is.null(lambda)) as_positive_levels(lambda, "lambda") else
    lambda0 * as_positive_levels(if (is.null(lambda_factor)) default_graph_factors() else
                                   lambda_factor, "lambda_factor")
  sort(unique(levels), decreasing = TRUE)
}

as_positive_levels <- function(x, arg) {
  if (!is.numeric(x) || length(x) < 1L || anyNA(x) || any(!is.finite(x)) || any(x <= 0))
    stop_arg(sprintf("'%s' must be a vector of positive finite numbers", arg))
  as.double(x)
}

as_flag <- function(x, arg, from = sprintf("'%s'", arg)) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    stop_arg(sprintf("%s must be TRUE or FALSE", from))
  x
}

# Column centres and scales from the rows in `use`.  The regressions have no
# intercept, so the columns are always centred; with standardize they are
# also scaled to norm sqrt(m) over those m rows.  A column constant on those
# rows keeps the scale of all rows.  Every column is first divided by a power
# of two near its largest absolute value (`unit`): that division is exact, so
# the figures are those of the unscaled formulas wherever these do not
# overflow or underflow, and the squares of the scaled columns never do.
# The centres are colMeans(U[use, ]) and the spreads
# sqrt(colMeans((U[use, ] - center)^2)) of U = X / unit, computed natively
# with the bits of those formulas and without their n x p temporaries.
column_scaling <- function(X, use, standardize) {
  unit <- column_units(X)
  sc <- .Call("prexa_column_scaling", X, unit, use, PACKAGE = "prexa")
  list(center = sc$center,
       scale = if (standardize) sc$spread else rep(1, ncol(X)),
       unit = unit)
}

# 2^floor(log2(max |X_j|)) for every column (1 for a column of zeros).
column_units <- function(X) {
  largest <- .Call("prexa_column_largest", X, PACKAGE = "prexa")
  unit <- 2^floor(log2(largest))
  unit[!(largest > 0)] <- 1
  unit
}

# Whether each column of X takes a single value (exact, whatever its scale).
constant_columns <- function(X) colSums(X != rep(X[1L, ], each = nrow(X))) == 0


# The data of the regressions, given the flagged rows and Theta (on the scale
# of X):
#   trim:  the rows not flagged only, standardised on those rows;
#   clean: X - Theta, responses and regressors alike;
#   theta: responses X_j - Theta_j, regressors the columns of X.
# Returns Y and Theta_y for srL_B (no Theta unless the responses are
# shifted: a zero matrix gives the same fit, more slowly), the column scaling
# and Z, all rows of X on that scaling (the input of update_theta).
graph_design <- function(X, flagged, Theta, s) {
  n <- nrow(X)
  kept <- !flagged
  sc <- switch(s$refit,
               trim = column_scaling(X, kept, s$standardize),
               clean = column_scaling(X - Theta, rep(TRUE, n), s$standardize),
               theta = column_scaling(X, rep(TRUE, n), s$standardize))
  Z <- scale_columns(X, sc)
  Theta_z <- function() Theta / rep(sc$scale, each = n)
  d <- switch(s$refit,
    trim = list(Y = Z[kept, , drop = FALSE], Theta_y = NULL),
    clean = list(Y = Z - Theta_z(), Theta_y = NULL),
    theta = list(Y = Z, Theta_y = if (any(flagged)) Theta_z() else NULL))
  c(d, list(center = sc$center, scale = sc$scale, Z = Z))
}

without_convergence_warning <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("did not all converge", conditionMessage(w), fixed = TRUE))
      invokeRestart("muffleWarning")
  })
}

# The regressions at one level on a design.  Returns B, the solver status,
# the residual norms t over the m rows fitted (only with `residuals`) and
# the Theta weights (sigma_j = t_j / sqrt(m), unless fixed).  `products`: an
# environment that keeps the design's X'X (and X'Theta) for its other levels
# (see srl_fit), or NULL.
fit_design <- function(d, level, s, residuals = TRUE, products = NULL) {
  started <- proc.time()[["elapsed"]]
  m <- nrow(d$Y)
  # an unconverged level is reported once, by robust_graph(), from its status
  fit <- without_convergence_warning(
    srl_fit(d$Y, d$Theta_y, solver_lambda(level, m, s$solver), solver = s$solver,
            random = 0L, threads = s$threads, cluster = s$cluster, block_size = NULL,
            sparse = TRUE, products = products))
  B <- drop_small(fit$B, s$zero_tol)
  # srL_B's own t is the residual norm when the responses are shifted
  t <- if (!residuals) NULL else if (is.null(d$Theta_y))
    sparse_residual_norms(d, fit$B, s$threads) else fit$t
  weights <- if (!is.null(s$weights)) s$weights else if (residuals)
    pmax(t, .Machine$double.eps) / sqrt(m) else NULL
  list(B = B, status = fit$status, t = t, weights = weights, center = d$center,
       scale = d$scale, seconds = proc.time()[["elapsed"]] - started)
}

# (X - center) / scale, computed on the columns divided by their units
# (exactly so where nothing overflows), so that X - center cannot overflow:
# (X / unit - center / unit) / (scale / unit), natively, entry by entry.
scale_columns <- function(X, sc) {
  unit <- if (is.null(sc$unit)) rep(1, ncol(X)) else sc$unit
  .Call("prexa_scale_columns", X, as.double(sc$center), as.double(sc$scale), as.double(unit),
        PACKAGE = "prexa")
}

# The user's level (square-root Lasso on columns of norm sqrt(m), penalty
# lambda ||b||_1) on the scale of each solver: coordinate descent weighs the
# coefficients by lambda / sqrt(m), the cone program by lambda ||X_k|| / sqrt(m).
solver_lambda <- function(level, m, solver) {
  if (solver == "cd") level * sqrt(m) else level
}

# ---- sparse coefficient matrices ------------------------------------------
# B and every level of the path are Matrix dgCMatrix objects; what is derived
# from them is read from their nonzeros (slots p, i, x), never from a dense
# p x p copy.

# B with the names of the variables (NULL names leave it as it is).
with_dimnames <- function(B, dn) {
  if (!is.null(dn[[1]])) B@Dimnames <- dn
  B
}

# The nonzero coefficients off the diagonal of B: rows i, columns j
# (1-based) and values x.
off_diagonal <- function(B) {
  j <- rep.int(seq_len(ncol(B)), diff(B@p))
  i <- B@i + 1L
  keep <- i != j & B@x != 0
  list(i = i[keep], j = j[keep], x = B@x[keep])
}

# The support size of every regression (nonzeros off the diagonal per column).
column_degrees <- function(B) graph_counts(B)$degree

# The support sizes and both edge counts of B in one pass over its nonzeros,
# natively: list(degree, and, or).
graph_counts <- function(B) {
  .Call("prexa_graph_counts", B@p, B@i, B@x, ncol(B), PACKAGE = "prexa")
}

# B with the coefficients off the diagonal of size at most `tol` set to 0.
drop_small <- function(B, tol) {
  if (!(tol > 0)) return(B)
  j <- rep.int(seq_len(ncol(B)), diff(B@p))
  B@x[abs(B@x) <= tol & B@i + 1L != j] <- 0
  Matrix::drop0(B)
}

# The edges of the graph of B under the AND rule (both regressions hold the
# pair) or the OR rule (either does): a two-column matrix of the pairs
# (smaller index first, ordered by it, then by the larger) and the weight of
# each edge, the mean of |B[k, l]| and |B[l, k]|.
edge_pairs <- function(B, rule) {
  e <- off_diagonal(B)
  p <- ncol(B)
  lo <- pmin(e$i, e$j)
  hi <- pmax(e$i, e$j)
  key <- (lo - 1) * p + hi                  # exact in double for p < 2^26
  size <- rowsum(abs(e$x), key, reorder = TRUE)
  times <- rowsum(rep(1, length(key)), key, reorder = TRUE)
  keys <- as.numeric(rownames(size))
  keep <- if (rule == "and") times[, 1] == 2 else rep(TRUE, length(keys))
  keys <- keys[keep]
  list(pairs = cbind(lo = (keys - 1) %/% p + 1, hi = (keys - 1) %% p + 1),
       weight = size[keep, 1] / 2)
}

# Number of edges of the graph of B under the AND or the OR rule.
count_edges <- function(B, rule) edge_counts(B)[[rule]]

# Both counts: c(and = , or = ) (from graph_counts(B) when at hand).
edge_counts <- function(B, counts = graph_counts(B)) c(and = counts$and, or = counts$or)

# The adjacency matrix of the graph (logical, p x p, dense).
adjacency_of <- function(B, rule) {
  pairs <- edge_pairs(B, rule)$pairs
  A <- matrix(FALSE, ncol(B), ncol(B))
  A[pairs] <- TRUE
  A[pairs[, 2:1, drop = FALSE]] <- TRUE
  A
}
