# Hostile inputs to the functions on robust_graph fits: degenerate and
# extreme data, out-of-range settings, damaged fit objects and lenient
# arguments.  Each answer must be a correct finite result or an error that
# names the argument or the column at fault, never a silent Inf or NaN.

local({
  set.seed(3)
  n <- 120
  p <- 8
  X <- matrix(rnorm(n * p), n, p)
  X[, 2] <- X[, 2] + X[, 1]
  X[, 5] <- X[, 5] + 0.6 * X[, 4]
  base <<- X
})
quiet_fit <- function(X, ...) suppressWarnings(robust_graph(X, threads = 1L, ...))
base_fit <- quiet_fit(base)

test_that("degenerate columns get errors that name them, from every inference function", {
  with_col <- function(j, values) { X <- base; X[, j] <- values; X }
  kept_constant <- with_col(7, c(50, -60, rep(1, nrow(base) - 2)))  # rows 1, 2 are flagged
  cases <- list(
    duplicated = list(X = with_col(5, base[, 4]), column = "columns? (4, )?5\\b", other = "4"),
    collinear = list(X = with_col(6, base[, 4] - 2 * base[, 3]),
                     column = "columns? ([34], )*6\\b", other = "3, 4"),
    constant_on_kept = list(X = kept_constant, column = "column 7\\b", other = NULL))
  for (name in names(cases)) {
    k <- cases[[name]]
    # the cells as they are: pulled in, a collinear column is collinear no more
    fit <- quiet_fit(k$X, winsorize = Inf, cells = FALSE)
    calls <- list(
      refit_and = function() precision(fit),
      refit_or = function() precision(fit, rule = "or"),
      partial = function() partial_correlations(fit, rule = "or"),
      desparsified = function() precision(fit, type = "desparsified"),
      pvalues = function() pvalues(fit),
      fdr_edges = function() graph_edges(fit, fdr = 0.1, type = "list"))
    for (call in names(calls)) {
      err <- tryCatch({ calls[[call]](); "no error" }, error = conditionMessage)
      expect_match(err, k$column, info = paste(name, call))
    }
    if (!is.null(k$other))
      expect_match(tryCatch(precision(fit, rule = "or"), error = conditionMessage),
                   paste("combination of columns?", k$other), info = name)
  }
})

test_that("extreme scales: scale-free partial correlations, a representable precision or an error", {
  truth <- partial_correlations(base_fit, rule = "or")
  truth_d <- partial_correlations(base_fit, type = "desparsified")
  one_big <- base
  one_big[, 3] <- one_big[, 3] * 1e300
  cases <- list(big = list(X = base * 1e300, columns = "columns 1, 2, 3"),
                small = list(X = base * 1e-300, columns = "columns 1, 2, 3"),
                one_big = list(X = one_big, columns = "column 3 "))
  for (name in names(cases)) {
    fit <- quiet_fit(cases[[name]]$X)
    expect_equal(partial_correlations(fit, rule = "or"), truth, tolerance = 1e-8, info = name)
    expect_equal(partial_correlations(fit, type = "desparsified"), truth_d, tolerance = 1e-8,
                 info = name)
    for (type in c("refit", "desparsified"))
      expect_error(precision(fit, type = type), cases[[name]]$columns, fixed = TRUE,
                   info = paste(name, type))
  }
  # within double precision the precision follows the scale: Omega(c X) = Omega(X) / c^2
  fit <- quiet_fit(base * 1e150)
  expect_equal(precision(fit, rule = "or") * 1e300, precision(base_fit, rule = "or"),
               tolerance = 1e-8)
  expect_true(all(is.finite(precision(fit, type = "desparsified"))))
})

