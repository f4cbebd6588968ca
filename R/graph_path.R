# The path of robust_graph(): its levels fitted on the design of the outlier
# loop, scored by the selection criteria, and extended until the selected
# level is interior.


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
  # the design's X'X, formed at the first level fitted and used by the others
  path_products <- new.env(parent = emptyenv())
  fit_level <- function(level) {
    if (progress && length(levels) > 1L)
      message(sprintf("level %d of %d: lambda = %.4g", length(fits) + 1L,
                      max(length(levels), length(fits) + 1L), level))
    f <- if (isTRUE(all.equal(level, lambda0, tolerance = 1e-14))) detected$fit else
      fit_design(detected$design, level, s, residuals = FALSE, products = path_products)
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
  ls <- stats::.lm.fit(Z[, S, drop = FALSE], Z[, j], tol = sqrt(.Machine$double.eps))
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
