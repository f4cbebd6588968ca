# The selection of a level from the path, its re-selection without a refit,
# the path's extension at its ends, and the outlier rule on heavy tails and
# on a majority of outlying rows.

chain_rows <- function(n, p, seed, rho = 0.45) {
  set.seed(seed)
  Omega <- diag(p)
  Omega[cbind(1:(p - 1), 2:p)] <- Omega[cbind(2:p, 1:(p - 1))] <- rho
  X <- matrix(rnorm(n * p), n, p) %*% chol(solve(Omega))
  list(X = X, truth = Omega != 0 & row(Omega) != col(Omega))
}

# Columns 1 and 2 of p related by partial correlation 0.4, the others
# independent.
one_edge_rows <- function(n, p, seed) {
  set.seed(seed)
  Omega <- diag(p)
  Omega[1, 2] <- Omega[2, 1] <- 0.4
  matrix(rnorm(n * p), n, p) %*% chol(solve(Omega))
}

count_or <- function(fit) sum(graph_edges(fit, "or")) / 2

# The rows kept, centred and scaled to norm sqrt(m) as the regressions see them.
scale_kept <- function(X, fit) {
  kept <- setdiff(seq_len(nrow(X)), fit$flagged)
  Z <- scale(X[kept, ]) * sqrt(length(kept) / (length(kept) - 1))
  attributes(Z) <- list(dim = dim(Z))
  Z
}

# The extended BIC of every level, recomputed from the data with lm.fit on
# each regression's support: an independent account of the criteria.
# "graph" is the half pseudo-likelihood with gamma at least 1 when the graph
# at the theory-driven level has at most 0.05 p edges, else the summed one.
ebic_by_lm <- function(X, fit, criterion, gamma) {
  kept <- setdiff(seq_len(nrow(X)), fit$flagged)
  m <- length(kept)
  p <- ncol(X)
  if (criterion == "graph") {
    at_theory <- robust_graph(X, lambda_factor = 1, progress = FALSE)
    null_like <- count_or(at_theory) <= 0.05 * p
    criterion <- if (null_like) "graph_half" else "graph_sum"
    if (null_like) gamma <- max(1, gamma)
  }
  Z <- scale_kept(X, fit)
  vapply(seq_along(fit$lambda_path), function(l) {
    B <- as.matrix(coef(fit, level = l))
    support <- B != 0 & row(B) != col(B)
    d <- colSums(support)
    if (any(d > if (criterion == "graph_half") m / 2 else m - 2)) return(Inf)
    rss <- vapply(seq_len(p), function(j) {
      if (!d[j]) return(sum(Z[, j]^2))
      sum(lm.fit(Z[, support[, j], drop = FALSE], Z[, j])$residuals^2)
    }, 0)
    fit_term <- sum(m * log(rss / m))
    edges <- sum(support | t(support)) / 2
    switch(criterion,
           graph_half = fit_term / 2 + edges * (log(m) + 4 * gamma * log(p)),
           graph_sum = fit_term + edges * (log(m) + 4 * gamma * log(p)),
           columns = fit_term + sum(d * log(m) + 2 * gamma * lchoose(p - 1, d)))
  }, 0)
}

test_that("each criterion selects the minimum of its extended BIC, recomputed with lm.fit", {
  d <- chain_rows(150, 10, seed = 3)
  set.seed(3)
  noise <- matrix(rnorm(150 * 10), 150, 10)
  factors <- 2^seq(1, -1.5, length.out = 11)
  for (X in list(d$X, noise))
  for (criterion in c("graph", "graph_sum", "graph_half", "columns")) for (gamma in c(0, 0.5, 1)) {
    fit <- robust_graph(X, lambda_factor = factors, criterion = criterion, gamma = gamma,
                        winsorize = Inf, cells = FALSE, progress = FALSE)
    ebic <- ebic_by_lm(X, fit, criterion, gamma)
    expect_equal(fit$path$criterion, ebic, tolerance = 1e-8, info = paste(criterion, gamma))
    expect_equal(fit$selected, max(which(abs(ebic - min(ebic)) < 1e-8)),
                 info = paste(criterion, gamma))
  }
})

