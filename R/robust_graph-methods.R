# Methods for "robust_graph" objects: print, summary, coef, plot and the edge
# accessor edges().

edges <- function(object, ...) UseMethod("edges")

edges.robust_graph <- function(object, rule = c("and", "or"),
                               type = c("adjacency", "list"), level = NULL,
                               fdr = NULL, fdr_method = c("bh", "liu"), ...) {
  if (!is.null(fdr)) return(fdr_edges(object, fdr, fdr_method, type))
  rule <- as_choice(rule, c("and", "or"), "rule")
  type <- as_choice(type, c("adjacency", "list"), "type")
  B <- coef(object, level = level)
  A <- adjacency_of(B, rule)
  dimnames(A) <- dimnames(B)
  if (type == "adjacency") return(A)
  pairs <- which(A & upper.tri(A), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
  labels <- variable_names(object)
  data.frame(from = labels[pairs[, 1]], to = labels[pairs[, 2]],
             weight = (abs(B[pairs]) + abs(B[pairs[, 2:1, drop = FALSE]])) / 2,
             stringsAsFactors = FALSE, row.names = NULL)
}

coef.robust_graph <- function(object, level = NULL, ...) {
  L <- length(object$lambda_path)
  if (is.null(level)) return(object$B)
  if (identical(level, "all")) {
    if (L == 1L) return(array(object$B, c(dim(object$B), 1L),
                              dimnames = c(dimnames(object$B), list(NULL))))
    return(object$B_path)
  }
  if (!is.numeric(level) || length(level) < 1L || anyNA(level) ||
      any(level != round(level)) || any(level < 1 | level > L))
    stop_arg(sprintf("'level' must be NULL, \"all\" or level numbers from 1 to %d", L))
  if (L == 1L) return(object$B)
  if (length(level) == 1L) return(object$B_path[, , level])
  object$B_path[, , level, drop = FALSE]
}

print.robust_graph <- function(x, ...) {
  n <- x$dim[["n"]]
  p <- x$dim[["p"]]
  cat(sprintf("Robust graph by the square-root Lasso (%s), n = %d, p = %d\n",
              solver_label(x$solver), n, p))
  cat(sprintf("  penalty level %.4g%s\n", x$lambda, level_note(x)))
  cat(sprintf("  edges: %d (AND rule), %d (OR rule) of %d possible\n",
              count_edges(x$B, "and"), count_edges(x$B, "or"), p * (p - 1L) / 2L))
  cat(sprintf("  rows flagged as outliers: %s\n", flagged_text(x$flagged, n)))
  cat(sprintf("  outlier loop at the theory-driven level: %s after %d round%s (refit: %s)\n",
              x$stop, x$rounds, if (x$rounds == 1L) "" else "s", x$refit))
  if (x$status != 0L) cat("  warning: the solver did not converge in some regressions\n")
  invisible(x)
}

summary.robust_graph <- function(object, ...) {
  p <- object$dim[["p"]]
  A_and <- adjacency_of(object$B, "and")
  A_or <- adjacency_of(object$B, "or")
  structure(list(
    dim = object$dim, solver = object$solver, refit = object$refit,
    lambda = object$lambda, lambda_default = object$lambda_default,
    edges = c(and = sum(A_and) / 2, or = sum(A_or) / 2),
    sparsity = c(and = sum(A_and) / (p * (p - 1)), or = sum(A_or) / (p * (p - 1))),
    degree = summary(rowSums(A_or)),
    nonzero = sum(object$B != 0 & row(object$B) != col(object$B)),
    flagged = object$flagged, theta_lambda = object$theta_lambda,
    distance = object$distance, rounds = object$rounds, stop = object$stop,
    status = object$status, path = object$path, selected = object$selected,
    criterion = object$criterion, fdr_edges = fdr_edge_counts(object),
    seconds = object$seconds, call = object$call), class = "summary.robust_graph")
}

print.summary.robust_graph <- function(x, digits = 4L, ...) {
  n <- x$dim[["n"]]
  p <- x$dim[["p"]]
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\nSquare-root Lasso (%s) of every column on the others, n = %d, p = %d\n",
              solver_label(x$solver), n, p))
  cat(sprintf("Penalty level: %s (theory-driven level 1.1 * qnorm(1 - 0.05 / (2 p)) = %s)\n",
              format(x$lambda, digits = digits), format(x$lambda_default, digits = digits)))
  cat(sprintf("Nonzero coefficients off the diagonal of B: %d of %d\n", x$nonzero,
              p * (p - 1L)))
  cat(sprintf("Edges: %d (AND rule, %.1f%% of pairs), %d (OR rule, %.1f%%)\n",
              x$edges[["and"]], 100 * x$sparsity[["and"]], x$edges[["or"]],
              100 * x$sparsity[["or"]]))
  if (length(x$fdr_edges))
    cat(sprintf("Edges by their p-values (theory-driven level), false-discovery rate %s: %s\n",
                paste(names(x$fdr_edges), collapse = " / "), paste(x$fdr_edges, collapse = " / ")))
  cat("Degree of the variables (OR rule):\n")
  print(x$degree, digits = digits)
  cat(sprintf("\nRows flagged as outliers (distance above %s): %s\n",
              format(x$theta_lambda, digits = digits), flagged_text(x$flagged, n)))
  if (length(x$flagged)) {
    cat("Largest distances:\n")
    top <- order(x$distance, decreasing = TRUE)[seq_len(min(5L, n))]
    print(stats::setNames(round(x$distance[top], 2L), top))
  }
  cat(sprintf("\nOutlier loop at the theory-driven level (refit: %s): %s after %d round%s\n",
              x$refit, x$stop, x$rounds, if (x$rounds == 1L) "" else "s"))
  cat(sprintf("Solver status: %s\n", if (x$status == 0L) "all regressions converged" else
    "some regressions did not converge"))
  if (nrow(x$path) > 1L) {
    cat(sprintf("\nPath of %d levels (selected: level %d, by the extended BIC %s):\n",
                nrow(x$path), x$selected, criterion_label(x$criterion)))
    path <- x$path
    path$selected <- ifelse(seq_len(nrow(path)) == x$selected, "*", "")
    print(path, digits = digits, row.names = FALSE)
  }
  cat(sprintf("\nTime: %.3f s\n", x$seconds[["total"]]))
  invisible(x)
}

