# Which edges are real: the de-sparsified node-wise estimate of the precision
# matrix, its standardised entries and two-sided p-values, edge sets with
# false-discovery control, and the precision matrix and partial correlations
# refitted on a selected support.
#
# Everything works on the sample the regressions were fitted on, as the fit
# standardised it: the m rows kept (refit = "trim") or the n rows less Theta
# (refit = "clean" and "theta"), Y (m x p), which robust_graph() stores with
# the sparse coefficients B0 of the theory-driven level (see
# inference_data()).  The estimate needs the residuals R = Y B0 (m * nnz(B0)
# operations) and two cross-products of m x p matrices, Y'R and R'R, never
# p^3 and no p x p matrix in the fit.

pvalues <- function(object, ...) UseMethod("pvalues")
precision <- function(object, ...) UseMethod("precision")
partial_correlations <- function(object, ...) UseMethod("partial_correlations")

# The pieces robust_graph() keeps for inference: the sample fitted at the
# end of the outlier loop and that loop's fit, at the theory-driven level,
# whose bias is small against its noise and which does not depend on the
# path (why that level: docs/design.md).
inference_data <- function(design, fit, lambda, names) {
  Y <- if (is.null(design$Theta_y)) design$Y else design$Y - design$Theta_y
  B <- fit$B
  dimnames(Y) <- list(NULL, names)
  dimnames(B) <- list(names, names)
  list(Y = Y, B = B, m = nrow(Y), lambda = lambda)
}

# S B and B' S B for the covariance S = Y'Y / m and node-wise coefficients
# B, sparse or dense: from the nonzero coefficients of B only (p * nnz(B)).
sandwich_products <- function(S, B) {
  B <- Matrix::Matrix(B, sparse = TRUE)
  SB <- as.matrix(S %*% B)
  list(SB = SB, BSB = as.matrix(Matrix::crossprod(B, SB)))
}

# The de-sparsified node-wise estimate from the sample Y of m rows and the
# node-wise coefficients B (B[j, j] = 1, the residual of regression j is
# r_j = Y B[, j]), with S = Y'Y / m:
#   tau_j^2 = Y_j' r_j / m = (S B)_jj, so that diag(Theta S) = 1,
#   Theta[, j] = B[, j] / tau_j^2,
#   T = Theta + Theta' - Theta' S Theta + Delta' S Delta, with
#       Theta' S Theta = D B'SB D, D = diag(1 / tau^2) (B'SB is the
#       residuals' cross-product R'R / m), and Delta' S Delta the estimated
#       shrinkage remainder (shrinkage_remainder()).
# T_jk - Theta_jk is about -(1/m) sum_i (u_ij u_ik - Theta_jk), u_ij =
# r_ij / tau_j^2, so its variance sigma_jk^2 / m is estimated twice:
#   Gaussian rows:  Theta_jj Theta_kk + T_jk^2,
#   any rows:       (1/m) sum_i u_ij^2 u_ik^2 (its value where Theta_jk = 0),
# and the larger is taken: the Gaussian form alone is far too small between
# heavy-tailed variables, the empirical one alone a little small between
# Gaussian ones (a fourth moment estimated from m rows).  The standardised
# entries z_jk = sqrt(m) T_jk / sigma_jk are referred to Student's t with
# m - 2 degrees of freedom, whose tail holds the largest of p (p - 1) / 2
# null statistics where the normal's does not.
# The cost: the cross-products of Y and of the squared scaled residuals
# (m p^2 / 2 each) and products with the nonzero coefficients.
desparsified <- function(Y, B, m) {
  S <- crossprod(Y) / m
  products <- sandwich_products(S, B)
  tau2 <- diag(products$SB)
  check_positive_scales(tau2, colnames(Y))
  Theta <- as.matrix(B) / rep(tau2, each = ncol(Y))
  T_hat <- Theta + t(Theta) - products$BSB / outer(tau2, tau2) +
    shrinkage_remainder(Y, S, B, tau2)
  T_hat <- (T_hat + t(T_hat)) / 2  # exact symmetry, up to rounding already
  sigma2 <- pmax(outer(1 / tau2, 1 / tau2) + T_hat^2, empirical_variance(Y, B, tau2, m))
  z <- sqrt(m) * T_hat / sqrt(sigma2)
  diag(z) <- NA_real_
  p_value <- 2 * stats::pt(-abs(z), df = max(1, m - 2))
  if (!is.null(colnames(Y)))
    dimnames(T_hat) <- dimnames(z) <- dimnames(p_value) <- list(colnames(Y), colnames(Y))
  list(T = T_hat, z = z, p = p_value, tau2 = tau2)
}