test_that("on independent columns the defaults report almost no edges", {
  # the summed pseudo-likelihood counts each edge's gain twice: it selected
  # 0.71 times the theory-driven level and tens of spurious edges here
  for (seed in 1:2) {
    set.seed(seed)
    X <- matrix(rnorm(200 * 100), 200, 100)
    fit <- robust_graph(X, progress = FALSE)
    expect_lte(count_or(fit), 3, label = sprintf("edges on noise (seed %d)", seed))
    expect_equal(fit$position, "interior")
    # the graph criterion scores such a path by half the pseudo-likelihood
    expect_true(reselect(fit, criterion = "graph")$null_like)
  }
  # independent heavy-tailed columns, more of them than rows: with the cells
  # as they are the unrelated variables' scores are far from normal
  set.seed(7)
  X <- matrix(rt(100 * 300, df = 3), 100, 300)
  expect_lte(count_or(robust_graph(X, progress = FALSE)), 1)
  expect_gt(count_or(robust_graph(X, winsorize = Inf, cells = FALSE, progress = FALSE)), 5)
  # with ten rows, supports of up to m - 2 coefficients collapse the refits'
  # residuals: the graph criterion scores none beyond m / 2
  set.seed(5)
  X <- matrix(rnorm(10 * 60), 10, 60)
  fit <- robust_graph(X, progress = FALSE)
  expect_lte(count_or(fit), 3)
  expect_true(all(Matrix::colSums(fit$B != 0) - 1 <= 5))
})

test_that("reselect() gives the selection of a fit with another criterion, without refitting", {
  d <- chain_rows(150, 10, seed = 4)
  factors <- 2^seq(1.5, -1.5, length.out = 13)
  fit <- robust_graph(d$X, lambda_factor = factors, progress = FALSE)
  cases <- list(list(criterion = "columns", gamma = 0.5), list(criterion = "graph_sum", gamma = 0),
                list(criterion = "graph", gamma = 1), list(criterion = "graph", gamma = 0.5),
                list(criterion = "noise", gamma = 0.5))
  for (case in cases) {
    direct <- robust_graph(d$X, lambda_factor = factors, criterion = case$criterion,
                           gamma = case$gamma, progress = FALSE)
    again <- reselect(fit, criterion = case$criterion, gamma = case$gamma)
    for (field in c("selected", "lambda", "B", "t", "criterion", "gamma", "position"))
      expect_equal(again[[field]], direct[[field]], info = paste(field, case$criterion, case$gamma))
    for (field in c("lambda", "edges_and", "edges_or", "criterion"))
      expect_equal(again$path[[field]], direct$path[[field]], info = paste(field, case$criterion))
  }
  # a level chosen by hand: its coefficients and level, and print says so
  hand <- reselect(fit, level = 2)
  expect_equal(hand$B, methods::as(coef(fit, level = 2), "dgCMatrix"))
  expect_equal(hand$lambda, fit$lambda_path[[2]])
  expect_equal(hand$t, colSums((scale_kept(fitted_cells(d$X, fit), fit) %*% as.matrix(hand$B))^2)^0.5,
               tolerance = 1e-10)
  expect_match(paste(capture.output(print(hand)), collapse = "\n"), "chosen by hand")
  expect_error(reselect(fit, level = 14), "'level' must be NULL or one level number from 1 to 13")
  expect_error(reselect(fit, criterion = "aic"), "'criterion' must be one of")
  expect_error(reselect(fit, gamma = -1), "'gamma' must be at least 0")
  expect_error(reselect(unclass(fit)), "'fit' must be a robust_graph fit")
})

