# Which edges are real: the de-sparsified node-wise estimate of the precision
# matrix, its standardised entries and two-sided p-values, edge sets with
# false-discovery control, and the precision matrix and partial correlations
# refitted on a selected support.
#
# Everything works on the sample the regressions were fitted on, as the fit
# standardised it: the m rows kept (refit = "trim") or the n rows less Theta
# (refit = "clean" and "theta"), Y (m x p), which robust_graph() stores with
# the sparse coefficients B0 of the theory-driven level (see
# inference_data()).  Every pair's statistic is a function of a few m x p
# matrices of scaled residuals (estimate_parts()), so the pairs are visited in
# tiles of columns (pair_tiles()) and no p x p matrix is formed unless the
# caller asks for one: the false-discovery edge sets come from counts of the
# statistics and the few pairs that can pass.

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

# The de-sparsified node-wise estimate from the sample Y of m rows and the
# node-wise coefficients B (B[j, j] = 1, the residual of regression j is
# r_j = Y B[, j]), with S = Y'Y / m:
#   tau_j^2 = Y_j' r_j / m = (S B)_jj, so that diag(Theta S) = 1,
#   Theta[, j] = B[, j] / tau_j^2,
#   T = Theta + Theta' - Theta' S Theta + Delta' S Delta, with
#       Theta' S Theta = U'U / m for the scaled residuals u_j = r_j / tau_j^2,
#       and Delta' S Delta = V'V / m, V = Y Delta, the estimated shrinkage
#       remainder (see shrinkage_residuals()).
# T_jk - Theta_jk is about -(1/m) sum_i (u_ij u_ik - Theta_jk), so its
# variance sigma_jk^2 / m is estimated twice:
#   Gaussian rows:  Theta_jj Theta_kk + T_jk^2,
#   any rows:       (1/m) sum_i u_ij^2 u_ik^2 (its value where Theta_jk = 0),
# and the larger is taken: the Gaussian form alone is far too small between
# heavy-tailed variables, the empirical one alone a little small between
# Gaussian ones (a fourth moment estimated from m rows).  The standardised
# entries z_jk = sqrt(m) T_jk / sigma_jk are referred to Student's t with
# m - 2 degrees of freedom, whose tail holds the largest of p (p - 1) / 2
# null statistics where the normal's does not.
# The cost: products of the m x p matrices U, V and U^2 over the pairs
# (3 m p^2 multiply-adds) and least-squares fits on the supports.
# Returns the dense p x p matrices T, z and p (p-values) and tau2.
desparsified <- function(Y, B, m) {
  parts <- estimate_parts(Y, B, m)
  dense_statistics(parts)
}

# The m x p matrices every pair's statistic is made of, and the rest of the
# estimate: U (u_j = r_j / tau_j^2), V (Y Delta), U^2, tau^2, the pairs
# j < k where Theta_jk + Theta_kj is nonzero (i, j, x), the diagonal of T,
# m and the degrees of freedom of the t tests.
estimate_parts <- function(Y, B, m) {
  B <- methods::as(Matrix::Matrix(B, sparse = TRUE), "generalMatrix")
  R <- as.matrix(Y %*% B)
  tau2 <- colSums(Y * R) / m
  check_positive_scales(tau2, colnames(Y))
  U <- R / rep(tau2, each = m)
  rm(R)
  V <- shrinkage_residuals(Y, B, m, U)
  Theta <- B %*% Matrix::Diagonal(x = 1 / tau2)
  sym <- Matrix::triu(Theta + Matrix::t(Theta), 1L)
  sym <- methods::as(methods::as(sym, "generalMatrix"), "TsparseMatrix")
  keep <- sym@x != 0
  diag_T <- 2 * Matrix::diag(B) / tau2 - colSums(U^2) / m + colSums(V^2) / m
  list(U = U, V = V, U2 = U^2, tau2 = tau2,
       theta = list(i = sym@i[keep] + 1L, j = sym@j[keep] + 1L, x = sym@x[keep]),
       diag = diag_T, m = m, p = ncol(Y), df = max(1, m - 2), names = colnames(Y))
}

