# The path of robust_graph(): its levels fitted on the design of the outlier
# loop, scored by the selection criteria, and extended until the selected
# level is interior.


# Every level of the path on the design of the outlier loop, each scored by
# least-squares refits on its supports (refit_rss).  The default path
# (`extend`) is fitted from its largest level down and ends at the first
# level whose supports are too large to be scored, or once its criterion has
# risen at rises_to_stop() levels in a row (the levels below would be denser
# still, and at n << p much slower to fit); it then grows by steps of
# 2^(1/8) in the direction of the selected level while that level is the
# first or the last of the path, by at most max_extension() levels each way.
fit_graph_path <- function(X, detected, levels, lambda0, s, progress, extend,
                           gamma, criterion) {
  kept <- !detected$flagged
  m <- sum(kept)
  # the rows kept on their own scaling: with refit = "trim" the design's
  # responses already are (graph_design), else computed here
  Z_kept <- if (s$refit == "trim") detected$design$Y else
    scale_columns(X, column_scaling(X, kept, s$standardize))[kept, , drop = FALSE]
  # the design's X'X, formed at the first level fitted and used by the
  # others, freed when the path is done
  path_products <- new.env(parent = emptyenv())
  on.exit(release_products(path_products), add = TRUE)
  # a level's fit with what the criteria read of it; `neighbour`, the fit of
  # the next level on the path, lends the refits of the supports it shares
  fit_level <- function(level, neighbour) {
    if (progress && length(levels) > 1L)
      message(sprintf("level %d of %d: lambda = %.4g", length(fits) + 1L,
                      max(length(levels), length(fits) + 1L), level))
    # the test of all.equal(level, lambda0, tolerance = 1e-14)
    f <- if (abs(level - lambda0) <= 1e-14 * level) detected$fit else
      fit_design(detected$design, level, s, residuals = FALSE, products = path_products)
    f$rss <- refit_rss(Z_kept, f$B, s$threads, previous = neighbour)
    counts <- graph_counts(f$B)
    f$degree <- counts$degree
    f$edges <- edge_counts(f$B, counts)
    f
  }
  edges_theory <- count_edges(detected$fit$B, "or")
  rule <- criterion_rule(criterion, gamma, edges_theory, ncol(X))
  fits <- list()
  for (level in levels) {
    f <- fit_level(level, if (length(fits)) fits[[length(fits)]])
    # a level's criterion depends on that level alone
    f$ebic <- path_ebic(path_scores(list(f), m, edges_theory), gamma, criterion)
    fits[[length(fits) + 1L]] <- f
    if (extend && (!level_scorable(f, m, rule) || criterion_risen(fits))) break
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
        fits <- c(list(fit_level(levels[[1]], fits[[1]])), fits)
        added[["up"]] <- added[["up"]] + 1L
      } else if (choice$selected == L && is.finite(choice$ebic[[L]]) &&
                 added[["down"]] < max_extension()) {
        levels <- c(levels, levels[[L]] / step)
        fits <- c(fits, list(fit_level(levels[[L + 1L]], fits[[L]])))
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
  !anyNA(f$rss) && all(f$degree <= support_bound(m, rule))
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

# Whether the criterion of a path fitted downwards has risen at each of its
# last rises_to_stop() levels (from the criterion each fit holds).
criterion_risen <- function(fits) {
  K <- rises_to_stop()
  L <- length(fits)
  if (L <= K) return(FALSE)
  ebic <- vapply(fits[(L - K):L], `[[`, 0, "ebic")
  all(is.finite(ebic)) && all(diff(ebic) > 0)
}

# The rises after which the default path stops going down.  Below them the
# supports only grow, and the levels cost the most: at p = 20,000 and
# n = 300 the last three levels of the default grid took nine tenths of the
# time.  Measured (bench/path-stop.R, twice on 245 data sets: simulated
# null, chain, random and hub graphs with clean, shifted, t and volatility
# rows, p = 30 to 4000, and three real ones; four criteria, two gammas, 3920
# paths): the minimum lay below the stop in 114 paths after one rise, 7
# after two, 1 after three (criterion "columns", on the second data), none
# after four.
rises_to_stop <- function() 4L

# At most this many levels are added at each end of the default path: a
# factor of 4 beyond its ends (5.7 and 0.125 times the theory-driven level).
max_extension <- function() 16L

# Residual sums of squares of the least-squares refits of the regressions
# on the supports of B, over the rows of Z; NA for a support of m - 1 or
# more coefficients (no residual degrees of freedom left) or a singular one.
# Each refit works on its own support only (m d_j^2 flops), in native code,
# the columns shared among `threads` threads.  `previous` (a fit of the same
# path, with its B and rss) lends its sums to the columns whose support it
# shares: along a path most supports do not change from one level to the
# next.  A refit whose Gram matrix has lost digits (a pivot of its Cholesky
# factor below 1e-4 of its column's norm: a nearly collinear support, or a
# response fitted nearly exactly) is decided by the pivoted QR.
refit_rss <- function(Z, B, threads = 1L, previous = NULL) {
  prev <- if (is.null(previous)) list(NULL, NULL, NULL, NULL) else
    list(previous$B@p, previous$B@i, previous$B@x, previous$rss)
  refit <- .Call("prexa_refit_rss", Z, B@p, B@i, B@x, prev[[1]], prev[[2]], prev[[3]],
                 prev[[4]], as.integer(threads), PACKAGE = "prexa")
  rss <- refit$rss
  for (j in which(refit$doubtful)) rss[[j]] <- refit_qr(Z, column_support(B, j), j)
  rss
}

# The support of regression j in B: its rows off the diagonal with nonzeros.
column_support <- function(B, j) {
  entries <- seq_len(B@p[[j + 1L]] - B@p[[j]]) + B@p[[j]]
  rows <- B@i[entries] + 1L
  rows[rows != j & B@x[entries] != 0]
}

# The residual norms ||Y B_j - Theta_y,j||_2 of the regressions on a design,
# from the nonzeros of B in native code (n nnz(B) products, no dense n x p
# residual matrix), with the bits of the dense product's column sums.
sparse_residual_norms <- function(d, B, threads = 1L) {
  .Call("prexa_residual_norms", d$Y, B@p, B@i, B@x, d$Theta_y, as.integer(threads),
        PACKAGE = "prexa")
}

# The pivoted QR's residual sum of squares, NA when its rank falls short.
refit_qr <- function(Z, S, j) {
  ls <- stats::.lm.fit(Z[, S, drop = FALSE], Z[, j], tol = sqrt(.Machine$double.eps))
  if (ls$rank == length(S)) sum(ls$residuals^2) else NA_real_
}

# What the criteria need of a path: the refits' residual sums of squares and
# the support sizes of every regression (p x L), the OR edges of each level
# and the number m of rows fitted (from what fit_level() stores in each fit).
path_scores <- function(fits, m, edges_theory) {
  p <- length(fits[[1]]$rss)
  degree <- vapply(fits, function(f) as.numeric(f$degree), numeric(p))
  list(m = m, edges_theory = edges_theory,
       rss = vapply(fits, `[[`, numeric(p), "rss"),
       degree = matrix(degree, ncol = length(fits)),
       edges_or = vapply(fits, function(f) f$edges[["or"]], 0))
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