# (1/m) sum_i u_ij^2 u_ik^2 for every pair, u_ij = r_ij / tau_j^2 the scaled
# residuals of the regressions (p x p).
empirical_variance <- function(Y, B, tau2, m) {
  U <- as.matrix(Y %*% B) / rep(tau2, each = m)
  crossprod(U^2) / m
}

# The residual scales tau_j^2 must be positive and finite for any inference
# (fit_inference() checks a fit's regressions more closely first).
check_positive_scales <- function(tau2, names) {
  bad <- which(!is.finite(tau2) | tau2 <= 0)
  if (!length(bad)) return(invisible())
  labels <- if (is.null(names)) as.character(bad) else names[bad]
  stop(sprintf(paste("the residual scales of the node-wise fits are not positive for",
                     "column%s %s (constant or fitted exactly on the rows kept): no inference"),
               if (length(bad) > 1L) "s" else "", paste(labels, collapse = ", ")),
       call. = FALSE)
}

# With Theta = Theta_0 + Delta, Theta + Theta' - Theta' S Theta is
# Theta_0 - Theta_0 (S - Sigma) Theta_0 plus terms linear in Delta and
# S - Sigma, less the quadratic remainder Delta' S Delta.  The Lasso's
# shrinkage makes that remainder a bias: of about one standard error between
# two variables with a neighbour in common (both regressions shrink its
# coefficient), which the hubs of a graph multiply.  Least squares on the
# same supports is free of shrinkage, so Delta is estimated by
# Theta - Theta_ls, Theta_ls[, j] = B_ls[, j] / tau_ls_j^2 with the same
# definitions on the least-squares fits (tau_ls_j^2 = (S B_ls)_jj).  A
# column whose least-squares fit is singular or exact keeps its own fit (no
# correction from it); fits that are least squares already get none.
shrinkage_remainder <- function(Y, S, B, tau2) {
  support <- as.matrix(B != 0)
  storage.mode(support) <- "double"
  # the native routine directly: a singular regression is handled here
  B_ls <- .Call("prexa_selective_OLS_B", Y, support, PACKAGE = "prexa")$result
  usable <- colSums(!is.finite(B_ls)) == 0
  B_ls[, !usable] <- 0
  B_ls <- Matrix::Matrix(B_ls, sparse = TRUE)
  tau2_ls <- Matrix::colSums(B_ls * (S %*% B_ls))
  usable <- usable & is.finite(tau2_ls) & tau2_ls > 0
  scale_ls <- ifelse(usable, 1 / tau2_ls, 0)
  Delta <- Matrix::Matrix(B, sparse = TRUE) %*% Matrix::Diagonal(x = ifelse(usable, 1 / tau2, 0)) -
    B_ls %*% Matrix::Diagonal(x = scale_ls)
  as.matrix(Matrix::crossprod(Delta, S %*% Delta))
}

# The inference of a fit (its data checked by check_fit()).
fit_inference <- function(object) {
  info <- object$inference
  check_residual_scales(info$Y, info$B)
  # the least-squares refits of the estimate's correction need full rank
  check_support_rank(info$Y, function(j) column_support(info$B, j))
  desparsified(info$Y, info$B, info$m)
}

