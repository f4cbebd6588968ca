# Robust graph estimation in one call: standardisation, the square-root Lasso
# regressions of every column on the others (srL_B), and an outer loop that
# flags gross outliers through the outlier matrix Theta (update_theta) and
# refits without them.  The methods live in robust_graph-methods.R.

robust_graph <- function(X, lambda = NULL, lambda_factor = 1, standardize = TRUE,
                         refit = c("trim", "clean", "theta"), solver = c("cd", "scs"),
                         weights = NULL, theta_lambda = sqrt(stats::qchisq(0.999, ncol(X))),
                         max_rounds = 20L, tol = 1e-4, zero_tol = NULL, gamma = 0.5,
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
  threads <- as_whole_number(threads, "threads", lower = 0L)
  progress <- as_flag(progress, "progress")
  spread <- apply(X, 2L, stats::sd)
  if (any(spread == 0))
    stop_arg(sprintf("'X' has constant column%s %s: they carry no information on the graph",
                     if (sum(spread == 0) > 1L) "s" else "",
                     paste(which(spread == 0), collapse = ", ")))

  lambda0 <- default_graph_lambda(p)
  levels <- graph_levels(lambda, if (missing(lambda_factor)) NULL else lambda_factor,
                         lambda0)
  settings <- list(standardize = standardize, refit = refit, solver = solver,
                   weights = weights, theta_lambda = theta_lambda,
                   max_rounds = max_rounds, tol = tol, zero_tol = zero_tol,
                   threads = threads)

  started <- proc.time()[["elapsed"]]
  fits <- vector("list", length(levels))
  # warm start: each level begins with the flagged rows and Theta of the last
  start <- list(flagged = rep(FALSE, n), Theta = matrix(0, n, p))
  for (l in seq_along(levels)) {
    if (progress && length(levels) > 1L)
      message(sprintf("level %d of %d: lambda = %.4g", l, length(levels), levels[[l]]))
    fits[[l]] <- fit_graph_level(X, levels[[l]], start, settings,
                                 progress && length(levels) == 1L)
    start <- fits[[l]][c("flagged", "Theta")]
  }
  total <- proc.time()[["elapsed"]] - started

  criterion <- if (length(levels) > 1L) graph_ebic(X, fits, gamma, settings) else NA_real_
  selected <- if (length(levels) > 1L) which.min(criterion) else 1L
  best <- fits[[selected]]

  dimnames_B <- list(colnames(X), colnames(X))
  B <- best$B
  dimnames(B) <- dimnames_B
  Theta <- best$Theta
  dimnames(Theta) <- dimnames(X)
  path <- data.frame(
    lambda = levels,
    edges_and = vapply(fits, function(f) count_edges(f$B, "and"), 0),
    edges_or = vapply(fits, function(f) count_edges(f$B, "or"), 0),
    flagged = vapply(fits, function(f) sum(f$flagged), 0),
    rounds = vapply(fits, function(f) f$rounds, 0L),
    stop = vapply(fits, function(f) f$stop, ""),
    ebic = criterion,
    seconds = vapply(fits, function(f) f$seconds, 0),
    stringsAsFactors = FALSE)
  structure(list(
    B = B,
    Theta = Theta,
    flagged = which(best$flagged),
    distance = best$distance,
    t = best$t,
    weights = best$weights,
    lambda = levels[[selected]],
    lambda_default = lambda0,
    lambda_path = levels,
    selected = selected,
    path = path,
    B_path = if (length(levels) > 1L)
      array(unlist(lapply(fits, `[[`, "B")), c(p, p, length(levels)),
            dimnames = c(dimnames_B, list(NULL))) else NULL,
    flagged_path = lapply(fits, function(f) which(f$flagged)),
    center = best$center,
    scale = best$scale,
    rounds = best$rounds,
    stop = best$stop,
    theta_lambda = theta_lambda,
    refit = refit,
    solver = solver,
    standardize = standardize,
    zero_tol = zero_tol,
    gamma = gamma,
    status = best$status,
    seconds = c(total = total, level = best$seconds),
    dim = c(n = n, p = p),
    call = call), class = "robust_graph")
}

# The theory-driven level of the square-root Lasso on columns of norm sqrt(n),
# objective ||y - X b||_2 + lambda ||b||_1: 1.1 qnorm(1 - 0.05 / (2 p)).
default_graph_lambda <- function(p) 1.1 * stats::qnorm(1 - 0.05 / (2 * p))

