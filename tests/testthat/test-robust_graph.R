# A coefficient matrix of a fit (a dgCMatrix) as a plain matrix.
dense <- function(B) unname(as.matrix(B))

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
  # every edge, and at most one more
  found <- unname(graph_edges(fit, "and"))
  expect_true(all(found[d$truth]))
  expect_lte(sum(found & !d$truth) / 2, 1)
  expect_match(fit$stop, "^converged")
  # without the outlier updates the same level finds spurious edges
  plain <- robust_graph(d$X, max_rounds = 0, progress = FALSE)
  expect_length(plain$flagged, 0L)
  expect_gt(sum(graph_edges(plain, "or") & !d$truth), 0)
})

test_that("the trimmed refit is the square-root Lasso on the rows kept, cells pulled in", {
  kept <- setdiff(seq_len(nrow(d$X)), fit$flagged)
  W <- fitted_cells(d$X, fit)
  expect_equal(fit$winsorized, sum(winsorized(d$X) != d$X))
  Z <- scale(W[kept, ]) * sqrt(length(kept) / (length(kept) - 1))
  attributes(Z) <- list(dim = dim(Z))
  direct <- srL_B(Z, NULL, fit$lambda * sqrt(length(kept)))$B
  expect_equal(dense(fit$B), direct, tolerance = 1e-10)
  expect_equal(fit$lambda_default, 1.1 * qnorm(1 - 0.05 / (2 * ncol(d$X))))
  # the default grid, down to the level below the one selected
  expect_equal(fit$lambda_path,
               (fit$lambda_default * 2^(seq(4, -8) / 8))[seq_along(fit$lambda_path)])
  # the flagged rows are exactly those beyond the Theta penalty, and Theta
  # is zero elsewhere
  expect_equal(which(fit$distance > fit$threshold), fit$flagged)
  expect_equal(which(rowSums(fit$Theta != 0) > 0), fit$flagged)
})

# The columns standardised to norm sqrt(n) over their n rows.
standardised <- function(X) {
  Z <- scale(X) * sqrt(nrow(X) / (nrow(X) - 1))
  attributes(Z) <- list(dim = dim(X))
  Z
}

test_that("the plain alternation and the cleaned-data refit are the square-root Lasso of their design", {
  for (refit in c("theta", "clean")) {
    f <- robust_graph(d$X, refit = refit, lambda_factor = 1, winsorize = Inf, cells = FALSE, progress = FALSE)
    expect_true(all(d$bad %in% f$flagged))
    n <- nrow(d$X)
    direct <- if (refit == "clean") srL_B(standardised(d$X - f$Theta), NULL, f$lambda * sqrt(n))$B else {
      Z <- standardised(d$X)
      srL_B(Z, f$Theta / rep(apply(d$X, 2, sd) * sqrt((n - 1) / n), each = n),
            f$lambda * sqrt(n))$B
    }
    expect_equal(dense(f$B), direct, tolerance = 1e-8, info = refit)
  }
  # one round: Theta is the outlier update of the fit on all rows
  plain <- robust_graph(d$X, refit = "theta", lambda_factor = 1, max_rounds = 0, winsorize = Inf, cells = FALSE,
                        progress = FALSE)
  capped <- robust_graph(d$X, refit = "theta", lambda_factor = 1, max_rounds = 1, winsorize = Inf, cells = FALSE,
                         progress = FALSE)
  expect_match(capped$stop, "max_rounds")
  Theta_z <- update_theta(standardised(d$X), plain$B, plain$weights, capped$threshold)
  expect_equal(capped$flagged, which(rowSums(Theta_z != 0) > 0))
})

test_that("edges agree with B under both rules", {
  B <- as.matrix(coef(fit))
  nz <- B != 0 & row(B) != col(B)
  A_and <- graph_edges(fit, "and")
  A_or <- graph_edges(fit, "or")
  expect_equal(unname(A_and), unname(nz & t(nz)))
  expect_equal(unname(A_or), unname(nz | t(nz)))
  expect_equal(dimnames(A_or), list(colnames(d$X), colnames(d$X)))
  for (rule in c("and", "or")) {
    A <- graph_edges(fit, rule)
    el <- graph_edges(fit, rule, type = "list")
    expect_equal(nrow(el), sum(A) / 2)
    expect_true(all(A[cbind(el$from, el$to)]))
    expect_true(all(el$from < el$to))
    expect_true(all(el$weight > 0))
  }
})