plot.robust_graph <- function(x, which = NULL, level = NULL, ...) {
  panels <- c("B", "graph", "flagged", "path")
  if (is.null(which))
    which <- c("B", "flagged", if (length(x$lambda_path) > 1L) "path")
  if (!is.character(which) || !length(which) || anyNA(which) || !all(which %in% panels))
    stop_arg(sprintf("'which' must name panels among %s",
                     paste(sprintf('"%s"', panels), collapse = ", ")))
  if (identical(which, "path") && length(x$lambda_path) == 1L)
    stop_arg("'which' = \"path\" needs a fit with more than one penalty level")
  which <- setdiff(unique(which), if (length(x$lambda_path) == 1L) "path")
  if (length(which) > 1L) {
    op <- graphics::par(mfrow = c(1L, length(which)))
    on.exit(graphics::par(op))
  }
  B <- coef(x, level = level)
  if (length(dim(B)) != 2L)
    stop_arg("'level' must be NULL or the number of a single level of the path")
  for (panel in which)
    switch(panel,
           B = plot_coefficients(B, ...),
           graph = plot_graph(adjacency_of(B, "or"), variable_names(x), ...),
           flagged = plot_distances(x, ...),
           path = plot_path(x, ...))
  invisible(x)
}

plot_coefficients <- function(B, ...) {
  p <- nrow(B)
  off <- abs(B) * (row(B) != col(B))
  graphics::image(seq_len(p), seq_len(p), t(off)[, p:1, drop = FALSE],
                  col = grDevices::hcl.colors(32L, "Blues", rev = TRUE),
                  xlab = "regression (column of B)", ylab = "variable (row of B)",
                  axes = FALSE, main = "|B| off the diagonal", ...)
  ticks <- pretty(seq_len(p))
  ticks <- ticks[ticks >= 1 & ticks <= p]
  graphics::axis(1L, at = ticks)
  graphics::axis(2L, at = p + 1 - ticks, labels = ticks)
  graphics::box()
}