test_that("print and summary warn when the selected level is an end of the path", {
  d <- chain_rows(200, 10, seed = 6)
  # levels far above the theory-driven one: the smallest is the best of them
  high <- robust_graph(d$X, lambda_factor = c(4, 3.5, 3), progress = FALSE)
  expect_equal(high$selected, 3L)
  expect_equal(high$position, "last")
  out <- paste(capture.output(print(high)), collapse = "\n")
  expect_match(out, "warning: the selected level is the smallest of the path")
  expect_match(paste(capture.output(print(summary(high))), collapse = "\n"),
               "Warning: the selected level is the smallest of the path")
  # and far below it: the largest
  low <- robust_graph(d$X, lambda_factor = c(0.3, 0.25), progress = FALSE)
  expect_equal(low$position, "first")
  expect_match(paste(capture.output(print(low)), collapse = "\n"),
               "warning: the selected level is the largest of the path")
  inside <- robust_graph(d$X, progress = FALSE)
  expect_equal(inside$position, "interior")
  expect_false(any(grepl("warning", capture.output(print(inside)))))
})

test_that("the default path under an extended BIC stops going down once it has risen four times", {
  d <- chain_rows(200, 30, seed = 5)
  fit <- robust_graph(d$X, criterion = "graph", winsorize = Inf, cells = FALSE, progress = FALSE)
  L <- length(fit$lambda_path)
  grid <- fit$lambda_default * 2^(seq(4, -8) / 8)
  expect_lt(L, length(grid))
  expect_equal(fit$lambda_path, grid[seq_len(L)])
  # the whole grid given by hand (never stopped), scored by lm.fit refits:
  # the first level after four rises in a row ends the default path
  whole <- robust_graph(d$X, lambda = grid, criterion = "graph", winsorize = Inf, cells = FALSE, progress = FALSE)
  rises <- diff(ebic_by_lm(d$X, whole, "graph", 0.5)) > 0
  ends <- vapply(5:13, function(l) all(rises[(l - 4):(l - 1)]), NA)
  expect_equal(L, min(which(ends)) + 4L)
  expect_equal(fit$path$criterion, whole$path$criterion[seq_len(L)])
  expect_equal(fit$selected, whole$selected)
  expect_identical(fit$B, whole$B)
})

test_that("the default path grows at the end where its selected level lies", {
  # one common factor: every pair depends, and the criterion's minimum lies
  # above the default range's largest level
  set.seed(1)
  X <- outer(rnorm(500), rep(1.5, 20)) + matrix(rnorm(500 * 20), 500, 20)
  fit <- robust_graph(X, criterion = "graph", progress = FALSE)
  k <- round(8 * log2(fit$lambda_path / fit$lambda_default), 6)
  expect_equal(k, seq(k[[1]], by = -1, length.out = length(k)))
  expect_true(all(seq(4, -8) %in% k))
  expect_gt(max(k), 4)
  expect_equal(fit$position, "interior")
  expect_gt(fit$selected, 1L)
  expect_lt(fit$selected, length(k))
  # the same selection as the longer path given by hand, which is not extended
  by_hand <- robust_graph(X, lambda_factor = 2^(k / 8), criterion = "graph", progress = FALSE)
  expect_equal(by_hand$lambda_path, fit$lambda_path)
  expect_equal(by_hand$selected, fit$selected)
  expect_equal(by_hand$B, fit$B)
  short <- robust_graph(X, lambda_factor = 2^(seq(4, -8) / 8), criterion = "graph",
                        progress = FALSE)
  expect_equal(short$position, "first")
})

test_that("heavy-tailed rows do not make the outlier loop flag ever more rows", {
  # multivariate t(5): the Gaussian threshold alone flags about a third of
  # the rows and stops on the safety valve
  d <- chain_rows(300, 60, seed = 8)
  set.seed(8)
  X <- d$X / sqrt(rchisq(300, 5) / 5)
  fit <- robust_graph(X, lambda_factor = 1, progress = FALSE)
  expect_match(fit$stop, "^converged")
  expect_lte(length(fit$flagged), 0.1 * 300)
  expect_false(fit$majority)
  expect_gt(fit$threshold, fit$theta_lambda)
  # the threshold that was used flags exactly the rows beyond it
  expect_equal(which(fit$distance > fit$threshold), fit$flagged)
})