test_that("print and summary show the key figures", {
  out <- capture.output(print(fit))
  expect_match(out, sprintf("n = %d, p = %d", nrow(d$X), ncol(d$X)), all = FALSE, fixed = TRUE)
  expect_match(out, sprintf("%d \\(AND rule\\), %d \\(OR rule\\)", sum(graph_edges(fit, "and")) / 2,
                            sum(graph_edges(fit, "or")) / 2), all = FALSE)
  expect_match(out, sprintf("flagged as outliers: %d of %d (%s)", length(fit$flagged),
                            nrow(d$X), paste(fit$flagged, collapse = " ")),
               all = FALSE, fixed = TRUE)
  expect_match(out, "converged", all = FALSE)
  expect_match(out, sprintf("cells pulled to 3 robust sd of their column's median: %d of %d",
                            sum(winsorized(d$X) != d$X), length(d$X)), all = FALSE, fixed = TRUE)
  s <- summary(fit)
  expect_s3_class(s, "summary.robust_graph")
  expect_equal(s$edges[["and"]], sum(graph_edges(fit, "and")) / 2)
  out <- capture.output(print(s))
  expect_match(out, "Rows flagged as outliers", all = FALSE)
  expect_match(out, sprintf("Nonzero coefficients off the diagonal of B: %d",
                            Matrix::nnzero(fit$B) - ncol(d$X)), all = FALSE, fixed = TRUE)
  expect_match(out, "Degree", all = FALSE)
})

test_that("a path fits every level on the rows flagged at the default level", {
  factors <- c(0.5, 1, 2)
  path <- robust_graph(d$X, lambda_factor = factors, criterion = "graph", winsorize = Inf, cells = FALSE,
                       progress = FALSE)
  single <- robust_graph(d$X, lambda_factor = 1, winsorize = Inf, cells = FALSE, progress = FALSE)
  expect_equal(path$lambda_path, sort(factors, decreasing = TRUE) * path$lambda_default)
  expect_equal(nrow(path$path), 3L)
  expect_equal(path$flagged, single$flagged)
  expect_length(coef(path, level = "all"), 3L)
  expect_true(all(vapply(coef(path, level = "all"), inherits, NA, "dgCMatrix")))
  expect_equal(coef(path), coef(path, level = path$selected))
  # level 2 of the path is the single fit at the default level
  expect_equal(dense(coef(path, level = 2)), dense(single$B))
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
    B <- as.matrix(coef(path, level = l))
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
  expect_equal(path$path$criterion, graph, tolerance = 1e-8)
  # (among equal values, which belong to equal graphs, the smallest level)
  expect_equal(path$selected, max(which(abs(graph - min(graph)) < 1e-8)))
  by_columns <- robust_graph(d$X, lambda_factor = factors, criterion = "columns",
                             winsorize = Inf, cells = FALSE, progress = FALSE)
  expect_equal(by_columns$path$criterion, columns, tolerance = 1e-8)
  expect_equal(by_columns$selected, max(which(abs(columns - min(columns)) < 1e-8)))
  expect_equal(coef(by_columns, level = "all"), coef(path, level = "all"))
  # the user's own levels
  own <- robust_graph(d$X, lambda = c(3, 4), winsorize = Inf, cells = FALSE, progress = FALSE)
  expect_equal(own$lambda_path, c(4, 3))
  expect_equal(own$flagged, single$flagged)
  expect_match(capture.output(summary(path)), "Path of 3 levels .* extended BIC of the graph",
               all = FALSE)
  expect_match(capture.output(print(by_columns)), "extended BIC of the regressions, summed",
               all = FALSE)
  # the team size leaves the fit alone
  expect_identical(robust_graph(d$X, threads = test_threads(3), progress = FALSE)$B, fit$B)
})

