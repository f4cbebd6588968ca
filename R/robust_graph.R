# Robust graph estimation in one call: standardisation, the square-root Lasso
# regressions of every column on the others (srL_B), and an outer loop that
# flags gross outliers through the outlier matrix Theta (update_theta) and
# refits without them.  The methods live in robust_graph-methods.R.

robust_graph <- function(X, lambda = NULL, lambda_factor = NULL, standardize = TRUE,
                         refit = c("trim", "clean", "theta"), solver = c("cd", "scs"),
                         weights = NULL, theta_lambda = sqrt(stats::qchisq(0.999, ncol(X))),
                         max_rounds = 20L, tol = 1e-4, zero_tol = NULL, gamma = 0.5,
                         criterion = c("graph", "graph_sum", "graph_half", "columns"),
                         threads = getOption("prexa.threads", 0L),
                         progress = getOption("prexa.progress", interactive())) {
  call <- match.call()
  X <- as_data_matrix(X, finite = TRUE)
  n <- nrow(X)
  p <- ncol(X)
  if (p < 2L) stop_arg("'X' must have at least two columns")
  if (n < 3L) stop_arg("'X' must have at least three rows")
  standardize <- as_flag(standardize, "standardize")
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
  gamma <- as_number(gamma, "gamma", lower = 0)
  criterion <- as_choice(criterion, graph_criteria(), "criterion")
  threads <- resolve_threads(threads, n, p)
  progress <- as_flag(progress, "progress")
  flat <- constant_columns(X)
  if (any(flat))
    stop_arg(sprintf("'X' has constant column%s %s: they carry no information on the graph",
                     if (sum(flat) > 1L) "s" else "", paste(which(flat), collapse = ", ")))
  if (!standardize) check_unscaled_range(X)
  warn_if_covariance(X)

  lambda0 <- default_graph_lambda(p)
  levels <- graph_levels(lambda, lambda_factor, lambda0)
  settings <- list(standardize = standardize, refit = refit, solver = solver,
                   weights = weights, theta_lambda = theta_lambda,
                   max_rounds = max_rounds, tol = tol, zero_tol = zero_tol,
                   threads = threads, outlier_spread = outlier_spread())

  started <- proc.time()[["elapsed"]]
  # stage 1: the outlier loop at the theory-driven level
  detected <- detect_outliers(X, lambda0, settings, progress)
  if (detected$majority)
    warning(majority_warning(detected, n), call. = FALSE)
  # heavy tails or changing volatility: the rows are fitted on a common scale
  heavy <- refit == "trim" && !detected$majority && detected$rounds > 0L &&
    heavy_tailed(detected$distance, p)
  X_fit <- X
  row_scale <- NULL
  if (heavy) {
    rows <- rescale_rows(X, detected$distance)
    X_fit <- rows$X
    row_scale <- rows$scale
    detected <- refit_rescaled(X_fit, detected, lambda0, settings)
  }
  # stage 2: every level of the path on the rows kept (or the cleaned data),
  # the default path extended until the selected level is interior
  fitted <- fit_graph_path(X_fit, detected, levels, lambda0, settings, progress,
                           extend = is.null(lambda) && is.null(lambda_factor),
                           gamma = gamma, criterion = criterion)
  levels <- fitted$levels
  fits <- fitted$fits
  choice <- fitted$choice
  selected <- choice$selected
  ebic <- choice$ebic
  total <- proc.time()[["elapsed"]] - started
  for (l in seq_along(fits))
    if (is.null(fits[[l]]$t)) fits[[l]]$t <- design_residual_norms(detected$design, fits[[l]]$B)
  best <- fits[[selected]]
  if (best$status != 0L)
    warning(paste("robust_graph: some regressions of the selected level did not converge",
                  sprintf("(status %d); see fit$status_path for the other levels", best$status)),
            call. = FALSE)
  # on the scale of X: a rescaled row of scale 1 is the row itself, shifted by
  # the column medians
  if (heavy) best$center <- best$center + rows$median

  dimnames_B <- list(colnames(X), colnames(X))
  B <- with_dimnames(best$B, dimnames_B)
  Theta <- detected$Theta
  dimnames(Theta) <- dimnames(X)
  path <- data.frame(
    lambda = levels,
    edges_and = vapply(fits, function(f) count_edges(f$B, "and"), 0),
    edges_or = vapply(fits, function(f) count_edges(f$B, "or"), 0),
    ebic = ebic,
    seconds = vapply(fits, function(f) f$seconds, 0),
    stringsAsFactors = FALSE)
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
    path = path,
    path_scores = fitted$scores,
    B_path = if (length(levels) > 1L)
      lapply(fits, function(f) with_dimnames(f$B, dimnames_B)) else NULL,
    t_path = if (length(levels) > 1L) vapply(fits, `[[`, numeric(p), "t") else NULL,
    status_path = vapply(fits, function(f) as.integer(f$status), 0L),
    center = best$center,
    scale = best$scale,
    rounds = detected$rounds,
    stop = detected$stop,
    theta_lambda = theta_lambda,
    threshold = detected$threshold,
    row_scale = row_scale,
    majority = detected$majority,
    refit = refit,
    solver = solver,
    standardize = standardize,
    zero_tol = zero_tol,
    gamma = gamma,
    criterion = criterion,
    status = best$status,
    inference = inference_data(detected$design, detected$fit, lambda0, colnames(X)),
    seconds = c(total = total, outliers = detected$seconds),
    dim = c(n = n, p = p),
    call = call), class = "robust_graph")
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