test_that("grossly shifted rows are all found, with the threshold of Gaussian rows", {
  d <- chain_rows(300, 30, seed = 9)
  set.seed(9)
  bad <- sort(sample(300, 15))
  X <- d$X
  X[bad, ] <- X[bad, ] + matrix(runif(15 * 30, 5, 10) * sample(c(-1, 1), 15 * 30, TRUE), 15)
  fit <- robust_graph(X, progress = FALSE)
  expect_true(all(bad %in% fit$flagged))
  expect_lte(length(setdiff(fit$flagged, bad)), 1L)
})

test_that("a majority of outlying rows ends with a warning that says so", {
  d <- chain_rows(200, 20, seed = 10)
  set.seed(10)
  for (share in c(0.6, 0.8)) {
    bad <- sort(sample(200, share * 200))
    X <- d$X
    X[bad, ] <- X[bad, ] + matrix(runif(length(bad) * 20, 5, 10) *
                                    sample(c(-1, 1), length(bad) * 20, TRUE), length(bad))
    expect_warning(fit <- robust_graph(X, progress = FALSE),
                   "more than half of the 200 rows look outlying")
    expect_true(fit$majority)
    expect_match(paste(capture.output(print(fit)), collapse = "\n"),
                 "more than half of the rows look outlying")
  }
  # a minority, or heavy tails, give no such warning
  X <- d$X
  X[1:40, ] <- X[1:40, ] + 8
  expect_no_warning(robust_graph(X, progress = FALSE))
  set.seed(11)
  expect_no_warning(robust_graph(d$X / sqrt(rchisq(200, 3) / 3), progress = FALSE))
})

test_that("a heavy-tailed bulk is fitted on rows put on a common scale", {
  d <- chain_rows(300, 20, seed = 12)
  set.seed(12)
  s <- sqrt(3 / rchisq(300, 3))
  X <- d$X * s
  fit <- robust_graph(X, progress = FALSE)
  expect_false(is.null(fit$row_scale))
  # the scales follow the rows' own (up to the chi spread of p = 20 columns)
  expect_gt(cor(log(fit$row_scale), log(s)), 0.9)
  # the fit is that of the rescaled rows, given by hand
  W <- fitted_cells(X, fit)
  Xc <- sweep(W, 2, apply(W, 2, median)) / fit$row_scale
  kept <- setdiff(seq_len(300), fit$flagged)
  by_hand <- robust_graph(Xc[kept, ], lambda = fit$lambda_path, max_rounds = 0, winsorize = Inf, cells = FALSE,
                          progress = FALSE)
  expect_equal(max(mapply(function(a, b) max(abs(a - b)), coef(fit, level = "all"),
                          coef(by_hand, level = "all"))), 0,
               tolerance = 1e-10)
  # the chain is found as from the Gaussian rows; without the rescaling
  # the rows of largest scale rule the regressions
  expect_equal(unname(graph_edges(fit, "and")), d$truth)
  # Gaussian rows, with or without a few gross outliers, are fitted as they are
  expect_null(robust_graph(d$X, progress = FALSE)$row_scale)
  shifted <- d$X
  shifted[1:10, ] <- shifted[1:10, ] + 8
  expect_null(robust_graph(shifted, progress = FALSE)$row_scale)
})