test_that("the graph criterion picks a level that recovers a longer chain from shifted rows", {
  # 40 variables, 300 rows of which 15 are shifted by 5 to 10 standard
  # deviations: the extended BIC of the regressions, summed, stops at a
  # level with spurious one-sided coefficients; that of the graph does not
  big <- chain_data(n = 300, p = 40, n_bad = 15, seed = 5)
  by_graph <- robust_graph(big$X, criterion = "graph", progress = FALSE)
  by_columns <- robust_graph(big$X, criterion = "columns", progress = FALSE)
  expect_true(all(big$bad %in% by_graph$flagged))
  expect_equal(unname(graph_edges(by_graph, "or")), big$truth)
  expect_equal(unname(graph_edges(by_graph, "and")), big$truth)
  expect_gt(sum(graph_edges(by_columns, "or") & !big$truth), 0)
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
  expect_true(all(d$bad %in% f$flagged))
  expect_true(all(graph_edges(f, "or")[d$truth]))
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
    list(quote(robust_graph(X, noise_share = 0)), "'noise_share' must be a single number between 0 and 1"),
    list(quote(robust_graph(X, noise_share = c(0.1, 0.2))), "'noise_share' must be a single number"),
    list(quote(robust_graph(X, winsorize = 0.5)), "'winsorize' must be at least 1"),
    list(quote(robust_graph(X, winsorize = NA)), "'winsorize' must be a single number"),
    list(quote(robust_graph(X, weights = 1:3)), "'weights' must have length 12"),
    list(quote(robust_graph(X, weights = rep(0, 12))), "'weights' must be positive"),
    list(quote(robust_graph(X, theta_lambda = 0)), "'theta_lambda' must be greater than 0"),
    list(quote(robust_graph(X, max_rounds = 1.5)), "'max_rounds' must be a single whole number"),
    list(quote(robust_graph(X, standardize = NA)), "'standardize' must be TRUE or FALSE"),
    list(quote(robust_graph(X, progress = "yes")), "'progress' must be TRUE or FALSE"),
    list(quote(robust_graph(X, threads = -1)), "'threads' must be at least 0"),
    list(quote(graph_edges(fit, rule = "xor")), "'rule' must be one of"),
    list(quote(graph_edges(fit, type = "graph")), "'type' must be one of"),
    list(quote(graph_edges(fit, level = 0)), "'level' must be NULL"),
    list(quote(coef(fit, scale = "raw")), "'scale' must be one of"),
    list(quote(robust_graph(X, theta_lambda = 1e300)), "'theta_lambda' must lie between"),
    list(quote(robust_graph(X, theta_lambda = 1e-300)), "'theta_lambda' must lie between"),
    list(quote(robust_graph(X * 1e300, standardize = FALSE)), "'X' has columns 1, 2, .* overflows"),
    list(quote(robust_graph(X * 1e-300, standardize = FALSE)), "'X' has columns 1, 2, .* underflows"),
    list(quote(coef(fit, level = 14)), "'level' must be NULL"),
    list(quote(coef(single, level = 2)), "'level' must be NULL"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = FALSE, info = deparse(case[[1]]))
})

test_that("no export of prexa is masked by igraph, network or sna", {
  # huge attaches igraph, whose edges() masked the earlier accessor
  expect_false("edges" %in% getNamespaceExports("prexa"))
  expect_true("graph_edges" %in% getNamespaceExports("prexa"))
  for (pkg in c("igraph", "network", "sna")) {
    if (!requireNamespace(pkg, quietly = TRUE)) next
    expect_equal(intersect(getNamespaceExports("prexa"), getNamespaceExports(pkg)),
                 character(), info = pkg)
  }
})

test_that("graph_edges takes level numbers and gives sparse and igraph forms", {
  path <- robust_graph(d$X, lambda_factor = c(0.5, 1, 2), progress = FALSE)
  from_B <- function(l) {
    nz <- as.matrix(coef(path, level = l)) != 0
    A <- nz & t(nz)
    diag(A) <- FALSE
    A
  }
  several <- graph_edges(path, level = c(1, 3))
  expect_named(several, c("level 1", "level 3"))
  expect_equal(several[["level 3"]], from_B(3))
  expect_equal(graph_edges(path, level = "all"), setNames(lapply(1:3, from_B), sprintf("level %d", 1:3)))
  expect_equal(graph_edges(path, level = 2), from_B(2))
  expect_equal(graph_edges(path), from_B(path$selected))
  lists <- graph_edges(path, "or", type = "list", level = 1:2)
  expect_equal(vapply(lists, nrow, 0L), path$path$edges_or[1:2], ignore_attr = TRUE)

  A <- graph_edges(fit, "or")
  el <- graph_edges(fit, "or", type = "list")
  if (requireNamespace("Matrix", quietly = TRUE)) {
    S <- graph_edges(fit, "or", type = "sparse")
    expect_s4_class(S, "lsCMatrix")
    expect_equal(as.matrix(S), A)
    expect_equal(Matrix::nnzero(S), 2 * nrow(el))
  }
  if (requireNamespace("igraph", quietly = TRUE)) {
    g <- graph_edges(fit, "or", type = "igraph")
    expect_false(igraph::is_directed(g))
    expect_equal(igraph::V(g)$name, colnames(d$X))
    expect_equal(as.matrix(igraph::as_adjacency_matrix(g, sparse = FALSE)) != 0, A)
    ends <- igraph::ends(g, igraph::E(g))
    expect_equal(igraph::E(g)$weight, el$weight[match(paste(ends[, 1], ends[, 2]),
                                                    paste(el$from_name, el$to_name))])
    # repeated column names still give one vertex per column
    twins <- d$X
    colnames(twins) <- rep(c("a", "b"), 6)
    g2 <- graph_edges(robust_graph(twins, lambda_factor = 1, progress = FALSE), "or", type = "igraph")
    expect_equal(igraph::vcount(g2), 12)
    expect_equal(unname(as.matrix(igraph::as_adjacency_matrix(g2, sparse = FALSE)) != 0),
                 unname(graph_edges(single, "or")))
  }
})