as_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    stop_arg(sprintf("'%s' must be TRUE or FALSE", arg))
  x
}

# Column centres and scales from the rows in `use`.  The regressions have no
# intercept, so the columns are always centred; with standardize they are
# also scaled to norm sqrt(m) over those m rows.  A column constant on those
# rows keeps the scale of all rows.  Every column is first divided by a power
# of two near its largest absolute value (`unit`): that division is exact, so
# the figures are those of the unscaled formulas wherever these do not
# overflow or underflow, and the squares of the scaled columns never do.
column_scaling <- function(X, use, standardize) {
  unit <- column_units(X)
  U <- X / rep(unit, each = nrow(X))
  Uu <- U[use, , drop = FALSE]
  center <- colMeans(Uu)
  spread <- centred_rms(Uu, center)
  flat <- !(spread > 0)
  if (any(flat)) spread[flat] <- centred_rms(U[, flat, drop = FALSE],
                                             colMeans(U[, flat, drop = FALSE]))
  list(center = center * unit,
       scale = if (standardize) spread * unit else rep(1, ncol(X)),
       unit = unit)
}

# 2^floor(log2(max |X_j|)) for every column (1 for a column of zeros).
column_units <- function(X) {
  largest <- apply(abs(X), 2L, max)
  unit <- 2^floor(log2(largest))
  unit[!(largest > 0)] <- 1
  unit
}

centred_rms <- function(U, center) sqrt(colMeans((U - rep(center, each = nrow(U)))^2))

# Whether each column of X takes a single value (exact, whatever its scale).
constant_columns <- function(X) colSums(X != rep(X[1L, ], each = nrow(X))) == 0