# The de-sparsified estimate divides by each node-wise regression's residual
# scale tau_j^2 = Y_j' r_j / m: a regression that fits its column exactly
# (residual norm within sqrt(epsilon) of the column's: a column constant on
# the rows fitted, duplicated or collinear) leaves none.  An error names
# those columns.
check_residual_scales <- function(Y, B) {
  R <- as.matrix(Y %*% Matrix::Matrix(B, sparse = TRUE))
  tau2 <- colSums(Y * R)
  size <- colSums(Y^2)
  exact <- !is.finite(tau2) | tau2 <= .Machine$double.eps * size
  if (any(exact)) {
    cols <- which(exact)
    stop_arg(sprintf(paste("the node-wise regression%s of column%s %s fit%s exactly on the rows",
                           "fitted (a constant, duplicated or collinear column): no residual",
                           "scale, no inference; drop %s"),
                     if (length(cols) > 1L) "s" else "", if (length(cols) > 1L) "s" else "",
                     column_list(cols), if (length(cols) > 1L) "" else "s",
                     if (length(cols) > 1L) "them or their partners" else "it or its partners"))
  }
}

pvalues.robust_graph <- function(object, ...) {
  check_fit(object, "object")
  fit_inference(object)$p
}

# ---- edge sets with false-discovery control ----------------------------------

as_fdr_level <- function(fdr) as_share(fdr, "fdr")

# The pairs j < k declared edges at false-discovery level q from their tests
# (desparsified(): statistics z and p-values, p x p, symmetric):
#   bh:  Benjamini-Hochberg over the p (p - 1) / 2 two-sided p-values;
#   liu: the Gaussian-graph procedure of Liu (2013): the smallest t in
#        [0, b_p], b_p = sqrt(4 log p - 2 log log p), with
#        (p^2 - p) (1 - Phi(t)) / max(1, #{|z_jk| >= t}) <= q, and
#        t = sqrt(4 log p) where none qualifies; edges |z_jk| >= t.
# Returns a logical p x p matrix, symmetric, FALSE on the diagonal.
fdr_adjacency <- function(tests, q, method) {
  z <- tests$z
  p <- nrow(z)
  up <- upper.tri(z)
  chosen <- if (method == "bh") {
    stats::p.adjust(tests$p[up], "BH") <= q
  } else {
    statistic <- abs(z[up])
    statistic >= liu_threshold(statistic, p, q)
  }
  A <- matrix(FALSE, p, p, dimnames = dimnames(z))
  A[up] <- chosen
  A | t(A)
}

liu_threshold <- function(statistic, p, q) {
  bound <- sqrt(4 * log(p) - 2 * log(log(p)))
  pairs2 <- p * (p - 1)
  sorted <- sort(statistic)
  # between two consecutive statistics the count is constant and the
  # expected null count falls, so the smallest t that qualifies is one of
  # the statistics below the bound, or the bound itself
  candidates <- c(sorted[sorted <= bound], bound)
  count <- length(sorted) - findInterval(candidates, sorted, left.open = TRUE)
  ratio <- pairs2 * stats::pnorm(candidates, lower.tail = FALSE) / pmax(1, count)
  ok <- which(ratio <= q)
  if (length(ok)) candidates[[min(ok)]] else sqrt(4 * log(p))
}