test_that("coef on the scale of the data gives the regressions of X, and print says which", {
  # at a negligible penalty the square-root Lasso is least squares: the
  # coefficients and intercepts on the data scale are those of lm.fit on X
  set.seed(3)
  X <- d$X[-d$bad, ] %*% diag(c(1e-3, 1, 50, 2, 1e4, rep(1, 7))) + rep(c(5, -2, 1e3, rep(0, 9)), each = 192)
  tiny <- robust_graph(X, lambda = 1e-9, max_rounds = 0, winsorize = Inf, cells = FALSE, progress = FALSE)
  cf <- as.matrix(coef(tiny, scale = "data"))
  expect_equal(dim(cf), c(13L, 12L))
  for (j in c(1, 3, 5, 12)) {
    ls <- lm.fit(cbind(1, X[, -j]), X[, j])$coefficients
    expect_equal(unname(cf[c(1, 1 + setdiff(1:12, j)), j]), unname(ls), tolerance = 1e-6,
                 info = j)
    expect_equal(cf[1 + j, j], 0)
  }
  # the same layout for every level of a path
  path <- robust_graph(d$X, lambda_factor = c(1, 2), progress = FALSE)
  expect_equal(coef(path, level = "all", scale = "data")[[2]], coef(path, level = 2, scale = "data"))
  out <- capture.output(print(fit))
  expect_match(out, "coef(): B on standardised columns (column j: 1 at row j, minus the coefficients",
               all = FALSE, fixed = TRUE)
  expect_match(out, 'coef(x, scale = "data"): the coefficients on the scale of X', all = FALSE,
               fixed = TRUE)
})

test_that("a covariance or correlation matrix passed as X gets a warning", {
  expect_warning(robust_graph(cov(d$X), progress = FALSE), "looks like a covariance")
  expect_warning(robust_graph(cor(d$X), progress = FALSE), "12 x 12 matrix")
  # square data are not symmetric: no such warning
  square <- d$X[1:12, ]
  expect_no_warning(robust_graph(square, lambda_factor = 1, max_rounds = 0, progress = FALSE),
                    message = "covariance")
})

test_that("results do not depend on the scale of any column", {
  reference <- fit
  cases <- list(
    "column 3 x 1e300" = c(3, 1e300), "column 3 x 1e-300" = c(3, 1e-300),
    "all x 1e300" = c(NA, 1e300), "all x 1e-300" = c(NA, 1e-300),
    "column 2 x 1e300, column 5 x 1e-300" = c(2, 1e300, 5, 1e-300))
  for (name in names(cases)) {
    factor <- rep(1, 12)
    steps <- cases[[name]]
    for (k in seq(1, length(steps), by = 2))
      if (is.na(steps[k])) factor[] <- steps[k + 1] else factor[steps[k]] <- steps[k + 1]
    X <- d$X * rep(factor, each = nrow(d$X))
    f <- robust_graph(X, progress = FALSE)
    expect_equal(dense(f$B), dense(reference$B), tolerance = 1e-10, info = name)
    expect_equal(f$flagged, reference$flagged, info = name)
    expect_equal(f$distance, reference$distance, tolerance = 1e-10, info = name)
    expect_equal(f$selected, reference$selected, info = name)
    expect_equal(f$Theta / rep(factor, each = nrow(X)), reference$Theta, tolerance = 1e-10, info = name)
    expect_equal(f$scale / factor, reference$scale, tolerance = 1e-10, info = name)
  }
})

test_that("the column scaling has the bits of its colMeans formulas", {
  # the formulas on the columns divided by their units, with n x p temporaries
  by_formula <- function(X, use) {
    unit <- prexa:::column_units(X)
    U <- X / rep(unit, each = nrow(X))
    rms <- function(U, center) sqrt(colMeans((U - rep(center, each = nrow(U)))^2))
    center <- colMeans(U[use, , drop = FALSE])
    spread <- rms(U[use, , drop = FALSE], center)
    flat <- !(spread > 0)
    spread[flat] <- rms(U[, flat, drop = FALSE], colMeans(U[, flat, drop = FALSE]))
    list(center = center * unit, scale = spread * unit, unit = unit,
         Z = (U - rep(center, each = nrow(X))) / rep(spread, each = nrow(X)))
  }
  set.seed(17)
  X <- matrix(rnorm(40 * 6), 40, 6) * rep(10^c(-300, -20, 0, 5, 150, 300), each = 40) + 7
  X[, 3] <- round(X[, 3])
  X[-(1:3), 4] <- 2  # constant on the rows kept below
  for (use in list(all = rep(TRUE, 40), kept = c(rep(FALSE, 3), rep(TRUE, 37)))) {
    truth <- by_formula(X, use)
    sc <- prexa:::column_scaling(X, use, standardize = TRUE)
    expect_identical(sc, truth[c("center", "scale", "unit")])
    expect_identical(prexa:::scale_columns(X, sc), truth$Z)
    expect_identical(prexa:::column_scaling(X, use, standardize = FALSE)$scale, rep(1, 6))
  }
})

