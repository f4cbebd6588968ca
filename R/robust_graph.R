# Robust graph estimation in one call: standardisation, the square-root Lasso
# regressions of every column on the others (srL_B), and an outer loop that
# flags gross outliers through the outlier matrix Theta (update_theta) and
# refits without them.  The methods live in robust_graph-methods.R.

robust_graph <- function(X, lambda = NULL, lambda_factor = NULL, standardize = TRUE,
                         refit = c("trim", "clean", "theta"), solver = c("cd", "scs"),
                         weights = NULL, theta_lambda = sqrt(stats::qchisq(0.999, ncol(X))),
                         max_rounds = 20L, tol = 1e-4, zero_tol = NULL, gamma = 0.5,
                         criterion = c("graph", "columns"),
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
  theta_lambda <- as_number(theta_lambda, "theta_lambda", lower = 0, open_lower = TRUE)
  max_rounds <- as_whole_number(max_rounds, "max_rounds", lower = 0L)
  tol <- as_number(tol, "tol", lower = 0)
  zero_tol <- if (is.null(zero_tol)) (if (solver == "scs") 1e-3 else 0) else
    as_number(zero_tol, "zero_tol", lower = 0)
  gamma <- as_number(gamma, "gamma", lower = 0)
  criterion <- as_choice(criterion, c("graph", "columns"), "criterion")
  threads <- as_whole_number(threads, "threads", lower = 0L)
  if (threads == 0L) threads <- graph_team(p)
  progress <- as_flag(progress, "progress")
  spread <- apply(X, 2L, stats::sd)
  if (any(spread == 0))
    stop_arg(sprintf("'X' has constant column%s %s: they carry no information on the graph",
                     if (sum(spread == 0) > 1L) "s" else "",
                     paste(which(spread == 0), collapse = ", ")))

  lambda0 <- default_graph_lambda(p)
  levels <- graph_levels(lambda, lambda_factor, lambda0)
  settings <- list(standardize = standardize, refit = refit, solver = solver,
                   weights = weights, theta_lambda = theta_lambda,
                   max_rounds = max_rounds, tol = tol, zero_tol = zero_tol,
                   threads = threads)

  started <- proc.time()[["elapsed"]]
  # stage 1: the outlier loop at the theory-driven level
  detected <- detect_outliers(X, lambda0, settings, progress)
  # stage 2: every level of the path on the rows kept (or the cleaned data)
  # (the design of the last round is that of the flagged rows and Theta)
  fits <- vector("list", length(levels))
  for (l in seq_along(levels)) {
    if (progress && length(levels) > 1L)
      message(sprintf("level %d of %d: lambda = %.4g", l, length(levels), levels[[l]]))
    fits[[l]] <- if (isTRUE(all.equal(levels[[l]], lambda0, tolerance = 1e-14)))
      detected$fit else fit_design(detected$design, levels[[l]], settings, residuals = FALSE)
  }
  ebic <- if (length(levels) > 1L)
    graph_ebic(X, fits, detected$flagged, gamma, criterion, settings) else NA_real_
  selected <- if (length(levels) > 1L) which.min(ebic) else 1L
  total <- proc.time()[["elapsed"]] - started
  best <- fits[[selected]]
  if (is.null(best$t)) best$t <- design_residual_norms(detected$design, best$B)

  dimnames_B <- list(colnames(X), colnames(X))
  B <- best$B
  dimnames(B) <- dimnames_B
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
    path = path,
    B_path = if (length(levels) > 1L)
      array(unlist(lapply(fits, `[[`, "B")), c(p, p, length(levels)),
            dimnames = c(dimnames_B, list(NULL))) else NULL,
    center = best$center,
    scale = best$scale,
    rounds = detected$rounds,
    stop = detected$stop,
    theta_lambda = theta_lambda,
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

# The team for srL_B when the caller leaves it to us (threads = 0): about one
# thread per 50 columns, as a larger team only waits at its barriers on
# problems this small (and much longer on a busy machine), never more than
# OMP_NUM_THREADS asks for; srL_B caps it at the processors available.
graph_team <- function(p) {
  team <- ceiling(p / 50)
  omp <- suppressWarnings(as.integer(Sys.getenv("OMP_NUM_THREADS")))
  if (!is.na(omp) && omp >= 1L) team <- min(team, omp)
  as.integer(max(1, team))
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
# rows keeps the scale of all rows.
column_scaling <- function(X, use, standardize) {
  Xu <- X[use, , drop = FALSE]
  center <- colMeans(Xu)
  if (!standardize) return(list(center = center, scale = rep(1, ncol(X))))
  scale <- sqrt(colMeans((Xu - rep(center, each = nrow(Xu)))^2))
  flat <- !(scale > 0)
  if (any(flat))
    scale[flat] <- sqrt(colMeans((X[, flat, drop = FALSE] -
                                    rep(colMeans(X[, flat, drop = FALSE]), each = nrow(X)))^2))
  list(center = center, scale = scale)
}

# The outer loop of outlier updates and refits at one level, from no flagged
# rows.  Each round updates Theta from the current fit and refits; the loop
# ends when the flagged rows and B no longer change, when a set of flagged
# rows comes back (trim), or after max_rounds rounds.  The fit returned
# always belongs to the flagged rows and Theta returned with it.
detect_outliers <- function(X, level, s, progress) {
  started <- proc.time()[["elapsed"]]
  n <- nrow(X)
  flagged <- rep(FALSE, n)
  Theta <- matrix(0, n, ncol(X))
  design <- graph_design(X, flagged, Theta, s)
  fit <- fit_design(design, level, s)
  round <- 0L
  stop_reason <- "no outlier updates (max_rounds = 0)"
  seen <- key_of(flagged)
  while (round < s$max_rounds) {
    round <- round + 1L
    Theta_z <- update_theta(design$Z, fit$B, fit$weights, s$theta_lambda)
    new_flagged <- rowSums(Theta_z != 0) > 0
    if (progress)
      message(sprintf("round %d: %d rows flagged, %d edges (OR rule)", round,
                      sum(new_flagged), count_edges(fit$B, "or")))
    if (sum(new_flagged) > n / 2) {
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
    B_change <- max(abs(new_fit$B - fit$B))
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
  # distance of every row from the fit on the scale of the Theta penalty:
  # update_theta flags a row when its distance exceeds theta_lambda
  R <- design$Z %*% fit$B
  distance <- sqrt(rowSums((R / rep(fit$weights, each = n))^2))
  list(fit = fit, design = design, Theta = Theta, flagged = flagged, distance = distance,
       rounds = round, stop = stop_reason,
       seconds = proc.time()[["elapsed"]] - started)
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

# The regressions at one level on a design.  Returns B, the solver status,
# the residual norms t over the m rows fitted (only with `residuals`) and
# the Theta weights (sigma_j = t_j / sqrt(m), unless fixed).
fit_design <- function(d, level, s, residuals = TRUE) {
  started <- proc.time()[["elapsed"]]
  m <- nrow(d$Y)
  fit <- srL_B(d$Y, d$Theta_y, solver_lambda(level, m, s$solver), solver = s$solver,
               threads = s$threads)
  B <- fit$B
  if (s$zero_tol > 0) B[abs(B) <= s$zero_tol & row(B) != col(B)] <- 0
  # srL_B's own t is the residual norm when the responses are shifted
  t <- if (!residuals) NULL else if (is.null(d$Theta_y)) design_residual_norms(d, fit$B) else fit$t
  weights <- if (!is.null(s$weights)) s$weights else if (residuals)
    pmax(t, .Machine$double.eps) / sqrt(m) else NULL
  list(B = B, status = fit$status, t = t, weights = weights, center = d$center,
       scale = d$scale, seconds = proc.time()[["elapsed"]] - started)
}

# The residual norms ||Y B_j - Theta_y,j||_2 of the regressions on a design.
design_residual_norms <- function(d, B) {
  if (is.null(d$Theta_y)) residual_norms(d$Y, B) else sqrt(colSums((d$Y %*% B - d$Theta_y)^2))
}

# The norms ||Y B_j||_2 of the residuals of every column, from the nonzero
# coefficients only (B is sparse).
residual_norms <- function(Y, B) {
  vapply(seq_len(ncol(B)), function(j) {
    k <- which(B[, j] != 0)
    sqrt(sum((Y[, k, drop = FALSE] %*% B[k, j])^2))
  }, 0)
}

scale_columns <- function(X, sc) {
  Z <- (X - rep(sc$center, each = nrow(X))) / rep(sc$scale, each = nrow(X))
  attributes(Z) <- list(dim = dim(X))
  Z
}

# The user's level (square-root Lasso on columns of norm sqrt(m), penalty
# lambda ||b||_1) on the scale of each solver: coordinate descent weighs the
# coefficients by lambda / sqrt(m), the cone program by lambda ||X_k|| / sqrt(m).
solver_lambda <- function(level, m, solver) {
  if (solver == "cd") level * sqrt(m) else level
}

# Number of edges of the graph of B under the AND or the OR rule.
count_edges <- function(B, rule) {
  A <- adjacency_of(B, rule)
  sum(A) / 2
}

adjacency_of <- function(B, rule) {
  nonzero <- B != 0
  A <- if (rule == "and") nonzero & t(nonzero) else nonzero | t(nonzero)
  diag(A) <- FALSE
  A
}

# Extended BIC of every level of a path, from least-squares refits of the
# column regressions on their supports S_j (d_j coefficients) over the m rows
# not flagged, RSS_j their residual sums of squares:
#   graph:   sum_j m log(RSS_j / m) + |E| (log(m) + 4 gamma log(p)), E the
#            edges of the OR graph: the extended BIC of a graph (Foygel and
#            Drton, 2010) with the Gaussian pseudo-likelihood of the
#            regressions in place of the likelihood;
#   columns: sum_j [m log(RSS_j / m) + d_j log(m) + 2 gamma log(choose(p - 1, d_j))],
#            the extended BIC of each regression (Chen and Chen, 2008), summed.
# Supports too large for least squares on m rows count as Inf.
graph_ebic <- function(X, fits, flagged, gamma, criterion, s) {
  p <- ncol(X)
  kept <- !flagged
  m <- sum(kept)
  sc <- column_scaling(X, kept, s$standardize)
  Z <- scale_columns(X, sc)[kept, , drop = FALSE]
  vapply(fits, function(f) {
    support <- f$B != 0
    diag(support) <- FALSE
    d <- colSums(support)
    if (any(d >= m - 1L)) return(Inf)
    B_ls <- suppressWarnings(selective_OLS_B(Z, support * 1))
    rss <- residual_norms(Z, B_ls)^2
    if (anyNA(rss)) return(Inf)
    fit_term <- sum(m * log(pmax(rss, .Machine$double.xmin) / m))
    if (criterion == "graph")
      fit_term + sum(support | t(support)) / 2 * (log(m) + 4 * gamma * log(p)) else
      fit_term + sum(d * log(m) + 2 * gamma * lchoose(p - 1, d))
  }, 0)
}