# With Theta = Theta_0 + Delta, Theta + Theta' - Theta' S Theta is
# Theta_0 - Theta_0 (S - Sigma) Theta_0 plus terms linear in Delta and
# S - Sigma, less the quadratic remainder Delta' S Delta.  The Lasso's
# shrinkage makes that remainder a bias: of about one standard error between
# two variables with a neighbour in common (both regressions shrink its
# coefficient), which the hubs of a graph multiply.  Least squares on the
# same supports is free of shrinkage, so Delta is estimated by
# Theta - Theta_ls, Theta_ls[, j] = B_ls[, j] / tau_ls_j^2 with the same
# definitions on the least-squares fits (tau_ls_j^2 = ||s_j||^2 / m for
# their residuals s_j), and Y Delta = U - W, w_j = s_j / tau_ls_j^2.  A
# column whose least-squares fit is singular or exact keeps its own fit
# (w_j = u_j: no correction from it); fits that are least squares already
# get none.  Returns V = U - W (m x p), one QR of m x d_j per column.
shrinkage_residuals <- function(Y, B, m, U) {
  V <- matrix(0, nrow(Y), ncol(Y))
  for (j in seq_len(ncol(Y))) {
    nb <- column_support(B, j)
    s <- if (!length(nb)) Y[, j] else {
      q <- qr(Y[, nb, drop = FALSE], tol = .Machine$double.eps)
      if (q$rank < length(nb)) NULL else qr.resid(q, Y[, j])
    }
    tau2_ls <- if (is.null(s)) NA_real_ else sum(s^2) / m
    if (is.finite(tau2_ls) && tau2_ls > 0) V[, j] <- U[, j] - s / tau2_ls
  }
  V
}

# ---- the pairs in tiles ------------------------------------------------------

# The tiles of pairs: blocks of `size` columns, each block of rows with
# itself and with every block after it (the pairs j < k, and the diagonal
# tiles' pairs j >= k, which are dropped or mirrored).  A list of
# list(rows, cols).
pair_tiles <- function(p, size = pair_tile_size()) {
  starts <- seq(1L, p, by = size)
  blocks <- lapply(starts, function(s) s:min(p, s + size - 1L))
  k <- length(blocks)
  tiles <- vector("list", k * (k + 1) / 2)
  at <- 0L
  for (a in seq_len(k)) for (b in a:k) {
    at <- at + 1L
    tiles[[at]] <- list(rows = blocks[[a]], cols = blocks[[b]], diagonal = a == b)
  }
  tiles
}

# Columns per tile: the products of a tile are 3 m size^2 multiply-adds, its
# temporaries a few size^2 doubles per worker.
pair_tile_size <- function() {
  size <- getOption("prexa.pair_tile", 512L)
  as_whole_number(size, "option 'prexa.pair_tile'", lower = 1L)
}

# T and z of the pairs of one tile (rows x cols matrices).  On a diagonal
# tile T is mirrored from its pairs j < k and z is NA on the diagonal.
tile_statistics <- function(parts, tile) {
  m <- parts$m
  rows <- tile$rows
  cols <- tile$cols
  T_hat <- (crossprod(parts$V[, rows, drop = FALSE], parts$V[, cols, drop = FALSE]) -
              crossprod(parts$U[, rows, drop = FALSE], parts$U[, cols, drop = FALSE])) / m
  th <- parts$theta
  inside <- th$i >= rows[[1]] & th$i <= rows[[length(rows)]] &
    th$j >= cols[[1]] & th$j <= cols[[length(cols)]]
  at <- cbind(th$i[inside] - rows[[1]] + 1L, th$j[inside] - cols[[1]] + 1L)
  T_hat[at] <- T_hat[at] + th$x[inside]
  if (tile$diagonal) {
    lower <- lower.tri(T_hat)
    T_hat[lower] <- t(T_hat)[lower]
    diag(T_hat) <- parts$diag[rows]
  }
  gaussian <- outer(1 / parts$tau2[rows], 1 / parts$tau2[cols]) + T_hat^2
  empirical <- crossprod(parts$U2[, rows, drop = FALSE], parts$U2[, cols, drop = FALSE]) / m
  z <- sqrt(m) * T_hat / sqrt(pmax(gaussian, empirical))
  if (tile$diagonal) diag(z) <- NA_real_
  list(T = T_hat, z = z)
}