test_that("cells are pulled in by the median and MAD of their column, at any scale", {
  set.seed(23)
  n <- 41
  X <- matrix(rt(n * 6, df = 2), n, 6) * rep(10^c(-300, -3, 0, 4, 150, 300), each = n)
  X[, 3] <- round(X[, 3] * 0.3)  # mostly one value: the MAD is 0
  X[1:4, 6] <- c(1, -1, 1, -1) * 1.5e308
  robust <- prexa:::robust_columns(X)
  expect_equal(robust$center, apply(X, 2, median), tolerance = 1e-15)
  spread <- apply(X, 2, mad)
  spread[3] <- sd(X[, 3])
  expect_equal(robust$spread, spread, tolerance = 1e-14)
  pulled <- prexa:::winsorize_columns(X, 2.5)
  lower <- apply(X, 2, median) - 2.5 * spread
  upper <- apply(X, 2, median) + 2.5 * spread
  expect_equal(pulled$X, pmin(pmax(X, rep(lower, each = n)), rep(upper, each = n)),
               tolerance = 1e-14)
  expect_equal(pulled$count, sum(X < rep(lower, each = n) | X > rep(upper, each = n)))
  expect_true(all(is.finite(pulled$X)))
  expect_identical(prexa:::winsorize_columns(X, Inf)$X, X)
  # an even number of rows: the median is the mean of the two middle values
  expect_equal(prexa:::robust_columns(X[-1, ])$center, apply(X[-1, ], 2, median),
               tolerance = 1e-15)
  # the robust distances of the rows, against the formula
  d2 <- .Call("prexa_robust_distances", X[, 2:4], robust$center[2:4], spread[2:4],
              PACKAGE = "prexa")
  expect_equal(d2, rowSums(((X[, 2:4] - rep(robust$center[2:4], each = n)) /
                              rep(spread[2:4], each = n))^2), tolerance = 1e-12)
})

test_that("the column medians answer an interrupt during the pass", {
  # a pass over 300 x 20,000 entries takes about 0.1 s: the interrupt reaches
  # one of them, and only the check inside the pass turns it into this error
  setup <- "set.seed(1); X <- matrix(rnorm(300 * 20000), 300)"
  expect_match(interrupt_child("repeat .Call('prexa_robust_columns', X, PACKAGE = 'prexa')", setup),
               "the column medians: interrupted by the user")
})

test_that("both front ends refuse negative thread counts", {
  # (the team rule itself: test-threads.R)
  expect_error(srL_B(d$X, NULL, 1, threads = -1), "'threads' must be at least 0")
  expect_error(robust_graph(d$X, threads = -1), "'threads' must be at least 0")
})