# The graph on a circle, edges by the OR rule.
plot_graph <- function(A, labels, ...) {
  p <- nrow(A)
  angle <- 2 * pi * (seq_len(p) - 1) / p
  xy <- cbind(cos(angle), sin(angle))
  graphics::plot(xy, type = "n", asp = 1, axes = FALSE, xlab = "", ylab = "",
                 xlim = c(-1.15, 1.15), ylim = c(-1.15, 1.15),
                 main = sprintf("graph (OR rule, %d edges)", sum(A) / 2), ...)
  pairs <- which(A & upper.tri(A), arr.ind = TRUE)
  graphics::segments(xy[pairs[, 1], 1], xy[pairs[, 1], 2], xy[pairs[, 2], 1],
                     xy[pairs[, 2], 2], col = "grey40")
  graphics::points(xy, pch = 21, bg = "white", cex = if (p > 50) 0.6 else 1.2)
  if (p <= 50) graphics::text(1.1 * xy, labels = labels, cex = 0.7)
}

plot_distances <- function(x, ...) {
  n <- x$dim[["n"]]
  bad <- seq_len(n) %in% x$flagged
  graphics::plot(seq_len(n), x$distance, log = if (all(x$distance > 0)) "y" else "",
                 pch = ifelse(bad, 19, 1), col = ifelse(bad, "firebrick", "grey30"),
                 xlab = "row", ylab = "distance from the fit",
                 main = sprintf("rows flagged: %d", length(x$flagged)), ...)
  graphics::abline(h = x$theta_lambda, lty = 2L)
}

plot_path <- function(x, ...) {
  path <- x$path
  graphics::plot(path$lambda, path$edges_or, type = "b", pch = 1, log = "x",
                 ylim = range(0, path$edges_or), xlab = "penalty level",
                 ylab = "edges", main = "path (OR: circles, AND: dots)", ...)
  graphics::lines(path$lambda, path$edges_and, type = "b", pch = 19)
  graphics::abline(v = x$lambda, lty = 2L)
  graphics::abline(v = x$lambda_default, lty = 3L, col = "grey50")
}

variable_names <- function(x) {
  labels <- rownames(x$B)
  if (is.null(labels)) labels <- as.character(seq_len(nrow(x$B)))
  labels
}

# objects from versions before the choice of criterion used the columns one
criterion_label <- function(criterion) {
  if (identical(criterion, "graph")) "of the graph" else "of the regressions, summed"
}

solver_label <- function(solver) {
  if (solver == "cd") "coordinate descent" else "cone program, SCS"
}

level_note <- function(x) {
  ratio <- x$lambda / x$lambda_default
  note <- if (abs(ratio - 1) < 1e-12) " (the theory-driven level, 1.1 * qnorm(1 - 0.05 / (2 p)))" else
    sprintf(" (%.3g times the theory-driven level)", ratio)
  if (length(x$lambda_path) > 1L)
    note <- sprintf("%s, level %d of a path of %d, selected by the extended BIC %s",
                    note, x$selected, length(x$lambda_path), criterion_label(x$criterion))
  note
}

flagged_text <- function(flagged, n) {
  if (!length(flagged)) return("none")
  shown <- if (length(flagged) > 10L)
    paste(c(flagged[1:10], "..."), collapse = " ") else paste(flagged, collapse = " ")
  sprintf("%d of %d (%s)", length(flagged), n, shown)
}