# Runs visit(parts, tile, ...) (`visit` a function's name, `args` its other
# arguments) on every tile, or on the tiles `ids`, and folds the answers
# with the function named `merge`, merge(a, b), starting from `start`.  The
# tiles are shared among the workers of the fit's cluster
# (tiles_on_cluster()), or among forked workers (parallel's mclapply, where
# the platform has it), in runs of at most tiles_per_fork contiguous tiles,
# a fork for each.  After each tile a forked worker runs a minor collection,
# which frees the tile's temporaries (a full one writes to every page of the
# parent's small objects and so copies them into the worker); what a worker
# keeps still grows with its tiles, and a fork of a large parent costs tens
# of milliseconds, hence the runs.  The answer of a tile does not depend on
# the worker that computes it, and the tiles' answers are folded in their
# order.
fold_tiles <- function(parts, visit, merge, start, args = list(), ids = NULL) {
  tiles <- pair_tiles(parts$p)
  if (is.null(ids)) {
    if (!is.null(parts$cluster))
      return(tiles_on_cluster(parts, tiles, visit, merge, start, args))
    ids <- seq_along(tiles)
  }
  visit_fun <- get(visit)
  merge_fun <- get(merge)
  workers <- pair_workers(parts, length(ids))
  fold <- function(ids, collect = FALSE) {
    acc <- start
    for (t in ids) {
      acc <- merge_fun(acc, do.call(visit_fun, c(list(parts, tiles[[t]]), args)))
      if (collect) gc(verbose = FALSE, full = FALSE)
    }
    acc
  }
  if (workers == 1L) return(fold(ids))
  # the parent's garbage first: a worker that swept it would copy its pages
  gc(verbose = FALSE)
  runs <- max(workers, ceiling(length(ids) / tiles_per_fork))
  groups <- split(ids, cut(seq_along(ids), runs, labels = FALSE))
  answers <- parallel::mclapply(groups, fold, collect = TRUE, mc.cores = workers,
                                mc.preschedule = FALSE)
  failed <- vapply(answers, function(a) inherits(a, "try-error") || is.null(a), TRUE)
  if (any(failed)) {
    why <- answers[failed][[1]]
    stop(sprintf("a worker of the pair statistics failed: %s",
                 if (inherits(why, "try-error")) conditionMessage(attr(why, "condition")) else
                   "no answer (out of memory?)"), call. = FALSE)
  }
  Reduce(merge_fun, answers[-1L], answers[[1L]])
}

# Tiles per fork: a worker's private memory grew by about 4 MB a tile
# (measured at d = 8000), and a fork took 13 ms after a fit there, more
# after larger ones.
tiles_per_fork <- 16L

# The number of forked workers for the tiles: the package's thread rule on
# the option prexa.threads (0: a team sized to the work, at most OpenMP's
# default), one where fork() is missing or there is a single tile.
pair_workers <- function(parts, tiles) {
  if (tiles < 2L || .Platform$OS.type == "windows") return(1L)
  threads <- as_threads(getOption("prexa.threads", 0L), "option 'prexa.threads'")
  work <- 3 * parts$m * as.double(parts$p)^2
  .Call("prexa_team_size", threads, work, as.double(tiles), PACKAGE = "prexa")
}

# A tile with its statistics, in a list (the answers are concatenated).
dense_tile <- function(parts, tile) list(c(tile, tile_statistics(parts, tile)))

# The dense p x p T, z and p-values, from every tile.
dense_statistics <- function(parts) {
  p <- parts$p
  tiles <- fold_tiles(parts, "dense_tile", "c", list())
  T_hat <- z <- matrix(0, p, p)
  for (tile in tiles) {
    T_hat[tile$rows, tile$cols] <- tile$T
    z[tile$rows, tile$cols] <- tile$z
    if (!tile$diagonal) {
      T_hat[tile$cols, tile$rows] <- t(tile$T)
      z[tile$cols, tile$rows] <- t(tile$z)
    }
  }
  p_value <- 2 * stats::pt(-abs(z), df = parts$df)
  if (!is.null(parts$names))
    dimnames(T_hat) <- dimnames(z) <- dimnames(p_value) <- list(parts$names, parts$names)
  list(T = T_hat, z = z, p = p_value, tau2 = parts$tau2)
}

# ---- the pairs that pass, from counts of the statistics ----------------------
# The statistics |z_jk| are counted in bins of width bin_width (the last bin
# open), bin floor(|z| / bin_width): a bin's pairs all have larger p-values
# than those of the bins above it.  A procedure that rejects the pairs above
# a cut is decided by the counts up to the bin of the cut, and within it by
# the pairs themselves: the scan keeps the pairs of the bins from a first
# one on, and is repeated from a lower bin when the counts say that the cut
# may lie below it.

bin_width <- 0.01
last_bin <- 4000L  # |z| >= 40