test_that("the help pages render cleanly and cite only what the package has", {
  db <- tools::Rd_db("prexa")
  expect_gt(length(db), 10L)
  for (name in names(db)) {
    out <- character()
    warnings <- character()
    withCallingHandlers(
      out <- capture.output(tools::Rd2txt(db[[name]], out = "", options = list(underline_titles = FALSE))),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    expect_equal(warnings, character(), info = name)
    # an item label broken over two lines renders as "a,: b:"
    expect_false(any(grepl("[[:alnum:]],: ", out)), info = name)
    # the benchmark scripts and tools stay in the source repository
    expect_false(any(grepl("bench/|tools/", out)), info = name)
  }
})

test_that("the graph panel labels its nodes at p = 100 and every title fits the vignette's panels", {
  set.seed(4)
  X <- matrix(rnorm(200 * 100), 200, 100)
  X[, 2] <- X[, 2] + X[, 1]
  big <- robust_graph(X, lambda_factor = 1, max_rounds = 0, progress = FALSE)
  drawn <- new.env()
  drawn$labels <- list()
  drawn$titles <- list()
  suppressMessages(trace("text", where = asNamespace("graphics"), print = FALSE, tracer = bquote(
    assign("labels", c(get("labels", envir = .(drawn)),
                       # text(x, y, label, ...): the generic holds y and label in ...
                       list(list(x = x, y = ..1, label = as.character(..2),
                                 inches = graphics::par("pin")[1] / diff(graphics::par("usr")[1:2]),
                                 height = graphics::strheight("M", "inches", cex = list(...)$cex)))),
           envir = .(drawn)))))
  # the room a title centred over the plot region has inside its figure
  suppressMessages(trace("title", where = asNamespace("graphics"), print = FALSE, tracer = bquote({
    fin <- graphics::par("fin")[1]
    centre <- mean(graphics::par("plt")[1:2]) * fin
    widths <- c(if (!is.null(main)) graphics::strwidth(main, "inches", cex = graphics::par("cex.main"),
                                                       font = graphics::par("font.main")),
                if (!is.null(xlab)) graphics::strwidth(xlab, "inches"))
    assign("titles", c(get("titles", envir = .(drawn)),
                       list(c(room = 2 * min(centre, fin - centre), widest = max(0, widths)))),
           envir = .(drawn))
  })))
  suppressMessages(trace("mtext", where = asNamespace("graphics"), print = FALSE, tracer = bquote({
    fin <- graphics::par("fin")[1]
    centre <- mean(graphics::par("plt")[1:2]) * fin
    width <- graphics::strwidth(text, "inches", cex = if (is.na(cex)) graphics::par("cex") else cex)
    assign("titles", c(get("titles", envir = .(drawn)),
                       list(c(room = 2 * min(centre, fin - centre), widest = width))),
           envir = .(drawn))
  })))
  on.exit(suppressMessages({
    untrace("text", where = asNamespace("graphics"))
    untrace("title", where = asNamespace("graphics"))
    untrace("mtext", where = asNamespace("graphics"))
  }))
  pdf(NULL, width = 4, height = 4)   # the vignette's graph figure
  plot(big, which = "graph")
  dev.off()
  labels <- drawn$labels
  expect_gte(length(labels), 50L)
  shown <- as.integer(vapply(labels, `[[`, "", "label"))
  expect_equal(shown[1:3], c(1L, 1L + diff(shown[1:2]), 1L + 2L * diff(shown[1:2])))
  # neighbouring labels stand at least a line apart
  xy <- t(vapply(labels, function(l) c(l$x, l$y), c(0, 0)))
  gaps <- sqrt(rowSums(diff(xy)^2)) * labels[[1]]$inches
  expect_gte(min(gaps), labels[[1]]$height)
  # every title and axis label fits its panel at the vignette's 7 x 3.5
  # inches, three panels, on the bitmap device it renders with
  skip_if_not(capabilities("png"))
  drawn$titles <- list()
  path <- robust_graph(d$X, progress = FALSE)
  png(tempfile(fileext = ".png"), width = 7, height = 3.5, units = "in", res = 72)
  plot(big, which = c("B", "graph", "flagged"))
  plot(path)
  dev.off()
  png(tempfile(fileext = ".png"), width = 4, height = 4, units = "in", res = 72)
  plot(big, which = "graph")
  dev.off()
  for (t in drawn$titles) expect_lte(t[["widest"]], t[["room"]])
  expect_gte(length(drawn$titles), 6L)
})

test_that("a level whose regressions did not converge is reported once", {
  set.seed(1)
  X <- matrix(rnorm(8 * 40), 8)      # p > n and a tiny penalty: sweeps run out
  seen <- character(0)
  fit <- withCallingHandlers(robust_graph(X, lambda = 0.05, progress = FALSE),
                             warning = function(w) {
                               seen <<- c(seen, conditionMessage(w))
                               invokeRestart("muffleWarning")
                             })
  expect_identical(fit$status, 1L)
  expect_length(seen, 1L)
  expect_match(seen, "selected level did not converge")
})

# ---- the user surface: edge lists, coef printing, pictures, inputs ---------

test_that("the edge list's column numbers index any p x p matrix and name the variables", {
  B <- as.matrix(coef(fit))
  size <- (abs(B) + abs(t(B))) / 2
  unnamed <- robust_graph(unname(d$X), lambda_factor = 1, progress = FALSE)
  for (rule in c("and", "or")) {
    L <- graph_edges(fit, rule, type = "list")
    expect_named(L, c("from", "to", "from_name", "to_name", "weight"))
    expect_type(L$from, "integer")
    expect_equal(L$from_name, colnames(d$X)[L$from])
    expect_equal(L$to_name, colnames(d$X)[L$to])
    at <- cbind(L$from, L$to)
    # the same entries from the sparse and the dense coefficients
    expect_equal(coef(fit)[at], B[at])
    expect_equal(L$weight, size[at])
    A <- graph_edges(fit, rule)
    expect_true(all(A[at]))
    expect_equal(nrow(L), sum(A) / 2)
    # unnamed columns: names "1", "2", ... and the numbers still index
    U <- graph_edges(unnamed, rule, type = "list")
    expect_equal(U$from_name, as.character(U$from))
    expect_equal(U$weight, ((abs(dense(unnamed$B)) + abs(t(dense(unnamed$B)))) / 2)[cbind(U$from, U$to)])
  }
})

test_that("coef() prints its column names and is still a dgCMatrix", {
  wide <- robust_graph(cbind(d$X, d$X[, 1:3] + rnorm(600)), lambda_factor = 1, progress = FALSE)
  for (x in list(coef(wide), coef(wide, scale = "data"))) {
    expect_true(methods::is(x, "dgCMatrix"))
    out <- capture.output(print(x))
    expect_identical(capture.output(x), out)
    expect_false(any(grepl("suppressing", out)))
    # the header line of the first block names its columns
    expect_match(out[[2]], paste(colnames(x)[1:3], collapse = " +"))
    expect_match(out[[1]], "sparse Matrix of class \"dgCMatrix\"", fixed = TRUE)
    # Matrix's arithmetic is unchanged
    v <- seq_len(ncol(x))
    expect_equal(as.vector(x %*% v), unname(drop(as.matrix(x) %*% v)))
  }
  # without column names the columns are numbered, not blank
  out <- capture.output(coef(robust_graph(unname(d$X), lambda_factor = 1, progress = FALSE)))
  expect_match(out[[2]], "^ +\\[,1\\] +\\[,2\\]")
  expect_equal(methods::as(coef(fit), "dgCMatrix"), fit$B)
})

# The calls of graphics functions made while `expr` draws on a pdf null
# device: for each function named in `wanted`, one list per call holding the
# arguments named there (with "...", the named arguments it holds too) and
# the inches per user unit along x (`inch`).
graphics_calls <- function(expr, wanted, width = 7, height = 7) {
  calls <- new.env()
  for (f in names(wanted)) calls[[f]] <- list()
  record <- function(f, frame) {
    named <- setdiff(wanted[[f]], "...")
    values <- lapply(stats::setNames(nm = named),
                     function(a) tryCatch(get(a, envir = frame), error = function(e) NULL))
    if ("..." %in% wanted[[f]]) values <- c(values, eval(quote(list(...)), frame))
    values$inch <- graphics::par("pin")[1] / diff(graphics::par("usr")[1:2])
    calls[[f]] <- c(calls[[f]], list(values))
  }
  for (f in names(wanted))
    suppressMessages(trace(f, where = asNamespace("graphics"), print = FALSE,
                           tracer = bquote(.(record)(.(f), environment()))))
  on.exit(for (f in names(wanted)) suppressMessages(untrace(f, where = asNamespace("graphics"))))
  grDevices::pdf(NULL, width = width, height = height)
  on.exit(grDevices::dev.off(), add = TRUE)
  force(expr)
  as.list(calls)
}

test_that("plot(fit) draws the heat map alone, with a colour key of its colours", {
  calls <- graphics_calls(plot(fit), list(plot.new = character(), image.default = c("col", "zlim"),
                                          rect = "col", axis = c("side", "labels")))
  expect_length(calls$plot.new, 1L)
  expect_length(calls$image.default, 1L)
  heat <- calls$image.default[[1]]
  B <- dense(fit$B)
  diag(B) <- 0
  expect_equal(heat$zlim, c(0, max(abs(B))))
  # the key: every colour of the map, and a scale over its range
  expect_true(any(vapply(calls$rect, function(r) identical(r$col, heat$col), NA)))
  key <- Filter(function(a) a$side == 4, calls$axis)
  expect_length(key, 1L)
  ticks <- as.numeric(key[[1]]$labels)
  expect_equal(min(ticks), 0)
  expect_true(max(ticks) <= max(abs(B)) && max(ticks) >= max(abs(B)) / 2)
  # every panel, with a level and arguments for the panels
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(fit, which = c("B", "graph", "flagged", "path"), level = 1, main = "a title"))
  expect_silent(plot(fit, which = "path", col = "red", lwd = 2))
})