# The outer loop of outlier updates and refits at one level, from no flagged
# rows.  Each round measures the distance of every row from the current fit,
# updates Theta with the threshold of outlier_threshold() and refits; the
# loop ends when the flagged rows and B no longer change, when a set of
# flagged rows comes back (trim), or after max_rounds rounds.  The fit
# returned always belongs to the flagged rows and Theta returned with it.
detect_outliers <- function(X, level, s, progress) {
  started <- proc.time()[["elapsed"]]
  n <- nrow(X)
  flagged <- rep(FALSE, n)
  Theta <- matrix(0, n, ncol(X))
  design <- graph_design(X, flagged, Theta, s)
  fit <- fit_design(design, level, s)
  round <- 0L
  stop_reason <- "no outlier updates (max_rounds = 0)"
  majority <- FALSE
  threshold <- s$theta_lambda
  seen <- key_of(flagged)
  while (round < s$max_rounds) {
    round <- round + 1L
    distance <- row_distances(design$Z, fit)
    threshold <- outlier_threshold(distance, s$theta_lambda, s$outlier_spread)
    Theta_z <- update_theta(design$Z, fit$B, fit$weights, threshold)
    new_flagged <- rowSums(Theta_z != 0) > 0
    if (progress)
      message(sprintf("round %d: %d rows flagged, %d edges (OR rule)", round,
                      sum(new_flagged), count_edges(fit$B, "or")))
    if (sum(new_flagged) > n / 2) {
      majority <- TRUE
      stop_reason <- "stopped: more than half of the rows would be flagged; kept the previous set"
      break
    }
    same_rows <- identical(new_flagged, flagged)
    flagged <- new_flagged
    Theta <- Theta_z * rep(fit$scale, each = n)
    if (same_rows && s$refit == "trim") {
      # the same rows give the same fit
      stop_reason <- "converged: flagged rows and B unchanged"
      break
    }
    design <- graph_design(X, flagged, Theta, s)
    new_fit <- fit_design(design, level, s)
    B_change <- max(abs(new_fit$B - fit$B), 0)
    fit <- new_fit
    if (same_rows && B_change <= s$tol) {
      stop_reason <- "converged: flagged rows and B unchanged"
      break
    }
    key <- key_of(flagged)
    if (s$refit == "trim" && key %in% seen) {
      stop_reason <- "stopped: the flagged rows repeat an earlier set"
      break
    }
    seen <- c(seen, key)
    if (round == s$max_rounds)
      stop_reason <- sprintf("stopped: max_rounds = %d reached before convergence",
                             s$max_rounds)
  }
  distance <- row_distances(design$Z, fit)
  if (!majority && round > 0L) majority <- majority_apart(distance)
  list(fit = fit, design = design, Theta = Theta, flagged = flagged,
       distance = distance, threshold = threshold,
       majority = majority, rounds = round, stop = stop_reason,
       seconds = proc.time()[["elapsed"]] - started)
}

# Whether the log distances of the rows spread more than twice as much (by
# their MAD) as those of Gaussian rows, whose squared distances are about
# chi^2_p: the bulk is heavy-tailed or its scale changes from row to row.
# Measured on the simulated graphs: about 1 on Gaussian rows, with or
# without 5 % of gross outliers; 2.7 to 6 under t(3), t(5) and a log-AR(1)
# volatility.
heavy_tailed <- function(distance, p) {
  log_d <- log(pmax(distance, .Machine$double.xmin))
  gaussian <- log(stats::qchisq(0.75, p) / stats::qchisq(0.25, p)) / (4 * stats::qnorm(0.75))
  stats::mad(log_d) > 2 * gaussian
}

# The rows on a common scale: centred by the column medians and divided by
# their distance relative to the median distance.  Rows X_i = s_i Z_i, Z_i
# Gaussian (multivariate t, volatility that changes over time), have the
# same graph as Z; least squares on them is ruled by the rows of largest
# s_i, the rescaled rows weigh alike.
rescale_rows <- function(X, distance) {
  scale <- distance / stats::median(distance)
  scale[!(scale > 0)] <- 1
  median <- apply(X, 2L, stats::median)
  X_centred <- X - rep(median, each = nrow(X))
  list(X = X_centred / scale, scale = scale, median = median)
}

# The loop's result with the fit at lambda0 refitted on the rescaled rows,
# the flagged rows still set aside.
refit_rescaled <- function(X_fit, detected, level, s) {
  design <- graph_design(X_fit, detected$flagged, matrix(0, nrow(X_fit), ncol(X_fit)), s)
  detected$design <- design
  detected$fit <- fit_design(design, level, s)
  detected
}

