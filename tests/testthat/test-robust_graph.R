# A chain graph with a few grossly shifted rows: small enough to fit in a
# fraction of a second.
chain_data <- function(n = 200, p = 12, n_bad = 8, seed = 1) {
  set.seed(seed)
  Omega <- diag(p)
  Omega[cbind(1:(p - 1), 2:p)] <- Omega[cbind(2:p, 1:(p - 1))] <- 0.45
  X <- matrix(rnorm(n * p), n, p) %*% chol(solve(Omega))
  bad <- sort(sample(n, n_bad))
  X[bad, ] <- X[bad, ] + matrix(runif(n_bad * p, 5, 10) * sample(c(-1, 1), n_bad * p, TRUE), n_bad)
  colnames(X) <- sprintf("v%02d", 1:p)
  list(X = X, bad = bad, truth = Omega != 0 & row(Omega) != col(Omega))
}

d <- chain_data()
fit <- robust_graph(d$X, progress = FALSE)
single <- robust_graph(d$X, lambda_factor = 1, progress = FALSE)

test_that("the workflow recovers a chain graph from contaminated data and flags the bad rows", {
  expect_s3_class(fit, "robust_graph")
  # every bad row, and at most one of the 192 clean ones (row 95 lies just
  # beyond the 99.9 % quantile)
  expect_true(all(d$bad %in% fit$flagged))
  expect_lte(length(setdiff(fit$flagged, d$bad)), 1L)
  expect_equal(unname(edges(fit, "and")), d$truth)
  expect_match(fit$stop, "^converged")
  # without the outlier updates the same level finds spurious edges
  plain <- robust_graph(d$X, max_rounds = 0, progress = FALSE)
  expect_length(plain$flagged, 0L)
  expect_gt(sum(edges(plain, "or") & !d$truth), 0)
})

test_that("the trimmed refit is the square-root Lasso on the rows kept", {
  kept <- setdiff(seq_len(nrow(d$X)), fit$flagged)
  Z <- scale(d$X[kept, ]) * sqrt(length(kept) / (length(kept) - 1))
  attributes(Z) <- list(dim = dim(Z))
  direct <- srL_B(Z, NULL, fit$lambda * sqrt(length(kept)))$B
  expect_equal(unname(fit$B), direct, tolerance = 1e-10)
  expect_equal(fit$lambda_default, 1.1 * qnorm(1 - 0.05 / (2 * ncol(d$X))))
  expect_equal(fit$lambda_path, fit$lambda_default * 2^(seq(4, -8) / 8))
  # the flagged rows are exactly those beyond the Theta penalty, and Theta
  # is zero elsewhere
  expect_equal(which(fit$distance > fit$threshold), fit$flagged)
  expect_equal(which(rowSums(fit$Theta != 0) > 0), fit$flagged)
})

test_that("the plain alternation and the cleaned-data refit are available", {
  for (refit in c("theta", "clean")) {
    f <- robust_graph(d$X, refit = refit, progress = FALSE)
    expect_equal(f$refit, refit)
    expect_true(all(d$bad %in% f$flagged))
    expect_lte(f$rounds, 20L)
  }
  capped <- robust_graph(d$X, refit = "theta", max_rounds = 1, progress = FALSE)
  expect_equal(capped$rounds, 1L)
  expect_match(capped$stop, "max_rounds")
})

test_that("edges agree with B under both rules", {
  B <- coef(fit)
  nz <- B != 0 & row(B) != col(B)
  A_and <- edges(fit, "and")
  A_or <- edges(fit, "or")
  expect_equal(unname(A_and), unname(nz & t(nz)))
  expect_equal(unname(A_or), unname(nz | t(nz)))
  expect_equal(dimnames(A_or), list(colnames(d$X), colnames(d$X)))
  for (rule in c("and", "or")) {
    A <- edges(fit, rule)
    el <- edges(fit, rule, type = "list")
    expect_equal(nrow(el), sum(A) / 2)
    expect_true(all(A[cbind(el$from, el$to)]))
    expect_true(all(el$from < el$to))
    expect_true(all(el$weight > 0))
  }
})