test_that("beyond 400 variables the heat map shows the largest |B| of each block", {
  set.seed(7)
  X <- matrix(rnorm(60 * 450), 60, 450)
  X[, seq(2, 450, 2)] <- X[, seq(2, 450, 2)] + X[, seq(1, 449, 2)]
  wide <- robust_graph(X, lambda_factor = 1, max_rounds = 0, progress = FALSE)
  calls <- graphics_calls(plot(wide), list(image.default = c("x", "z"), mtext = "text"))
  M <- abs(dense(wide$B))
  diag(M) <- 0
  block <- (seq_len(450) - 1) %/% 2 + 1
  largest <- tapply(M, list(block[row(M)], block[col(M)]), max)   # variables x regressions
  drawn <- calls$image.default[[1]]
  expect_equal(drawn$z, t(unname(largest))[, 225:1])
  expect_equal(drawn$x, c(0, seq(2, 450, 2)) + 0.5)
  expect_match(vapply(calls$mtext, `[[`, "", "text"), "block of 2 x 2", all = FALSE)
})

test_that("the path panel shows the criterion, marks the selected level and keys every line", {
  # plot.xy draws the points of plot() and points(): the curve, then the
  # selected level
  wanted <- list(plot.xy = c("xy", "pch"), abline = c("h", "v", "..."),
                 legend = c("legend", "lty"))
  by_bic <- reselect(fit, criterion = "graph_sum")
  for (f in list(fit, by_bic)) {
    calls <- graphics_calls(plot(f, which = "path"), wanted)
    score <- f$path$criterion
    curve <- calls$plot.xy[[1]]$xy
    expect_equal(curve$x, f$path$lambda[is.finite(score)])
    expect_equal(curve$y, score[is.finite(score)])
    marked <- calls$plot.xy[[2]]
    expect_equal(c(marked$xy$x, marked$xy$y, marked$pch), c(f$lambda, score[[f$selected]], 19))
    drawn_lty <- vapply(calls$abline, `[[`, 0, "lty")
    expect_setequal(calls$legend[[1]]$lty, c(1, drawn_lty))
    expect_length(calls$legend[[1]]$legend, 1L + length(drawn_lty))
    verticals <- unlist(lapply(calls$abline, `[[`, "v"))
    expect_setequal(verticals, c(f$lambda, f$lambda_default))
  }
  # an extended BIC is minimised at the selected level; the noise share
  # stays within its bound there, drawn as a line
  expect_equal(by_bic$path$criterion[[by_bic$selected]], min(by_bic$path$criterion))
  calls <- graphics_calls(plot(fit, which = "path"), wanted)
  expect_equal(unlist(lapply(calls$abline, `[[`, "h")), fit$noise_share)
  expect_lte(fit$path$criterion[[fit$selected]], fit$noise_share)
})