# One scan over the pairs j < k: the counts of every bin (when `count`) and
# the pairs (i, j, T, z) of the bins from `first` on.
scan_pairs <- function(parts, first, count = TRUE) {
  empty <- list(counts = if (count) numeric(last_bin + 1L) else NULL, chunks = list())
  out <- fold_tiles(parts, "scan_tile", "merge_scans", empty,
                    list(first = first, count = count))
  fields <- c("i", "j", "T", "z")
  list(counts = out$counts, first = first,
       pairs = stats::setNames(lapply(fields, function(f)
         unlist(lapply(out$chunks, `[[`, f), use.names = FALSE)), fields))
}

# A tile's part of scan_pairs(): its counts and its pairs from bin `first` on.
scan_tile <- function(parts, tile, first, count) {
  s <- tile_statistics(parts, tile)
  bin <- statistic_bins(s$z)
  if (tile$diagonal) bin[lower.tri(s$z, diag = TRUE)] <- NA_integer_
  kept <- which(bin >= first)
  r <- (kept - 1L) %% length(tile$rows) + 1L
  c <- (kept - 1L) %/% length(tile$rows) + 1L
  list(counts = if (count) tabulate(bin + 1L, last_bin + 1L) else NULL,
       chunks = list(list(i = tile$rows[r], j = tile$cols[c], T = s$T[kept], z = s$z[kept])))
}

merge_scans <- function(a, b) {
  list(counts = if (!is.null(a$counts)) a$counts + b$counts else NULL,
       chunks = c(a$chunks, b$chunks))
}

# The bin of each statistic (NA for NaN).
statistic_bins <- function(z) {
  as.integer(pmin(abs(z), (last_bin + 0.5) * bin_width) / bin_width)
}

# The pairs of a scan from bin `first` on.
pairs_from <- function(pairs, first) {
  keep <- statistic_bins(pairs$z) >= first
  lapply(pairs, `[`, keep)
}

# The upper end of each bin, a little beyond it (the open last bin: Inf).
bin_tops <- function() c(seq_len(last_bin) * bin_width * (1 + 1e-9), Inf)

# The lowest bin that can hold the cut of a procedure at level q, from the
# counts (bins 0, ..., last_bin):
#   bh:  the k-th smallest p-value is rejected when p_(k) <= q k / N; a
#        statistic in bin a has at most n_a = #{bins >= a} pairs at or above
#        it and a p-value above that of the bin's top, so the cut can lie in
#        bin a only if n_a >= N p(top_a) / q;
#   liu: the ratio (p^2 - p) (1 - Phi(t)) / max(1, #{|z| >= t}) of a t in
#        bin a is at least (p^2 - p) (1 - Phi(top_a)) / max(1, n_a); the bin
#        of b_p bounds it too (its count enters the procedure).
lowest_cut_bin <- function(counts, q, method, p, df) {
  above <- rev(cumsum(rev(counts)))
  tops <- bin_tops()
  N <- sum(counts)
  possible <- if (method == "bh") {
    above >= 2 * stats::pt(-tops, df) * N / q * (1 - 1e-9)
  } else {
    p * (p - 1) * stats::pnorm(tops, lower.tail = FALSE) / pmax(1, above) <= q * (1 + 1e-9)
  }
  lowest <- min(which(possible)) - 1L
  if (method == "liu")
    lowest <- min(lowest, as.integer(sqrt(4 * log(p) - 2 * log(log(p))) / bin_width))
  lowest
}

# The first bin of the first scan: that of the p-value at which about
# `kept` null pairs lie above (option prexa.pair_keep, by default
# max(10^4, 20 p)), so that the scan keeps a bounded number of pairs and a
# second one is needed only when more than kept / q pairs are rejected.
first_scan_bin <- function(p, df, kept = getOption("prexa.pair_keep", max(1e4, 20 * p))) {
  N <- p * (p - 1) / 2
  if (kept >= N) return(0L)
  as.integer(stats::qt(kept / (2 * N), df, lower.tail = FALSE) * (1 - 1e-9) / bin_width)
}