test_that("print and summary show the key figures", {
  out <- capture.output(print(fit))
  expect_match(out, sprintf("n = %d, p = %d", nrow(d$X), ncol(d$X)), all = FALSE, fixed = TRUE)
  expect_match(out, sprintf("%d \\(AND rule\\), %d \\(OR rule\\)", sum(edges(fit, "and")) / 2,
                            sum(edges(fit, "or")) / 2), all = FALSE)
  expect_match(out, sprintf("flagged as outliers: %d of %d (%s)", length(fit$flagged),
                            nrow(d$X), paste(fit$flagged, collapse = " ")),
               all = FALSE, fixed = TRUE)
  expect_match(out, "converged", all = FALSE)
  s <- summary(fit)
  expect_s3_class(s, "summary.robust_graph")
  expect_equal(s$edges[["and"]], sum(d$truth) / 2)
  out <- capture.output(print(s))
  expect_match(out, "Rows flagged as outliers", all = FALSE)
  expect_match(out, sprintf("Nonzero coefficients off the diagonal of B: %d",
                            sum(fit$B != 0) - ncol(d$X)), all = FALSE, fixed = TRUE)
  expect_match(out, "Degree", all = FALSE)
})

test_that("a path fits every level on the rows flagged at the default level", {
  factors <- c(0.5, 1, 2)
  path <- robust_graph(d$X, lambda_factor = factors, progress = FALSE)
  expect_equal(path$lambda_path, sort(factors, decreasing = TRUE) * path$lambda_default)
  expect_equal(nrow(path$path), 3L)
  expect_equal(path$flagged, single$flagged)
  expect_equal(dim(coef(path, level = "all")), c(12L, 12L, 3L))
  expect_equal(coef(path), coef(path, level = path$selected))
  # level 2 of the path is the single fit at the default level
  expect_equal(coef(path, level = 2), single$B)
  # denser fits at smaller levels
  expect_true(all(diff(path$path$edges_or) >= 0))
  # the selected level minimises the extended BIC, recomputed here from
  # least-squares refits (lm.fit) on each support over the rows kept: by
  # default that of the graph (the edges of the OR graph), with
  # criterion = "columns" that of each regression
  kept <- setdiff(seq_len(nrow(d$X)), path$flagged)
  Z <- scale(d$X[kept, ]) * sqrt(length(kept) / (length(kept) - 1))
  m <- length(kept)
  p <- ncol(Z)
  by_level <- lapply(1:3, function(l) {
    B <- coef(path, level = l)
    supports <- lapply(seq_len(p), function(j) setdiff(which(B[, j] != 0), j))
    rss <- sapply(seq_len(p), function(j) {
      S <- supports[[j]]
      if (length(S)) sum(lm.fit(Z[, S, drop = FALSE], Z[, j])$residuals^2) else sum(Z[, j]^2)
    })
    nz <- B != 0 & row(B) != col(B)
    list(fit = sum(m * log(rss / m)), d = lengths(supports), edges = sum(nz | t(nz)) / 2)
  })
  graph <- sapply(by_level, function(x) x$fit + x$edges * (log(m) + 4 * 0.5 * log(p)))
  columns <- sapply(by_level, function(x)
    x$fit + sum(x$d * log(m) + 2 * 0.5 * lchoose(p - 1, x$d)))
  expect_equal(path$criterion, "graph")
  expect_equal(path$path$ebic, graph, tolerance = 1e-8)
  # (among equal values, which belong to equal graphs, the smallest level)
  expect_equal(path$selected, max(which(abs(graph - min(graph)) < 1e-8)))
  by_columns <- robust_graph(d$X, lambda_factor = factors, criterion = "columns",
                             progress = FALSE)
  expect_equal(by_columns$path$ebic, columns, tolerance = 1e-8)
  expect_equal(by_columns$selected, max(which(abs(columns - min(columns)) < 1e-8)))
  expect_equal(coef(by_columns, level = "all"), coef(path, level = "all"))
  # the user's own levels
  own <- robust_graph(d$X, lambda = c(3, 4), progress = FALSE)
  expect_equal(own$lambda_path, c(4, 3))
  expect_equal(own$flagged, single$flagged)
  expect_match(capture.output(summary(path)), "Path of 3 levels .* extended BIC of the graph",
               all = FALSE)
  expect_match(capture.output(print(by_columns)), "extended BIC of the regressions, summed",
               all = FALSE)
  # the team size (one thread per 50 columns by default) leaves the fit alone
  expect_identical(robust_graph(d$X, threads = 3, progress = FALSE)$B, fit$B)
})

