# The path of robust_graph(): its levels fitted on the design of the outlier
# loop, scored by the selection criteria, and extended until the selected
# level is interior.


# Every level of the path on the design of the outlier loop, each scored by
# least-squares refits on its supports (refit_rss).  The default path
# (`extend`) is fitted from its largest level down and ends at the first
# level whose supports are too large to be scored, or once the levels below
# cannot be selected (path_done(); they would be denser still, and at n << p
# much slower to fit); it then grows by steps of 2^(1/8) beyond its first
# level while the criterion may be met above it, and beyond its last while
# the last is selected, by at most max_extension() levels each way.
fit_graph_path <- function(X, detected, levels, lambda0, s, progress, extend,
                           gamma, criterion, noise_share) {
  kept <- !detected$flagged
  m <- sum(kept)
  # the rows kept on their own scaling: with refit = "trim" the design's
  # responses already are (graph_design), else computed here
  Z_kept <- if (s$refit == "trim") detected$design$Y else
    scale_columns(X, column_scaling(X, kept, s$standardize))[kept, , drop = FALSE]
  if (!is.null(s$run)) graph_cluster_keep(s$run, "Z", Z_kept)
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
    f$lambda <- level
    f$rss <- refit_rss(Z_kept, f$B, s$threads, previous = neighbour, run = s$run)
    counts <- graph_counts(f$B)
    f$degree <- counts$degree
    f$edges <- edge_counts(f$B, counts)
    f
  }
  edges_theory <- count_edges(detected$fit$B, "or")
  rule <- criterion_rule(criterion, gamma, edges_theory, ncol(X))
  spread <- column_spread(Z_kept)
  fits <- list()
  for (level in levels) {
    f <- fit_level(level, if (length(fits)) fits[[length(fits)]])
    # a level's criterion depends on that level alone
    f$score <- path_criterion(path_scores(list(f), m, edges_theory, spread, lambda0), gamma,
                              criterion, noise_share)
    fits[[length(fits) + 1L]] <- f
    if (extend && (!level_scorable(f, m, rule) ||
                   path_done(fits, path_scores(fits, m, edges_theory, spread, lambda0), gamma, criterion,
                             noise_share))) break
  }
  levels <- levels[seq_along(fits)]
  scores <- path_scores(fits, m, edges_theory, spread, lambda0)
  choice <- select_level(scores, gamma, criterion, noise_share)
  if (extend && length(levels) > 1L) {
    step <- 2^(1 / 8)
    added <- c(up = 0L, down = 0L)
    repeat {
      L <- length(levels)
      if (choice$position == "first" && added[["up"]] < max_extension()) {
        levels <- c(levels[[1]] * step, levels)
        fits <- c(list(fit_level(levels[[1]], fits[[1]])), fits)
        added[["up"]] <- added[["up"]] + 1L
      } else if (choice$position == "last" && added[["down"]] < max_extension()) {
        levels <- c(levels, levels[[L]] / step)
        fits <- c(fits, list(fit_level(levels[[L + 1L]], fits[[L]])))
        added[["down"]] <- added[["down"]] + 1L
      } else break
      scores <- path_scores(fits, m, edges_theory, spread, lambda0)
      choice <- select_level(scores, gamma, criterion, noise_share)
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

graph_criteria <- function() c("noise", "graph", "graph_sum", "graph_half", "columns")

# The rule a criterion stands for on a path.  "graph" looks first at the
# graph of the theory-driven level lambda0: lambda0 lets a noise variable
# into a regression with probability about 0.05, so a graph there of at most
# 0.05 p edges carries no evidence of dependence.  Such a path is scored by
# the half pseudo-likelihood with gamma at least 1, which keeps noise out
# even at n << p; any other by the summed pseudo-likelihood, whose
# acceptance of weak edges gives the best recovery where there is a graph
# (each rule alone fails on one of the two: docs/design.md).
criterion_rule <- function(criterion, gamma, edges_theory, p) {
  if (criterion == "noise") return(list(form = "noise", gamma = gamma, null_like = NA))
  if (criterion != "graph") return(list(form = criterion, gamma = gamma, null_like = NA))
  null_like <- edges_theory <= 0.05 * p
  if (null_like) list(form = "graph_half", gamma = max(1, gamma), null_like = TRUE) else
    list(form = "graph_sum", gamma = gamma, null_like = FALSE)
}

# Whether a path fitted downwards can stop: for "noise", once the walk down
# the path (noise_walk()) has stopped above its last level (no level below
# can be selected); for the extended BICs, once the criterion has risen at
# each of its last rises_to_stop() levels (from the score each fit holds).
path_done <- function(fits, scores, gamma, criterion, noise_share) {
  L <- length(fits)
  if (criterion == "noise")
    return(L > 1L && select_level(scores, gamma, criterion, noise_share)$last < L)
  K <- rises_to_stop()
  if (L <= K) return(FALSE)
  score <- vapply(fits[(L - K):L], `[[`, 0, "score")
  all(is.finite(score)) && all(diff(score) > 0)
}

# The rises after which the default path stops going down: the levels below
# have the largest supports and cost the most, and the fewest rises after
# which no path of bench/path-stop.R had its minimum below (docs/design.md).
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
# response fitted nearly exactly) is decided by the pivoted QR.  With `run`,
# a cluster session holding Z, the columns go to its workers in blocks.
refit_rss <- function(Z, B, threads = 1L, previous = NULL, run = NULL) {
  if (!is.null(run)) return(refit_on_cluster(run, B, threads, previous))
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
# the support sizes of every regression (p x L), the OR edges and the
# penalty of each level, the number m of rows fitted and the spread of the
# fitted columns (from what fit_level() stores in each fit).
path_scores <- function(fits, m, edges_theory, spread, lambda0) {
  p <- length(fits[[1]]$rss)
  degree <- vapply(fits, function(f) as.numeric(f$degree), numeric(p))
  list(m = m, edges_theory = edges_theory, spread = spread, lambda0 = lambda0,
       lambda = vapply(fits, `[[`, 0, "lambda"),
       rss = vapply(fits, `[[`, numeric(p), "rss"),
       degree = matrix(degree, ncol = length(fits)),
       edges_or = vapply(fits, function(f) f$edges[["or"]], 0))
}

# The root mean square of every column of the fitted rows: 1 for
# standardised columns.  A regressor of spread s enters a regression at
# level lambda when its correlation with the residual exceeds lambda / (s
# sqrt(m)).
column_spread <- function(Z) sqrt(colSums(Z^2) / nrow(Z))

# The expected number of noise entries among the nonzero coefficients of
# the regressions at every level of the path, with the number of entries and
# the share of noise.  At level lambda a variable unrelated to the response
# of a regression enters it when its score, sqrt(m) times its correlation
# with the residual, exceeds lambda in absolute value: with the chance
# entry_chance() for standardised columns (once every cell is within a few
# standard deviations of its column's median, so that the correlation's
# Gaussian distribution holds).
# The regressions at a level hold sum_j d_j coefficients; the variables left
# out of them, sum_j (p - 1 - d_j), bound the number of unrelated ones, so
# that
#   noise = sum_j (p - 1 - d_j) * mean_k entry_chance(lambda / s_k, m)
# bounds the expected number of noise entries (s_k the spread of column k,
# 1 when standardised), and noise / sum_j d_j their share (0 for a level
# with no entries, at most 1).
noise_estimates <- function(scores) {
  p <- nrow(scores$degree)
  entries <- colSums(scores$degree)
  spread <- pmax(scores$spread, .Machine$double.xmin)
  rate <- vapply(scores$lambda, function(l) mean(entry_chance(l / spread, scores$m)), 0)
  left_out <- pmax(0, p - 1 - scores$degree)
  noise <- pmin(entries, colSums(matrix(left_out, nrow = p)) * rate)
  list(entries = entries, noise = noise,
       share = ifelse(entries > 0, noise / pmax(entries, 1), 0))
}

# The chance that a variable unrelated to a regression's response enters it
# at level lambda on m rows: that its correlation with the residual exceeds
# lambda / sqrt(m) in absolute value.  The correlation of two unrelated
# Gaussian vectors over m rows is that of Student's t with m - 2 degrees of
# freedom, t = r sqrt(m - 2) / sqrt(1 - r^2); near the largest levels the
# normal tail of sqrt(m) r, 2 (1 - Phi(lambda)), overstates it several times
# at m = 50 to 100.
entry_chance <- function(lambda, m) {
  r2 <- pmin(lambda^2 / m, 1)
  t <- sqrt(max(m - 2, 1) * r2 / pmax(1 - r2, .Machine$double.xmin))
  2 * stats::pt(-t, df = max(m - 2, 1))
}

# The walk of the "noise" criterion down the path from its largest level: it
# passes every level until the first whose share of noise exceeds
# `noise_share`, whose new entries (those it holds beyond the level above)
# are estimated to be more than local_noise_limit() noise, or whose new
# entries the noise alone would bring with a chance above
# count_test_level() (noise_count_chance()).  The share bounds the false
# discoveries of the graph; the local limit stops the path once the levels
# below add mostly noise; the count test stops it where the counts are too
# small for either (a few new entries, a graph of one edge), which is where
# single noise edges slip past a ratio.
# Returns `last`, the last level passed, the reason the walk stopped, and
# the level selected: of last and the levels right above it that have its
# support sizes, the one nearest `lambda0` (where the data cannot tell
# those levels apart, the theory-driven level keeps its coefficients), or
# last itself when lambda0 is not given.  `position`: "first" when the
# largest level's share exceeds noise_share (the share may be met above the
# path), "last" when the walk passes the last level, "interior" otherwise.
noise_walk <- function(estimates, noise_share, scores, lambda0 = scores$lambda0) {
  share <- estimates$share
  L <- length(share)
  if (share[[1]] > noise_share)
    return(list(selected = 1L, last = 1L, position = "first", stop = "first share"))
  last <- 1L
  stop <- "end of path"
  for (l in seq_len(L)[-1]) {
    gained <- estimates$entries[[l]] - estimates$entries[[l - 1L]]
    added <- max(0, estimates$noise[[l]] - estimates$noise[[l - 1L]])
    below_theory <- !is.null(lambda0) && scores$lambda[[l]] < lambda0 * (1 - 1e-12)
    if (share[[l]] > noise_share) stop <- "share" else
      if (gained > 0 && added > local_noise_limit() * gained) stop <- "local noise" else
        if (gained > 0 && noise_count_chance(gained, added, below_theory) > count_test_level())
          stop <- "count"
    if (stop != "end of path") break
    last <- l
  }
  list(selected = nearest_in_run(scores, last, lambda0), last = last,
       position = if (last == L) "last" else "interior", stop = stop)
}

# The chance that noise alone brings `gained` new entries where `added` are
# expected: a Poisson count of mean `added`.  Below the theory-driven level
# (`paired`) the noise is also counted by pairs: an unrelated pair of
# variables whose correlation is large enough enters both regressions at
# once, so ceiling(gained / 2) new pairs against a Poisson count of mean
# added / 2, and the larger chance holds.
noise_count_chance <- function(gained, added, paired) {
  chance <- stats::ppois(gained - 1, added, lower.tail = FALSE)
  if (paired) chance <- max(chance, stats::ppois(ceiling(gained / 2) - 1, added / 2,
                                                 lower.tail = FALSE))
  chance
}

# The level nearest lambda0 among `at` and the levels right above it whose
# regressions have the same numbers of coefficients as at's.
nearest_in_run <- function(scores, at, lambda0) {
  if (is.null(lambda0)) return(at)
  first <- at
  while (first > 1L && identical(scores$degree[, first - 1L], scores$degree[, at]))
    first <- first - 1L
  run <- first:at
  run[[which.min(abs(log(scores$lambda[run] / lambda0)))]]
}

# The share of noise among a level's new entries beyond which the "noise"
# criterion stops going down the path.
local_noise_limit <- function() 0.45

# The chance above which a level's new entries count as what noise alone
# would bring.
count_test_level <- function() 0.05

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
  if (rule$form == "noise") stop("path_ebic: the noise criterion is no extended BIC", call. = FALSE)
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

# The value of a criterion at every level: the share of noise
# (noise_estimates()) for "noise", the extended BIC for the others.
path_criterion <- function(scores, gamma, criterion, noise_share) {
  if (criterion == "noise") noise_estimates(scores)$share else
    path_ebic(scores, gamma, criterion)
}

# The level a criterion selects and where it lies on the path.  "noise": the
# level of noise_walk().  The extended BICs: the level of least criterion
# (among equal values, which belong to equal graphs, the smallest penalty
# level), "interior", "first", "last", or "last scored" when the next
# level's supports are too large to be scored.
select_level <- function(scores, gamma, criterion, noise_share) {
  L <- ncol(scores$rss)
  if (L == 1L) return(list(score = NA_real_, selected = 1L, position = "single", null_like = NA))
  if (criterion == "noise") {
    estimates <- noise_estimates(scores)
    walk <- noise_walk(estimates, noise_share, scores)
    return(list(score = estimates$share, selected = walk$selected, position = walk$position,
                null_like = NA, last = walk$last, stop = walk$stop))
  }
  score <- path_ebic(scores, gamma, criterion)
  if (!any(is.finite(score)))
    return(list(score = score, selected = L, position = "none scored", null_like = NA))
  selected <- max(which(score == min(score)))
  list(score = score, selected = selected, position = level_position(score, selected),
       null_like = criterion_rule(criterion, gamma, scores$edges_theory, nrow(scores$rss))$null_like)
}

level_position <- function(ebic, selected) {
  L <- length(ebic)
  if (L == 1L) "single" else if (selected == 1L) "first" else if (selected == L) "last" else
    if (!is.finite(ebic[[selected + 1L]])) "last scored" else "interior"
}