# The pairs j < k that pass at each false-discovery level (a list, one
# element per level, each list(i, j, T, z, p_value) sorted by i, then j),
# from one scan, or two when a cut lies below the first scan's bins.
#   bh:  Benjamini-Hochberg over the p (p - 1) / 2 two-sided p-values, the
#        adjusted p-values as stats::p.adjust computes them: the pairs kept
#        hold the smallest p-values, so their ranks are those among all;
#   liu: the Gaussian-graph procedure of Liu (2013): the smallest t in
#        [0, b_p], b_p = sqrt(4 log p - 2 log log p), with
#        (p^2 - p) (1 - Phi(t)) / max(1, #{|z_jk| >= t}) <= q, and
#        t = sqrt(4 log p) where none qualifies; edges |z_jk| >= t.
fdr_pairs <- function(parts, levels, method) {
  p <- parts$p
  scan <- scan_pairs(parts, first_scan_bin(p, parts$df))
  N <- sum(scan$counts)
  lowest <- vapply(levels, function(q) lowest_cut_bin(scan$counts, q, method, p, parts$df), 0L)
  if (min(lowest) < scan$first) scan <- scan_pairs(parts, min(lowest), count = FALSE)
  lapply(seq_along(levels), function(l) {
    pairs <- pairs_from(scan$pairs, lowest[[l]])
    pairs$p_value <- 2 * stats::pt(-abs(pairs$z), df = parts$df)
    chosen <- if (method == "bh") bh_rejected(pairs$p_value, N, levels[[l]]) else {
      statistic <- abs(pairs$z)
      statistic >= liu_threshold(statistic, p, levels[[l]])
    }
    pairs <- lapply(pairs, `[`, chosen)
    lapply(pairs, `[`, order(pairs$i, pairs$j))
  })
}