test_that("the graph panel at p = 200 labels every k-th variable, a line apart", {
  set.seed(4)
  X <- matrix(rnorm(300 * 200), 300, 200)
  X[, 2] <- X[, 2] + X[, 1]
  big <- robust_graph(X, lambda_factor = 1, max_rounds = 0, progress = FALSE)
  for (size in c(7, 4)) {
    calls <- graphics_calls(plot(big, which = "graph"),
                            list(text.default = c("x", "y", "labels", "cex"), mtext = "text"),
                            width = size, height = size)
    labels <- calls$text.default
    shown <- as.integer(vapply(labels, function(l) as.character(l$labels), ""))
    k <- shown[[2]] - shown[[1]]
    expect_gt(k, 1L)
    expect_equal(shown, seq(1L, 200L, by = k), info = size)
    expect_match(vapply(calls$mtext, `[[`, "", "text"), sprintf("every %d", k), all = FALSE)
    # neighbouring labels, the last and the first too, stand apart by half
    # a capital's height more than its height: closer, they run together
    xy <- t(vapply(labels, function(l) c(l$x, l$y), c(0, 0)))
    gaps <- sqrt(rowSums(diff(rbind(xy, xy[1, ]))^2)) * labels[[1]]$inch
    grDevices::pdf(NULL, width = size, height = size)
    graphics::plot.new()
    capital <- graphics::strheight("M", "inches", cex = labels[[1]]$cex)
    grDevices::dev.off()
    expect_gte(min(gaps), 1.5 * capital)
    expect_gte(labels[[1]]$cex, 0.6)
  }
})

test_that("a data frame or a Matrix X gives the fit of the matrix; other columns are named", {
  same <- c("B", "Theta", "flagged", "lambda_path", "selected", "center", "scale", "cells")
  from_frame <- robust_graph(as.data.frame(d$X), progress = FALSE)
  expect_equal(from_frame[same], fit[same])
  expect_equal(graph_edges(from_frame, type = "list"), graph_edges(fit, type = "list"))
  from_sparse <- robust_graph(Matrix::Matrix(d$X, sparse = TRUE), progress = FALSE)
  expect_equal(from_sparse[same], fit[same])
  zeros <- d$X
  zeros[abs(zeros) < 0.3] <- 0
  expect_equal(robust_graph(Matrix::Matrix(zeros, sparse = TRUE), lambda_factor = 1,
                            progress = FALSE)[same],
               robust_graph(zeros, lambda_factor = 1, progress = FALSE)[same])
  bad <- data.frame(d$X, site = rep(c("a", "b"), 100), batch = gl(4, 50))
  expect_error(robust_graph(bad), "columns that are not numeric: 'site' \\(character\\), 'batch' \\(factor\\)")
  expect_error(robust_graph(as.list(as.data.frame(d$X))), "'X' must be a numeric matrix, a data frame")
})