test_that("the noise criterion walks down the path to the level its estimates allow", {
  # the expected noise entries at every level, recomputed from the path's
  # coefficients: sum_j (p - 1 - d_j) times the chance that the correlation
  # of two unrelated Gaussian vectors over m rows exceeds lambda / sqrt(m)
  # (by the exact density of the correlation), against the sum_j d_j entries;
  # the walk stops at a share over noise_share, at new entries more than 45 %
  # noise, or at new entries that a Poisson count with the new noise as its
  # mean reaches with chance over 0.05 (below lambda0 also counted by pairs:
  # half the entries against half the noise); of the levels right above the
  # last one passed with the same support sizes, the one nearest lambda0
  walk <- function(fit, m) {
    p <- ncol(fit$B)
    B <- coef(fit, level = "all")
    d <- vapply(B, function(b) colSums(as.matrix(b) != 0) - 1, numeric(p))
    entries <- colSums(d)
    # |r| ~ density (1 - r^2)^((m - 4) / 2) / B(1/2, (m - 2) / 2)
    chance <- vapply(fit$lambda_path / sqrt(m), function(r)
      2 * integrate(function(u) (1 - u^2)^((m - 4) / 2) / beta(0.5, (m - 2) / 2), r, 1,
                    rel.tol = 1e-10)$value, 0)
    noise <- pmin(entries, colSums(p - 1 - d) * chance)
    share <- ifelse(entries > 0, noise / pmax(entries, 1), 0)
    last <- 1L
    for (l in seq_along(share)[-1]) {
      added <- max(0, noise[l] - noise[l - 1])
      gained <- entries[l] - entries[l - 1]
      below <- fit$lambda_path[l] < fit$lambda_default * (1 - 1e-12)
      if (share[l] > fit$noise_share || (gained > 0 && added > 0.45 * gained) ||
          (gained > 0 && 1 - ppois(gained - 1, added) > 0.05) ||
          (below && gained > 0 && 1 - ppois(ceiling(gained / 2) - 1, added / 2) > 0.05))
        break
      last <- l
    }
    run <- last
    while (run[1] > 1 && all(d[, run[1] - 1] == d[, last])) run <- c(run[1] - 1L, run)
    selected <- run[which.min(abs(log(fit$lambda_path[run] / fit$lambda_default)))]
    list(share = share, last = last, selected = if (share[1] > fit$noise_share) 1L else selected)
  }
  cases <- list(chain = chain_rows(200, 30, seed = 21)$X,
                noise = matrix(rnorm(100 * 60), 100, 60),
                small = chain_rows(60, 8, seed = 22, rho = 0.3)$X,
                one_edge = one_edge_rows(200, 8, seed = 23))
  for (name in names(cases)) {
    fit <- robust_graph(cases[[name]], lambda_factor = 2^seq(0.5, -1, by = -0.125),
                        progress = FALSE)
    m <- nrow(cases[[name]]) - length(fit$flagged)
    by_hand <- walk(fit, m)
    expect_equal(fit$path$criterion, by_hand$share, tolerance = 1e-8, info = name)
    expect_equal(fit$selected, by_hand$selected, info = name)
    for (share in c(0.05, 0.15, 0.4))
      expect_equal(reselect(fit, noise_share = share)$selected,
                   walk(modifyList(fit, list(noise_share = share)), m)$selected,
                   info = paste(name, share))
  }
  # the default path ends one level below the last level the walk passes
  # (or where the grid does): the levels below cannot be selected
  fit <- robust_graph(cases$chain, progress = FALSE)
  m <- nrow(cases$chain) - length(fit$flagged)
  expect_equal(walk(fit, m)$last, length(fit$lambda_path) - 1L)
  expect_equal(fit$selected, walk(fit, m)$selected)
  expect_error(reselect(fit, noise_share = 1), "'noise_share' must be a single number between 0 and 1")
})

test_that("a graph of one edge is not taken below the theory-driven level", {
  # seeds on which the walk once went below lambda0 and took noise edges
  # there: single noise edges slipped past the share of a graph of two
  # entries
  for (seed in c(24, 35, 39, 40)) {
    fit <- robust_graph(one_edge_rows(200, 8, seed), progress = FALSE)
    expect_gte(fit$lambda, fit$lambda_default * (1 - 1e-12))
    expect_true(graph_edges(fit, "and")[1, 2])
  }
})

test_that("rows shifted alike in every column are found among few variables", {
  # the help page's example: ten rows shifted by 8 in every column of a
  # chain; fitted with them, the regressions take the shift for a common
  # factor and their residuals hide it
  for (p in c(5, 8, 15)) for (seed in 1:3) {
    d <- chain_rows(200, p, seed = seed)
    X <- d$X
    X[1:10, ] <- X[1:10, ] + 8
    fit <- robust_graph(X, progress = FALSE)
    expect_true(all(1:10 %in% fit$flagged), info = paste(p, seed))
    expect_lte(length(fit$flagged), 12, label = paste("rows flagged", p, seed))
  }
})