# Distance of every row of Z from a fit, on the scale of the Theta penalty:
# update_theta flags a row when its distance exceeds the penalty.
row_distances <- function(Z, fit) {
  R <- as.matrix(Z %*% fit$B)
  sqrt(rowSums((R / rep(fit$weights, each = nrow(Z)))^2))
}

# The threshold on the distances in one round: the Gaussian one
# (theta_lambda), raised to median + spread * MAD of the log distances of
# all rows when those are more dispersed than Gaussian rows would be.  Heavy
# tails and changing volatility widen the distribution of the log distances
# of the bulk; a fixed Gaussian threshold then flags ever more ordinary rows
# as each refit on fewer rows shrinks the residual scales.  Median and MAD
# over all rows ignore any minority of outliers.
outlier_threshold <- function(distance, theta_lambda, spread) {
  if (!is.finite(spread)) return(theta_lambda)
  log_d <- log(pmax(distance, .Machine$double.xmin))
  robust <- exp(stats::median(log_d) + spread * stats::mad(log_d))
  max(theta_lambda, if (is.finite(robust)) robust else theta_lambda)
}

key_of <- function(flagged) paste(which(flagged), collapse = ",")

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
  Theta_z <- Theta / rep(sc$scale, each = n)
  d <- switch(s$refit,
    trim = list(Y = Z[kept, , drop = FALSE], Theta_y = NULL),
    clean = list(Y = Z - Theta_z, Theta_y = NULL),
    theta = list(Y = Z, Theta_y = if (any(flagged)) Theta_z else NULL))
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
# the Theta weights (sigma_j = t_j / sqrt(m), unless fixed).
fit_design <- function(d, level, s, residuals = TRUE) {
  started <- proc.time()[["elapsed"]]
  m <- nrow(d$Y)
  # an unconverged level is reported once, by robust_graph(), from its status
  fit <- without_convergence_warning(
    srL_B(d$Y, d$Theta_y, solver_lambda(level, m, s$solver), solver = s$solver,
          threads = s$threads, sparse = TRUE))
  B <- drop_small(fit$B, s$zero_tol)
  # srL_B's own t is the residual norm when the responses are shifted
  t <- if (!residuals) NULL else if (is.null(d$Theta_y)) design_residual_norms(d, fit$B) else fit$t
  weights <- if (!is.null(s$weights)) s$weights else if (residuals)
    pmax(t, .Machine$double.eps) / sqrt(m) else NULL
  list(B = B, status = fit$status, t = t, weights = weights, center = d$center,
       scale = d$scale, seconds = proc.time()[["elapsed"]] - started)
}

# The residual norms ||Y B_j - Theta_y,j||_2 of the regressions on a design.
design_residual_norms <- function(d, B) {
  R <- as.matrix(d$Y %*% B)
  if (!is.null(d$Theta_y)) R <- R - d$Theta_y
  sqrt(colSums(R^2))
}