test_that("the graph criterion picks a level that recovers a longer chain from shifted rows", {
  # 40 variables, 300 rows of which 15 are shifted by 5 to 10 standard
  # deviations: the extended BIC of the regressions, summed, stops at a
  # level with spurious one-sided coefficients; that of the graph does not
  big <- chain_data(n = 300, p = 40, n_bad = 15, seed = 5)
  by_graph <- robust_graph(big$X, progress = FALSE)
  by_columns <- robust_graph(big$X, criterion = "columns", progress = FALSE)
  expect_true(all(big$bad %in% by_graph$flagged))
  expect_equal(unname(edges(by_graph, "or")), big$truth)
  expect_equal(unname(edges(by_graph, "and")), big$truth)
  expect_gt(sum(edges(by_columns, "or") & !big$truth), 0)
  expect_gt(by_columns$selected, by_graph$selected)
})

test_that("plot draws every panel to a null device", {
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(single))
  expect_silent(plot(single, which = "graph"))
  expect_silent(plot(fit, which = c("B", "graph", "flagged", "path")))
  expect_error(plot(single, which = "path"), "more than one penalty level")
  expect_error(plot(fit, which = "pie"), "'which'")
})

test_that("progress is reported only when asked for", {
  expect_silent(robust_graph(d$X, progress = FALSE))
  msgs <- capture_messages(robust_graph(d$X, lambda_factor = c(1, 2), progress = TRUE))
  expect_match(msgs, "^round 1: ", all = FALSE)
  expect_match(msgs, "^level 2 of 2: ", all = FALSE)
})

test_that("the cone-program solver finds the chain and the bad rows too", {
  f <- robust_graph(d$X, solver = "scs", progress = FALSE)
  expect_equal(f$solver, "scs")
  expect_true(all(d$bad %in% f$flagged))
  expect_true(all(edges(f, "or")[d$truth]))
})

test_that("bad arguments get clear errors", {
  X <- d$X
  cases <- list(
    list(quote(robust_graph("a")), "'X' must be a numeric matrix"),
    list(quote(robust_graph(X[, 1, drop = FALSE])), "'X' must have at least two columns"),
    list(quote(robust_graph(X[1:2, ])), "'X' must have at least three rows"),
    list(quote(robust_graph(replace(X, 5, NA))), "'X' must not contain NA"),
    list(quote(robust_graph(cbind(X, 1))), "constant column 13"),
    list(quote(robust_graph(X, lambda = -1)), "'lambda' must be a vector of positive"),
    list(quote(robust_graph(X, lambda_factor = c(1, NA))), "'lambda_factor' must be"),
    list(quote(robust_graph(X, lambda = 3, lambda_factor = 2)), "either 'lambda' or 'lambda_factor'"),
    list(quote(robust_graph(X, refit = "drop")), "'refit' must be one of"),
    list(quote(robust_graph(X, solver = "lars")), "'solver' must be one of"),
    list(quote(robust_graph(X, criterion = "aic")), "'criterion' must be one of"),
    list(quote(robust_graph(X, gamma = -1)), "'gamma' must be at least 0"),
    list(quote(robust_graph(X, weights = 1:3)), "'weights' must have length 12"),
    list(quote(robust_graph(X, weights = rep(0, 12))), "'weights' must be positive"),
    list(quote(robust_graph(X, theta_lambda = 0)), "'theta_lambda' must be greater than 0"),
    list(quote(robust_graph(X, max_rounds = 1.5)), "'max_rounds' must be a single whole number"),
    list(quote(robust_graph(X, standardize = NA)), "'standardize' must be TRUE or FALSE"),
    list(quote(robust_graph(X, progress = "yes")), "'progress' must be TRUE or FALSE"),
    list(quote(robust_graph(X, threads = -1)), "'threads' must be at least 0"),
    list(quote(edges(fit, rule = "xor")), "'rule' must be one of"),
    list(quote(edges(fit, type = "graph")), "'type' must be one of"),
    list(quote(coef(fit, level = 14)), "'level' must be NULL"),
    list(quote(coef(single, level = 2)), "'level' must be NULL"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = FALSE, info = deparse(case[[1]]))
})