test_that("gamma out of the range where the criterion can be computed is refused", {
  for (gamma in list(1e308, .Machine$double.xmax, 1e101)) {
    expect_error(robust_graph(base, gamma = gamma), "'gamma' must be at most 1e100")
    expect_error(reselect(base_fit, gamma = gamma, criterion = "columns"), "'gamma'")
  }
  # the largest gamma allowed still scores every level: the sparsest graph wins
  for (criterion in c("graph", "columns")) {
    chosen <- reselect(base_fit, gamma = 1e100, criterion = criterion)
    expect_true(all(is.finite(chosen$path$ebic)), info = criterion)
    expect_equal(chosen$path$edges_or[[chosen$selected]], min(chosen$path$edges_or),
                 info = criterion)
  }
})

test_that("a damaged fit is refused once, with the fields it lacks named", {
  damaged <- function(...) {
    fit <- base_fit
    changes <- list(...)
    for (field in names(changes)) fit[field] <- list(changes[[field]])
    fit
  }
  L <- length(base_fit$lambda_path)
  cases <- list(
    B_path = damaged(B_path = NULL),
    t_path = damaged(t_path = NULL),
    status_path = damaged(status_path = NULL),
    lambda_path = damaged(lambda_path = NULL),
    path_scores = damaged(path_scores = NULL),
    B = damaged(B = as.matrix(base_fit$B)),
    selected = damaged(selected = L + 1L),
    "t_path', 'status_path" = damaged(t_path = base_fit$t_path[, -1], status_path = 0L))
  accessors <- list(
    reselect = function(f) reselect(f, gamma = 1),
    coef = function(f) coef(f),
    edges = function(f) graph_edges(f),
    precision = function(f) precision(f),
    pvalues = function(f) pvalues(f),
    summary = function(f) summary(f),
    print = function(f) utils::capture.output(print(f)))
  for (field in names(cases)) for (a in names(accessors))
    expect_error(accessors[[a]](cases[[field]]), sprintf("damaged robust_graph fit: '%s'", field),
                 fixed = TRUE, info = paste(field, a))
})

test_that("arguments that would be ignored are refused", {
  L <- length(base_fit$lambda_path)
  expect_error(graph_edges(base_fit, fdr = 0.1, level = L + 1L), "'level'")
  expect_error(graph_edges(base_fit, fdr = 0.1, level = 1L), "'level'")
  expect_error(graph_edges(base_fit, fdr_method = "by"), "'fdr_method' needs 'fdr'")
  expect_error(graph_edges(base_fit, fdr_method = "liu"), "'fdr_method' needs 'fdr'")
})

test_that("update_theta refuses an invalid sparse B by the name 'B'", {
  p <- ncol(base)
  B <- Matrix::sparseMatrix(i = c(1:p, 2), j = c(1:p, 1), x = c(rep(1, p), -0.5))
  repeated <- B
  repeated@i[2] <- repeated@i[1]  # column 1 lists row 1 twice: an invalid dgCMatrix
  unsorted <- Matrix::sparseMatrix(i = c(1:p, 3), j = c(1:p, 2), x = c(rep(1, p), -0.5))
  second <- unsorted@p[[2]] + 1:2  # the two rows of column 2, swapped
  unsorted@i[second] <- unsorted@i[rev(second)]
  short <- B
  short@x <- short@x[-1]
  w <- rep(1, p)
  expect_error(update_theta(base, repeated, w, 3), "'B' is an invalid sparse matrix: column 1")
  expect_error(update_theta(base, unsorted, w, 3), "'B' is an invalid sparse matrix: column 2")
  expect_error(update_theta(base, short, w, 3), "'B' is an invalid sparse matrix")
  # the native entry refuses the repeated row too, by its own argument
  expect_error(.Call("prexa_update_theta_sparse", base, repeated@x, repeated@i, repeated@p,
                     w, 3, PACKAGE = "prexa"), "'Bi'")
  # a valid one gives the dense B's outlier matrix
  expect_identical(update_theta(base, B, w, 3), update_theta(base, as.matrix(B), w, 3))
})

test_that("plot passes '...' on to every panel, a title or colours included", {
  pdf(NULL)
  on.exit(dev.off())
  for (which in c("B", "graph", "flagged", "path")) {
    expect_silent(plot(base_fit, which = which, main = "a title"))
    expect_silent(plot(base_fit, which = which, col = "red"))
  }
})