# (X - center) / scale, computed on the columns divided by their units
# (exactly so where nothing overflows), so that X - center cannot overflow.
scale_columns <- function(X, sc) {
  unit <- if (is.null(sc$unit)) rep(1, ncol(X)) else sc$unit
  n <- nrow(X)
  Z <- (X / rep(unit, each = n) - rep(sc$center / unit, each = n)) /
    rep(sc$scale / unit, each = n)
  attributes(Z) <- list(dim = dim(X))
  Z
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
column_degrees <- function(B) tabulate(off_diagonal(B)$j, ncol(B))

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
count_edges <- function(B, rule) {
  e <- off_diagonal(B)
  key <- (pmin(e$i, e$j) - 1) * ncol(B) + pmax(e$i, e$j)
  if (rule == "and") sum(duplicated(key)) else length(unique(key))
}

# The adjacency matrix of the graph (logical, p x p, dense).
adjacency_of <- function(B, rule) {
  pairs <- edge_pairs(B, rule)$pairs
  A <- matrix(FALSE, ncol(B), ncol(B))
  A[pairs] <- TRUE
  A[pairs[, 2:1, drop = FALSE]] <- TRUE
  A
}

# ---- the path and its selection -------------------------------------------

# Every level of the path on the design of the outlier loop, each scored by
# least-squares refits on its supports (refit_rss).  The default path
# (`extend`) is fitted from its largest level down and ends at the first
# level whose supports are too large to be scored (the levels below would
# be denser still, and at n << p much slower to fit); it then grows by steps
# of 2^(1/8) in the direction of the selected level while that level is the
# first or the last of the path, by at most max_extension() levels each way.
fit_graph_path <- function(X, detected, levels, lambda0, s, progress, extend,
                           gamma, criterion) {
  kept <- !detected$flagged
  m <- sum(kept)
  sc <- column_scaling(X, kept, s$standardize)
  Z_kept <- scale_columns(X, sc)[kept, , drop = FALSE]
  fit_level <- function(level) {
    if (progress && length(levels) > 1L)
      message(sprintf("level %d of %d: lambda = %.4g", length(fits) + 1L,
                      max(length(levels), length(fits) + 1L), level))
    f <- if (isTRUE(all.equal(level, lambda0, tolerance = 1e-14))) detected$fit else
      fit_design(detected$design, level, s, residuals = FALSE)
    f$rss <- refit_rss(Z_kept, f$B, s$threads)
    f
  }
  edges_theory <- count_edges(detected$fit$B, "or")
  rule <- criterion_rule(criterion, gamma, edges_theory, ncol(X))
  fits <- list()
  for (level in levels) {
    fits[[length(fits) + 1L]] <- fit_level(level)
    if (extend && !level_scorable(fits[[length(fits)]], m, rule)) break
  }
  levels <- levels[seq_along(fits)]
  scores <- path_scores(fits, m, edges_theory)
  choice <- select_level(scores, gamma, criterion)
  if (extend && length(levels) > 1L) {
    step <- 2^(1 / 8)
    added <- c(up = 0L, down = 0L)
    repeat {
      L <- length(levels)
      if (choice$selected == 1L && added[["up"]] < max_extension()) {
        levels <- c(levels[[1]] * step, levels)
        fits <- c(list(fit_level(levels[[1]])), fits)
        added[["up"]] <- added[["up"]] + 1L
      } else if (choice$selected == L && is.finite(choice$ebic[[L]]) &&
                 added[["down"]] < max_extension()) {
        levels <- c(levels, levels[[L]] / step)
        fits <- c(fits, list(fit_level(levels[[L + 1L]])))
        added[["down"]] <- added[["down"]] + 1L
      } else break
      scores <- path_scores(fits, m, edges_theory)
      choice <- select_level(scores, gamma, criterion)
    }
  }
  list(levels = levels, fits = fits, scores = scores, choice = choice)
}

# The largest supports a rule scores, on m rows: the half pseudo-likelihood
# m / 2 coefficients (beyond, the refits fit noise and their residual sums
# of squares collapse towards zero), the others m - 2 (one residual degree
# of freedom left).
support_bound <- function(m, rule) if (rule$form == "graph_half") m / 2 else m - 2

level_scorable <- function(f, m, rule) {
  !anyNA(f$rss) && all(column_degrees(f$B) <= support_bound(m, rule))
}

graph_criteria <- function() c("graph", "graph_sum", "graph_half", "columns")

# The rule a criterion stands for on a path.  "graph" looks first at the
# graph of the theory-driven level lambda0: lambda0 lets a noise variable
# into a regression with probability about 0.05, so a graph there of at most
# 0.05 p edges carries no evidence of dependence.  Such a path is scored by
# the half pseudo-likelihood with gamma at least 1, which keeps noise out
# even at n << p; any other by the summed pseudo-likelihood, whose
# acceptance of weak edges gives the best recovery where there is a graph.
# Measured: the half rule alone lost 0.13 of F1 on the simulated graphs, the
# summed rule alone reported hundreds of edges on independent columns.
criterion_rule <- function(criterion, gamma, edges_theory, p) {
  if (criterion != "graph") return(list(form = criterion, gamma = gamma, null_like = NA))
  null_like <- edges_theory <= 0.05 * p
  if (null_like) list(form = "graph_half", gamma = max(1, gamma), null_like = TRUE) else
    list(form = "graph_sum", gamma = gamma, null_like = FALSE)
}

# At most this many levels are added at each end of the default path: a
# factor of 4 beyond its ends (5.7 and 0.125 times the theory-driven level).
max_extension <- function() 16L

# Residual sums of squares of the least-squares refits of the regressions
# on the supports of B, over the rows of Z; NA for a support of m - 1 or
# more coefficients (no residual degrees of freedom left) or a singular one.
# Each refit works on its own support only (n d_j^2 flops).  A sparse graph
# has thousands of small supports, where one small fit at a time spends its
# time in call overhead: supports of up to 4 coefficients are fitted for all
# columns of a size at once (refit_size), larger ones one by one
# (refit_support), where the products of the Gram matrix are worth a BLAS
# call, shared among `threads` forked processes (one where forking is not
# available); each refit is the same whichever process computes it.
refit_rss <- function(Z, B, threads = 1L) {
  m <- nrow(Z)
  e <- off_diagonal(B)
  d <- tabulate(e$j, ncol(B))
  rss <- rep(NA_real_, ncol(B))
  none <- d == 0L
  rss[none] <- colSums(Z[, none, drop = FALSE]^2)
  order_by_column <- order(e$j, e$i)
  rows <- split(e$i[order_by_column], e$j[order_by_column])
  large <- which(d > 4L & d < m - 1L)
  rss[large] <- refit_each(Z, rows[as.character(large)], large, threads)
  for (size in setdiff(unique(d[d <= 4L & d < m - 1L]), 0L)) {
    columns <- which(d == size)
    S <- matrix(unlist(rows[as.character(columns)], use.names = FALSE), ncol = size, byrow = TRUE)
    for (chunk in split(seq_along(columns), ceiling(seq_along(columns) / 1000)))
      rss[columns[chunk]] <- refit_size(Z, S[chunk, , drop = FALSE], columns[chunk])
  }
  rss
}

# The residual sums of squares of the columns y of Z on the columns in the
# rows of S (one regression per row, all with ncol(S) coefficients), from
# the Cholesky factors R of the Gram matrices of (Z_S, Z_y), computed for all
# regressions together: the sum is R's last pivot squared.  A pivot below
# sqrt(eps) times its column's norm (R is the R of the QR of Z_S) makes the
# support singular, about the reciprocal condition 1 / eps of the Gram matrix
# at which the least-squares routines call it so; where a pivot is below
# 1e-4 of its column's norm the Gram matrix loses digits, and the pivoted QR
# of that regression decides.
refit_size <- function(Z, S, y) {
  K <- nrow(S)
  d <- ncol(S)
  cols <- cbind(S, y)
  G <- array(0, c(K, d + 1L, d + 1L))
  for (a in seq_len(d + 1L)) {
    Za <- Z[, cols[, a], drop = FALSE]
    for (b in a:(d + 1L)) G[, a, b] <- colSums(Za * Z[, cols[, b], drop = FALSE])
  }
  R <- array(0, dim(G))
  for (k in seq_len(d + 1L)) {
    before <- seq_len(k - 1L)
    pivot <- G[, k, k] - rowSums(R[, before, k, drop = FALSE]^2)
    R[, k, k] <- sqrt(pmax(pivot, 0))
    for (l in seq_len(d + 1L)[-seq_len(k)])
      R[, k, l] <- (G[, k, l] - rowSums(R[, before, k, drop = FALSE] * R[, before, l, drop = FALSE])) /
        R[, k, k]
  }
  rss <- R[, d + 1L, d + 1L]^2
  ratio <- matrix(vapply(seq_len(d), function(k) R[, k, k] / sqrt(G[, k, k]), numeric(K)), K, d)
  doubtful <- which(rowSums(!(ratio > 1e-4)) > 0 | !is.finite(rss))
  for (r in doubtful) rss[[r]] <- refit_qr(Z, S[r, ], y[[r]])
  rss
}

# refit_support for the columns `columns` of Z on their supports (a list),
# in up to `threads` processes, each taking a contiguous share.
refit_each <- function(Z, supports, columns, threads) {
  one <- function(k) refit_support(Z, supports[[k]], columns[[k]])
  cores <- if (.Platform$OS.type == "windows") 1L else min(threads, length(columns) %/% 50L)
  if (cores <= 1L) return(vapply(seq_along(columns), one, 0))
  shares <- split(seq_along(columns), cut(seq_along(columns), cores, labels = FALSE))
  parts <- parallel::mclapply(shares, function(ks) vapply(ks, one, 0), mc.cores = cores)
  if (!all(vapply(parts, is.numeric, NA)))
    return(vapply(seq_along(columns), one, 0))  # a share failed in its process
  unlist(parts, use.names = FALSE)
}

# One regression of refit_size's: column j of Z on the columns S.
refit_support <- function(Z, S, j) {
  d <- length(S)
  G <- crossprod(Z[, c(S, j), drop = FALSE])
  R <- tryCatch(chol.default(G), error = function(e) NULL)
  if (!is.null(R) && all(diag(R)[seq_len(d)] > 1e-4 * sqrt(diag(G)[seq_len(d)])))
    return(R[d + 1L, d + 1L]^2)
  refit_qr(Z, S, j)
}

# The pivoted QR's residual sum of squares, NA when its rank falls short.
refit_qr <- function(Z, S, j) {
  ls <- .lm.fit(Z[, S, drop = FALSE], Z[, j], tol = sqrt(.Machine$double.eps))
  if (ls$rank == length(S)) sum(ls$residuals^2) else NA_real_
}

# What the criteria need of a path: the refits' residual sums of squares and
# the support sizes of every regression (p x L), the OR edges of each level
# and the number m of rows fitted.
path_scores <- function(fits, m, edges_theory) {
  degree <- vapply(fits, function(f) as.numeric(column_degrees(f$B)), numeric(nrow(fits[[1]]$B)))
  list(m = m, edges_theory = edges_theory,
       rss = vapply(fits, `[[`, numeric(nrow(fits[[1]]$B)), "rss"),
       degree = matrix(degree, ncol = length(fits)),
       edges_or = vapply(fits, function(f) count_edges(f$B, "or"), 0))
}

# Extended BIC of every level, from the least-squares refits of the column
# regressions on their supports S_j (d_j coefficients) over the m rows
# fitted, RSS_j their residual sums of squares, E the edges of the OR graph:
#   graph_half: (1/2) sum_j m log(RSS_j / m) + |E| (log(m) + 4 gamma log(p)),
#              the extended BIC of a graph (Foygel and Drton, 2010) with the
#              Gaussian pseudo-likelihood of the regressions in place of the
#              likelihood.  Each edge enters two regressions: half their sum
#              counts its gain once, as its penalty is charged once.
#   graph_sum: the same with the whole sum, which counts each edge's gain
#              twice (supports of up to m - 2 coefficients scored);
#   graph:     graph_half with gamma at least 1 or graph_sum, as
#              criterion_rule() decides from the graph at lambda0;
#   columns:   sum_j [m log(RSS_j / m) + d_j log(m) + 2 gamma log(choose(p - 1, d_j))],
#              the extended BIC of each regression (Chen and Chen, 2008), summed.
# A level with a support beyond support_bound() scores Inf.
path_ebic <- function(scores, gamma, criterion) {
  m <- scores$m
  p <- nrow(scores$rss)
  rule <- criterion_rule(criterion, gamma, scores$edges_theory, p)
  gamma <- rule$gamma
  vapply(seq_len(ncol(scores$rss)), function(l) {
    rss <- scores$rss[, l]
    d <- scores$degree[, l]
    if (anyNA(rss) || any(d > support_bound(m, rule))) return(Inf)
    fit_term <- sum(m * log(pmax(rss, .Machine$double.xmin) / m))
    switch(rule$form,
      graph_half = fit_term / 2 + scores$edges_or[[l]] * (log(m) + 4 * gamma * log(p)),
      graph_sum = fit_term + scores$edges_or[[l]] * (log(m) + 4 * gamma * log(p)),
      columns = fit_term + sum(d * log(m) + 2 * gamma * lchoose(p - 1, d)))
  }, 0)
}

# The level of least criterion (among equal values, which belong to equal
# graphs, the smallest penalty level) and where it lies on the path:
# "interior", "first", "last", or "last scored" when the next level's
# supports are too large to be scored.
select_level <- function(scores, gamma, criterion) {
  L <- ncol(scores$rss)
  if (L == 1L) return(list(ebic = NA_real_, selected = 1L, position = "single", null_like = NA))
  ebic <- path_ebic(scores, gamma, criterion)
  if (!any(is.finite(ebic)))
    return(list(ebic = ebic, selected = L, position = "none scored", null_like = NA))
  selected <- max(which(ebic == min(ebic)))
  list(ebic = ebic, selected = selected, position = level_position(ebic, selected),
       null_like = criterion_rule(criterion, gamma, scores$edges_theory, nrow(scores$rss))$null_like)
}

level_position <- function(ebic, selected) {
  L <- length(ebic)
  if (L == 1L) "single" else if (selected == 1L) "first" else if (selected == L) "last" else
    if (!is.finite(ebic[[selected + 1L]])) "last scored" else "interior"
}

# Whether the rows split into two groups of distances, the farther one a
# majority: a set of outlying rows larger than the bulk hides from a
# threshold calibrated on all rows (its median lies among them), but the
# log distances then show a gap far wider than the spread within either
# group.  Unimodal data, heavy-tailed or not, have no such gap between the
# 10 % and 90 % quantiles.
majority_apart <- function(distance) {
  n <- length(distance)
  log_d <- sort(log(pmax(distance, .Machine$double.xmin)))
  inner <- seq(max(2L, floor(0.1 * n)), min(n, ceiling(0.9 * n)))
  if (length(inner) < 2L) return(FALSE)
  gaps <- diff(log_d)[inner - 1L]
  k <- inner[which.max(gaps)] - 1L    # the gap lies between rows k and k + 1
  if (n - k <= n / 2) return(FALSE)
  spread <- max(stats::mad(log_d[seq_len(k)]), stats::mad(log_d[-seq_len(k)]))
  max(gaps) > 3 * spread
}

# The share of outlying rows the outlier loop can set aside is a minority:
# the caller learns when the data are beyond it.
majority_warning <- function(detected, n) {
  sprintf(paste("more than half of the %d rows look outlying (%s): the outlier loop",
                "cannot set a majority aside, and the graph may describe the outliers rather",
                "than the bulk (%d rows flagged)"),
          n, if (grepl("half", detected$stop)) "more than half would be flagged" else
            "the distances of most rows lie far apart from the rest",
          sum(detected$flagged))
}

# The multiple of the MAD of the log distances above their median where the
# outlier threshold starts when it exceeds the Gaussian one.  Measured on the
# simulated graphs (p = 30 to 200, at lambda0): 3 flags 1.4 % of the rows
# under t(3), 0.9 % under t(5), 0.4 % under the volatility model and 0.16 %
# of Gaussian rows, and finds every shifted row; the Gaussian threshold
# alone flagged 36 to 41 % of the heavy-tailed rows.
outlier_spread <- function() 3