# The levels to fit, from `lambda` (on the documented scale) or from
# `lambda_factor` (multiples of the default level); NULL means not given.
graph_levels <- function(lambda, lambda_factor, lambda0) {
  if (!is.null(lambda) && !is.null(lambda_factor))
    stop_arg("give either 'lambda' or 'lambda_factor', not both")
  levels <- if (!is.null(lambda)) as_positive_levels(lambda, "lambda") else
    lambda0 * as_positive_levels(if (is.null(lambda_factor)) 1 else lambda_factor,
                                 "lambda_factor")
  # a path runs from the sparsest fit to the densest, as the flags carry over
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

# One penalty level: the outer loop of outlier updates and refits.  `start`
# holds the flagged rows and Theta to begin with (a warm start along a path).
# Each round updates Theta from the current fit and refits; the loop ends when
# the flagged rows and B no longer change, when a set of flagged rows comes
# back (trim), or after max_rounds rounds.  The fit returned always belongs
# to the flagged rows and Theta returned with it.
fit_graph_level <- function(X, level, start, s, progress) {
  started <- proc.time()[["elapsed"]]
  n <- nrow(X)
  flagged <- start$flagged
  Theta <- start$Theta
  fit <- refit_graph(X, flagged, Theta, level, s)
  round <- 0L
  stop_reason <- "no outlier updates (max_rounds = 0)"
  seen <- key_of(flagged)
  while (round < s$max_rounds) {
    round <- round + 1L
    Theta_z <- update_theta(fit$Z, fit$B, fit$weights, s$theta_lambda)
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
    new_fit <- refit_graph(X, flagged, Theta, level, s)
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
  R <- fit$Z %*% fit$B
  distance <- sqrt(rowSums((R / rep(fit$weights, each = n))^2))
  list(B = fit$B, Theta = Theta, flagged = flagged, distance = distance, t = fit$t,
       weights = fit$weights, center = fit$center, scale = fit$scale, rounds = round,
       stop = stop_reason, status = fit$status,
       seconds = proc.time()[["elapsed"]] - started)
}

key_of <- function(flagged) paste(which(flagged), collapse = ",")

# The regressions at one level, given the flagged rows and Theta (on the scale
# of X):
#   trim:  on the rows not flagged only, standardised on those rows;
#   clean: on X - Theta, responses and regressors alike;
#   theta: responses X_j - Theta_j, regressors the columns of X.
# Returns B, the solver status, the residual norms t, the Theta weights
# (sigma_j = t_j / sqrt(m) over the m rows fitted, unless fixed), the column
# scaling and Z, all rows of X on that scaling (the input of update_theta).
refit_graph <- function(X, flagged, Theta, level, s) {
  n <- nrow(X)
  p <- ncol(X)
  kept <- !flagged
  sc <- switch(s$refit,
               trim = column_scaling(X, kept, s$standardize),
               clean = column_scaling(X - Theta, rep(TRUE, n), s$standardize),
               theta = column_scaling(X, rep(TRUE, n), s$standardize))
  Z <- scale_columns(X, sc)
  Theta_z <- Theta / rep(sc$scale, each = n)
  switch(s$refit,
    trim = {
      Y <- Z[kept, , drop = FALSE]
      Theta_y <- matrix(0, nrow(Y), p)
    },
    clean = {
      Y <- Z - Theta_z
      Theta_y <- matrix(0, n, p)
    },
    theta = {
      Y <- Z
      Theta_y <- Theta_z
    })
  m <- nrow(Y)
  fit <- srL_B(Y, Theta_y, solver_lambda(level, m, s$solver), solver = s$solver,
               threads = s$threads)
  B <- fit$B
  if (s$zero_tol > 0) B[abs(B) <= s$zero_tol & row(B) != col(B)] <- 0
  sigma <- pmax(fit$t, .Machine$double.eps) / sqrt(m)
  list(B = B, status = fit$status, t = fit$t,
       weights = if (is.null(s$weights)) sigma else s$weights,
       center = sc$center, scale = sc$scale, Z = Z)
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

# Extended BIC of the column regressions at every level of a path (Chen and
# Chen, 2008): for regression j with support S_j of size d_j, refitted by least
# squares on the support, on the m rows that no level flagged,
#   m log(RSS_j / m) + d_j log(m) + 2 gamma log(choose(p - 1, d_j)),
# summed over j.  Supports too large for least squares on m rows count as Inf.
graph_ebic <- function(X, fits, gamma, s) {
  n <- nrow(X)
  p <- ncol(X)
  never <- Reduce(`&`, lapply(fits, function(f) !f$flagged), rep(TRUE, n))
  m <- sum(never)
  sc <- column_scaling(X, never, s$standardize)
  Z <- scale_columns(X, sc)[never, , drop = FALSE]
  vapply(fits, function(f) {
    support <- f$B != 0
    diag(support) <- FALSE
    d <- colSums(support)
    if (any(d >= m - 1L)) return(Inf)
    B_ls <- suppressWarnings(selective_OLS_B(Z, support * 1))
    rss <- colSums((Z %*% B_ls)^2)
    if (anyNA(rss)) return(Inf)
    sum(m * log(pmax(rss, .Machine$double.xmin) / m) + d * log(m) +
          2 * gamma * lchoose(p - 1, d))
  }, 0)
}