# The edge accessor's answer with `fdr`: the pairs that pass at that level,
# as an adjacency matrix, a sparse logical matrix, or a list (and an igraph
# graph of it) of the edges with the de-sparsified partial correlation, its
# statistic z and p-value.  The tests' z is that of the precision entry,
# whose sign is the opposite of the partial correlation's: the list gives
# it the partial correlation's sign.
fdr_edges <- function(object, fdr, method = c("bh", "liu"), type = "adjacency") {
  fdr <- as_fdr_level(fdr)
  method <- as_choice(method, c("bh", "liu"), "fdr_method")
  tests <- fit_inference(object)
  A <- fdr_adjacency(tests, fdr, method)
  if (type == "adjacency") return(A)
  labels <- variable_names(object)
  if (type == "sparse") {
    at <- which(A, arr.ind = TRUE)
    return(edges_of(Matrix::sparseMatrix(i = at[, 1], j = at[, 2], x = rep(1, nrow(at)),
                                         dims = dim(A), dimnames = dimnames(A)),
                    "and", type, labels))
  }
  rho <- partial_from_precision(tests$T)
  pairs <- which(A & upper.tri(A), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
  listed <- edge_table(pairs, labels, list(
    partial_correlation = unname(rho[pairs]), z = -unname(tests$z[pairs]),
    p_value = unname(tests$p[pairs])))
  if (type == "list") listed else edge_graph(listed, labels)
}

# The number of edges at each false-discovery level, for summary().
fdr_edge_counts <- function(object, levels = c(0.05, 0.1)) {
  tests <- fit_inference(object)
  stats::setNames(vapply(levels, function(q) sum(fdr_adjacency(tests, q, "bh")) / 2, 0),
                  format(levels))
}

# ---- the precision matrix and partial correlations ---------------------------

precision.robust_graph <- function(object, type = c("refit", "desparsified"),
                                   rule = c("and", "or"), level = NULL, ...) {
  Omega <- sample_precision(object, type, rule, level)
  # back to the caller's scale: the sample was centred and divided by `scale`
  on_data_scale(Omega, object$scale)
}

partial_correlations.robust_graph <- function(object, type = c("refit", "desparsified"),
                                              rule = c("and", "or"), level = NULL, ...) {
  # scale-free: from the precision of the standardised sample, which no
  # scale of the data can push out of double precision
  partial_from_precision(sample_precision(object, type, rule, level))
}

# The precision matrix of the sample the fit stored (standardised columns),
# refitted on a level's support or de-sparsified.
sample_precision <- function(object, type, rule, level) {
  check_fit(object, "object")
  type <- as_choice(type, c("refit", "desparsified"), "type")
  rule <- as_choice(rule, c("and", "or"), "rule")
  info <- object$inference
  Omega <- if (type == "desparsified") fit_inference(object)$T else {
    B <- coef(object, level = level)
    if (length(dim(B)) != 2L)
      stop_arg("'level' must be NULL or the number of a single level of the path")
    support <- adjacency_of(B, rule)
    check_support_rank(info$Y, function(j) which(support[, j]))
    precision_on_support(crossprod(info$Y) / info$m, support)
  }
  dimnames(Omega) <- list(colnames(info$Y), colnames(info$Y))
  Omega
}

# Omega_jk / (scale_j scale_k), divided one scale at a time (their product
# may overflow where the quotient does not).  The precision of data of
# extreme scale can lie beyond double precision: an error names the columns
# whose entries would come out infinite, or zero where they are not.
on_data_scale <- function(Omega, scale) {
  scaled <- Omega / scale / rep(scale, each = nrow(Omega))
  lost <- !is.finite(scaled) | (scaled == 0 & Omega != 0)
  if (any(lost)) {
    cols <- which(rowSums(lost) > 0)
    stop_arg(sprintf(paste("the precision matrix on the scale of 'X' lies beyond double",
                           "precision in column%s %s (scale %s): use partial_correlations(),",
                           "which are scale-free, or rescale those columns"),
                     if (length(cols) > 1L) "s" else "", column_list(cols),
                     paste(format(scale[cols], digits = 3), collapse = ", ")))
  }
  scaled
}

# The columns 1, 2, 3 as "1, 2, 3" (the first 10 of them, then "...").
column_list <- function(cols) {
  shown <- paste(utils::head(cols, 10L), collapse = ", ")
  if (length(cols) > 10L) paste(shown, "...") else shown
}

# A precision matrix on a support exists when no column is a linear
# combination of its neighbours on the rows fitted: each column with its
# neighbours must have full rank (pivoted QR, the tolerance of the package's
# exact fits).  An error names the first such columns: constant on the
# rows kept, duplicated or collinear.
check_support_rank <- function(Y, neighbours) {
  for (j in seq_len(ncol(Y))) {
    cols <- c(j, setdiff(neighbours(j), j))
    q <- qr(Y[, cols, drop = FALSE], tol = sqrt(.Machine$double.eps))
    if (q$rank < length(cols))
      stop_arg(dependent_columns_message(Y, cols, q))
  }
}

# What a rank-deficient set of columns `cols` of Y (their QR `q`) holds:
# a column that is zero on the rows fitted (constant there), or columns that
# are linear combinations of each other.
dependent_columns_message <- function(Y, cols, q) {
  kept <- cols[q$pivot[seq_len(q$rank)]]
  dropped <- cols[q$pivot[[q$rank + 1L]]]
  if (!length(kept) || sum(Y[, dropped]^2) == 0)
    return(sprintf(paste("column %d is constant on the rows fitted: it has no precision",
                         "or partial correlations (drop it)"), dropped))
  coef <- qr.coef(qr(Y[, kept, drop = FALSE]), Y[, dropped])
  partners <- kept[abs(coef) > sqrt(.Machine$double.eps) * max(abs(coef))]
  sprintf(paste("column %d is a linear combination of column%s %s on the rows fitted",
                "(duplicated or collinear columns): no precision matrix, partial correlations or",
                "p-values on this support;",
                "drop one of them"), dropped, if (length(partners) > 1L) "s" else "",
          column_list(sort(partners)))
}

# -Omega_jk / sqrt(Omega_jj Omega_kk), 1 on the diagonal.
partial_from_precision <- function(Omega) {
  d <- sqrt(diag(Omega))
  rho <- -Omega / outer(d, d)
  diag(rho) <- 1
  rho
}

# The Gaussian maximum-likelihood precision matrix whose zeros off the
# diagonal are those of `support` (a symmetric logical matrix), from the
# covariance S: the covariance W it implies matches S on the diagonal and the
# support, and its inverse is zero off the support.  Found by the regression
# form of iterative fitting: for each j in turn, beta = W[nb, nb]^-1 S[nb, j]
# over the neighbours nb of j, and W[-j, j] = W[-j, nb] beta, until W no
# longer changes.  A sweep costs p * (d^3 + p d) for degrees d; a complete
# support gives S^-1 at once, a tree or a chain the closed form of a
# decomposable graph.
precision_on_support <- function(S, support, tol = 1e-10, max_sweeps = 1000L) {
  p <- nrow(S)
  diag(support) <- FALSE
  neighbours <- lapply(seq_len(p), function(j) which(support[, j]))
  W <- S
  for (sweep in seq_len(max_sweeps)) {
    change <- 0
    for (j in seq_len(p)) {
      nb <- neighbours[[j]]
      if (!length(nb)) next
      beta <- tryCatch(solve(W[nb, nb, drop = FALSE], S[nb, j]), error = function(e) NULL)
      if (is.null(beta))
        stop("the support is too dense for the rows kept: no precision matrix on it",
             call. = FALSE)
      w <- drop(W[, nb, drop = FALSE] %*% beta)
      w[j] <- S[j, j]
      change <- max(change, abs(w - W[, j]))
      W[, j] <- w
      W[j, ] <- w
    }
    if (change <= tol * max(1, max(abs(diag(S))))) break
  }
  if (change > tol * max(1, max(abs(diag(S)))))
    warning(sprintf("the precision matrix on the support did not converge in %d sweeps",
                    max_sweeps), call. = FALSE)
  Omega <- matrix(0, p, p)
  for (j in seq_len(p)) {
    nb <- neighbours[[j]]
    beta <- if (length(nb)) solve(W[nb, nb, drop = FALSE], S[nb, j]) else numeric(0)
    omega_jj <- 1 / (S[j, j] - sum(S[nb, j] * beta))
    Omega[j, j] <- omega_jj
    Omega[nb, j] <- -beta * omega_jj
  }
  (Omega + t(Omega)) / 2
}