# Which of the smallest p-values of N are rejected by Benjamini and
# Hochberg's procedure at level q: p.adjust's adjusted values,
# min over ranks k' >= k of (N / k') p_(k'), of the ranks held; the ranks
# beyond them cannot reach q (lowest_cut_bin()).
bh_rejected <- function(p_value, N, q) {
  if (!length(p_value)) return(logical())
  o <- order(p_value)
  adjusted <- rev(cummin(rev(N / seq_along(o) * p_value[o])))
  chosen <- logical(length(o))
  chosen[o] <- pmin(1, adjusted) <= q
  chosen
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

# The pieces of a fit's estimate (estimate_parts()), after the checks of its
# regressions.
fit_parts <- function(object) {
  info <- object$inference
  check_residual_scales(info$Y, info$B)
  # the least-squares refits of the estimate's correction need full rank
  check_support_rank(info$Y, function(j) column_support(info$B, j))
  parts <- estimate_parts(info$Y, info$B, info$m)
  # the tiles go to the fit's cluster while it runs, `threads` on each worker
  parts$cluster <- inference_cluster(object)
  parts$worker_threads <- if (is.null(object$cluster_threads)) 0L else object$cluster_threads
  parts
}

# The dense estimate of a fit: T, z and p-values, p x p.
fit_inference <- function(object) dense_statistics(fit_parts(object))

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

# Every pair's p-value (dense, p x p), or with `below` the pairs j < k whose
# p-value is at most `below`: a data frame in the form of graph_edges()'s
# list (z with the partial correlation's sign) found in one scan of the
# pairs, no p x p matrix.
pvalues.robust_graph <- function(object, below = NULL, ...) {
  check_fit(object, "object")
  if (is.null(below)) return(fit_inference(object)$p)
  below <- as_number(below, "below", lower = 0)
  parts <- fit_parts(object)
  cut <- if (below >= 1) 0 else stats::qt(below / 2, parts$df, lower.tail = FALSE)
  scan <- scan_pairs(parts, as.integer(cut * (1 - 1e-6) / bin_width), count = FALSE)
  pairs <- scan$pairs
  p_value <- 2 * stats::pt(-abs(pairs$z), df = parts$df)
  keep <- which(p_value <= below)
  keep <- keep[order(pairs$i[keep], pairs$j[keep])]
  edge_table(cbind(pairs$i[keep], pairs$j[keep]), variable_names(object),
             list(z = -pairs$z[keep], p_value = p_value[keep]))
}

# ---- edge sets with false-discovery control ----------------------------------

as_fdr_level <- function(fdr) as_share(fdr, "fdr")

# The edge accessor's answer with `fdr`: the pairs that pass at that level,
# as an adjacency matrix, a sparse logical matrix, or a list (and an igraph
# graph of it) of the edges with the de-sparsified partial correlation, its
# statistic z and p-value.  The tests' z is that of the precision entry,
# whose sign is the opposite of the partial correlation's: the list gives
# it the partial correlation's sign.
fdr_edges <- function(object, fdr, method = c("bh", "liu"), type = "adjacency") {
  fdr <- as_fdr_level(fdr)
  method <- as_choice(method, c("bh", "liu"), "fdr_method")
  parts <- fit_parts(object)
  pairs <- fdr_pairs(parts, fdr, method)[[1]]
  p <- parts$p
  labels <- variable_names(object)
  if (type == "adjacency") {
    A <- matrix(FALSE, p, p)
    if (!is.null(parts$names)) dimnames(A) <- list(parts$names, parts$names)
    A[cbind(pairs$i, pairs$j)] <- TRUE
    A[cbind(pairs$j, pairs$i)] <- TRUE
    return(A)
  }
  if (type == "sparse")
    return(Matrix::sparseMatrix(i = pairs$i, j = pairs$j, x = rep(TRUE, length(pairs$i)),
                                dims = c(p, p), dimnames = list(parts$names, parts$names),
                                symmetric = TRUE))
  rho <- -pairs$T / sqrt(parts$diag[pairs$i] * parts$diag[pairs$j])
  order_ <- order(pairs$i, pairs$j)
  listed <- edge_table(cbind(pairs$i, pairs$j)[order_, , drop = FALSE], labels, list(
    partial_correlation = rho[order_], z = -pairs$z[order_], p_value = pairs$p_value[order_]))
  if (type == "list") listed else edge_graph(listed, labels)
}

# The number of edges at each false-discovery level, for summary().
fdr_edge_counts <- function(object, levels = c(0.05, 0.1)) {
  sets <- fdr_pairs(fit_parts(object), levels, "bh")
  stats::setNames(vapply(sets, function(s) length(s$i), 0), format(levels))
}

# ---- the precision matrix and partial correlations ---------------------------

# Dense p x p matrices up to this many variables, sparse ones beyond (the
# default of `sparse`).
dense_limit <- 2000L

precision.robust_graph <- function(object, type = c("refit", "desparsified"),
                                   rule = c("and", "or"), level = NULL, sparse = NULL, ...) {
  sparse <- as_sparse_choice(sparse, object)
  Omega <- sample_precision(object, type, rule, level, sparse)
  # back to the caller's scale: the sample was centred and divided by `scale`
  on_data_scale(Omega, object$scale)
}

partial_correlations.robust_graph <- function(object, type = c("refit", "desparsified"),
                                              rule = c("and", "or"), level = NULL,
                                              sparse = NULL, ...) {
  sparse <- as_sparse_choice(sparse, object)
  # scale-free: from the precision of the standardised sample, which no
  # scale of the data can push out of double precision
  partial_from_precision(sample_precision(object, type, rule, level, sparse))
}

as_sparse_choice <- function(sparse, object) {
  check_fit(object, "object")
  if (is.null(sparse)) return(object$dim[["p"]] > dense_limit)
  if (!is.logical(sparse) || length(sparse) != 1L || is.na(sparse))
    stop_arg("'sparse' must be NULL, TRUE or FALSE")
  sparse
}

# The precision matrix of the sample the fit stored (standardised columns),
# refitted on a level's support or de-sparsified: dense p x p, or sparse
# (a symmetric dsCMatrix) with the entries of the diagonal and of the
# support's pairs only.
sample_precision <- function(object, type, rule, level, sparse) {
  type <- as_choice(type, c("refit", "desparsified"), "type")
  rule <- as_choice(rule, c("and", "or"), "rule")
  info <- object$inference
  p <- ncol(info$Y)
  if (type == "desparsified" && !sparse) {
    Omega <- fit_inference(object)$T
    dimnames(Omega) <- list(colnames(info$Y), colnames(info$Y))
    return(Omega)
  }
  B <- coef(object, level = level)
  if (length(dim(B)) != 2L)
    stop_arg("'level' must be NULL or the number of a single level of the path")
  pairs <- edge_pairs(B, rule)$pairs
  entries <- if (type == "desparsified") desparsified_entries(fit_parts(object), pairs) else {
    check_support_rank(info$Y, pair_neighbours(pairs, p))
    precision_by_blocks(info$Y, info$m, pairs)
  }
  Omega <- Matrix::sparseMatrix(i = entries$i, j = entries$j, x = entries$x, dims = c(p, p),
                                symmetric = TRUE,
                                dimnames = list(colnames(info$Y), colnames(info$Y)))
  if (sparse) Omega else as.matrix(Omega)
}

# The neighbours of each variable in a graph of pairs, as a function of j.
pair_neighbours <- function(pairs, p) {
  ends <- c(pairs[, 1], pairs[, 2])
  others <- c(pairs[, 2], pairs[, 1])
  lists <- split(others, factor(ends, levels = seq_len(p)))
  function(j) lists[[j]]
}

# The de-sparsified T on the diagonal and at the pairs (lo < hi) of a graph:
# T_jk = Theta_jk + Theta_kj + (v_j'v_k - u_j'u_k) / m.  Triplets (upper).
desparsified_entries <- function(parts, pairs) {
  i <- as.integer(pairs[, 1])
  j <- as.integer(pairs[, 2])
  m <- parts$m
  x <- numeric(length(i))
  for (chunk in split(seq_along(i), ceiling(seq_along(i) / 4096))) {
    a <- i[chunk]
    b <- j[chunk]
    x[chunk] <- (colSums(parts$V[, a, drop = FALSE] * parts$V[, b, drop = FALSE]) -
                   colSums(parts$U[, a, drop = FALSE] * parts$U[, b, drop = FALSE])) / m
  }
  th <- parts$theta
  at <- match((i - 1) * parts$p + j, (th$i - 1) * parts$p + th$j)
  x[!is.na(at)] <- x[!is.na(at)] + th$x[at[!is.na(at)]]
  p <- parts$p
  list(i = c(seq_len(p), i), j = c(seq_len(p), j), x = c(parts$diag, x))
}

# The refitted precision matrix on the graph of `pairs` (lo < hi), from the
# sample Y of m rows, as triplets (upper triangle and diagonal).  The
# maximum-likelihood estimate on a graph splits at its cut vertices: where
# a vertex v alone separates the graph, Omega is the sum of the estimates of
# both sides on their own covariances, less 1 / S_vv at (v, v) (a single
# vertex is a complete separator).  So Omega is the sum over the graph's
# biconnected blocks of their own estimates, less (b_v - 1) / S_vv for a
# vertex in b_v blocks (1 / S_vv for an isolated one): a bridge's estimate
# is its inverted 2 x 2 covariance, a larger block's comes from
# precision_on_support() on its own variables.  No p x p matrix is formed;
# the work is that of the largest block.
precision_by_blocks <- function(Y, m, pairs) {
  p <- ncol(Y)
  S_diag <- colSums(Y^2) / m
  blocks <- biconnected_blocks(pairs, p)
  size <- lengths(blocks)
  bridges <- unlist(blocks[size == 1L], use.names = FALSE)
  a <- as.integer(pairs[bridges, 1])
  b <- as.integer(pairs[bridges, 2])
  S_ab <- cross_entries(Y, a, b) / m
  det <- S_diag[a] * S_diag[b] - S_ab^2
  entries <- list(list(i = c(a, b, a), j = c(a, b, b),
                       x = c(S_diag[b] / det, S_diag[a] / det, -S_ab / det)))
  in_blocks <- tabulate(c(a, b), p)
  for (block in blocks[size > 1L]) {
    edges <- pairs[block, , drop = FALSE]
    vars <- sort(unique(c(edges)))
    if (length(vars) > max_block)
      stop(sprintf(paste("the graph has a biconnected part of %d variables, more than %d: its",
                         "refitted precision matrix needs dense working matrices of that size;",
                         "use type = \"desparsified\" or a sparser graph (rule = \"and\", a",
                         "larger penalty level)"), length(vars), max_block), call. = FALSE)
    local <- matrix(FALSE, length(vars), length(vars))
    at <- cbind(match(edges[, 1], vars), match(edges[, 2], vars))
    local[at] <- local[at[, 2:1, drop = FALSE]] <- TRUE
    Omega <- precision_on_support(crossprod(Y[, vars, drop = FALSE]) / m, local)
    keep <- rbind(cbind(seq_along(vars), seq_along(vars)), at)
    entries[[length(entries) + 1L]] <- list(i = vars[keep[, 1]], j = vars[keep[, 2]],
                                            x = Omega[keep])
    in_blocks[vars] <- in_blocks[vars] + 1L
  }
  entries[[length(entries) + 1L]] <- list(i = seq_len(p), j = seq_len(p),
                                          x = -(in_blocks - 1) / S_diag)
  fields <- c("i", "j", "x")
  stats::setNames(lapply(fields, function(f) unlist(lapply(entries, `[[`, f))), fields)
}

max_block <- 10000L  # variables of the largest block refitted densely

# sum_r Y[r, a] Y[r, b] for the pairs (a, b), in chunks of columns.
cross_entries <- function(Y, a, b) {
  x <- numeric(length(a))
  for (chunk in split(seq_along(a), ceiling(seq_along(a) / 4096)))
    x[chunk] <- colSums(Y[, a[chunk], drop = FALSE] * Y[, b[chunk], drop = FALSE])
  x
}

# The biconnected blocks of the graph of `pairs` on p vertices, by Hopcroft
# and Tarjan's depth-first search (iterative): a list of the rows of `pairs`
# in each block.  A bridge is a block of one edge.
biconnected_blocks <- function(pairs, p) {
  E <- nrow(pairs)
  if (!E) return(list())
  from <- c(pairs[, 1], pairs[, 2])
  o <- order(from)
  to <- c(pairs[, 2], pairs[, 1])[o]
  edge <- c(seq_len(E), seq_len(E))[o]
  start <- c(0L, cumsum(tabulate(from, p)))  # v's neighbours: start[v] + 1 .. start[v + 1]
  nxt <- start[seq_len(p)]
  disc <- low <- up_edge <- integer(p)
  path <- integer(p)
  stack <- pushed <- integer(E)
  depth <- top <- time <- 0L
  blocks <- list()
  for (root in seq_len(p)) {
    if (disc[root] || start[root + 1L] == start[root]) next
    time <- time + 1L
    disc[root] <- low[root] <- time
    depth <- 1L
    path[1L] <- root
    while (depth > 0L) {
      v <- path[depth]
      if (nxt[v] < start[v + 1L]) {
        nxt[v] <- k <- nxt[v] + 1L
        w <- to[k]
        e <- edge[k]
        if (e == up_edge[v]) next
        if (!disc[w]) {
          top <- top + 1L
          stack[top] <- e
          pushed[e] <- top
          time <- time + 1L
          disc[w] <- low[w] <- time
          up_edge[w] <- e
          depth <- depth + 1L
          path[depth] <- w
        } else if (disc[w] < disc[v]) {  # an edge back to an ancestor
          top <- top + 1L
          stack[top] <- e
          pushed[e] <- top
          if (disc[w] < low[v]) low[v] <- disc[w]
        }
      } else {
        depth <- depth - 1L
        if (depth > 0L) {
          u <- path[depth]
          if (low[v] < low[u]) low[u] <- low[v]
          if (low[v] >= disc[u]) {  # u separates v's subtree: its block ends here
            from_here <- pushed[up_edge[v]]
            blocks[[length(blocks) + 1L]] <- stack[from_here:top]
            top <- from_here - 1L
          }
        }
      }
    }
  }
  blocks
}

# Omega_jk / (scale_j scale_k), divided one scale at a time (their product
# may overflow where the quotient does not), for a dense or a sparse
# symmetric Omega.  The precision of data of extreme scale can lie beyond
# double precision: an error names the columns whose entries would come out
# infinite, or zero where they are not.
on_data_scale <- function(Omega, scale) {
  if (methods::is(Omega, "sparseMatrix")) {
    e <- stored_entries(Omega)
    scaled <- e$x / scale[e$i] / scale[e$j]
    lost <- !is.finite(scaled) | (scaled == 0 & e$x != 0)
    if (any(lost)) stop_beyond_precision(sort(unique(c(e$i[lost], e$j[lost]))), scale)
    Omega@x <- scaled
    return(Omega)
  }
  scaled <- Omega / scale / rep(scale, each = nrow(Omega))
  lost <- !is.finite(scaled) | (scaled == 0 & Omega != 0)
  if (any(lost)) stop_beyond_precision(which(rowSums(lost) > 0), scale)
  scaled
}

stop_beyond_precision <- function(cols, scale) {
  stop_arg(sprintf(paste("the precision matrix on the scale of 'X' lies beyond double",
                         "precision in column%s %s (scale %s): use partial_correlations(),",
                         "which are scale-free, or rescale those columns"),
                   if (length(cols) > 1L) "s" else "", column_list(cols),
                   paste(format(scale[cols], digits = 3), collapse = ", ")))
}

# The stored entries of a compressed-column matrix, in the order of its x.
stored_entries <- function(M) {
  list(i = M@i + 1L, j = rep.int(seq_len(ncol(M)), diff(M@p)), x = M@x)
}

# -Omega_jk / sqrt(Omega_jj Omega_kk), 1 on the diagonal, dense or sparse.
partial_from_precision <- function(Omega) {
  d <- sqrt(Matrix::diag(Omega))
  if (methods::is(Omega, "sparseMatrix")) {
    e <- stored_entries(Omega)
    Omega@x <- ifelse(e$i == e$j, 1, -e$x / (d[e$i] * d[e$j]))
    return(Omega)
  }
  rho <- -Omega / outer(d, d)
  diag(rho) <- 1
  rho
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
