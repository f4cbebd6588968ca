# Methods for "robust_graph" objects: print, summary, coef, plot and the edge
# accessor graph_edges() (a name that igraph's, network's and sna's functions
# do not mask when those packages are attached after prexa).

graph_edges <- function(object, ...) UseMethod("graph_edges")

graph_edges.robust_graph <- function(object, rule = c("and", "or"),
                                     type = c("adjacency", "list", "sparse", "igraph"),
                                     level = NULL, fdr = NULL, fdr_method = c("bh", "liu"),
                                     ...) {
  check_fit(object, "object")
  rule <- as_choice(rule, c("and", "or"), "rule")
  type <- as_choice(type, c("adjacency", "list", "sparse", "igraph"), "type")
  if (type == "igraph") need_package("igraph", "type = \"igraph\"")
  if (is.null(fdr) && !missing(fdr_method))
    stop_arg("'fdr_method' needs 'fdr': give the false-discovery level too")
  if (!is.null(fdr)) {
    if (!is.null(level))
      stop_arg(paste("'level' cannot be combined with 'fdr': the p-values are those of the fit",
                     "at the theory-driven level, not of a level of the path"))
    return(fdr_edges(object, fdr, fdr_method, type))
  }
  levels <- edge_levels(object, level)
  one_level <- function(l) edges_of(coef(object, level = l), rule, type, variable_names(object))
  if (length(levels) == 1L) return(one_level(levels))
  stats::setNames(lapply(levels, one_level), sprintf("level %d", levels))
}

# The levels graph_edges() is asked for: NULL (the selected one), "all", or
# level numbers, checked by coef().
edge_levels <- function(object, level) {
  L <- length(object$lambda_path)
  if (is.null(level)) return(object$selected)
  if (identical(level, "all")) return(seq_len(L))
  coef(object, level = level)  # the check of the level numbers
  as.integer(level)
}

# The edges of one coefficient matrix B (a dgCMatrix) in the form `type`
# asks for.
edges_of <- function(B, rule, type, labels) {
  if (type == "adjacency") {
    A <- adjacency_of(B, rule)
    dimnames(A) <- dimnames(B)
    return(A)
  }
  edges <- edge_pairs(B, rule)
  pairs <- edges$pairs
  if (type == "sparse")
    return(Matrix::sparseMatrix(i = pairs[, 1], j = pairs[, 2], x = rep(TRUE, nrow(pairs)),
                                dims = dim(B), dimnames = dimnames(B), symmetric = TRUE))
  listed <- edge_table(pairs, labels, list(weight = unname(edges$weight)))
  if (type == "list") listed else edge_graph(listed, labels)
}

# The edge list: the pairs as column numbers (from < to), so that
# M[cbind(from, to)] reads any p x p matrix, named or not, with the variables'
# names beside them, and the columns of `values` (one value per pair).
edge_table <- function(pairs, labels, values) {
  from <- as.integer(pairs[, 1])
  to <- as.integer(pairs[, 2])
  data.frame(from = from, to = to, from_name = labels[from], to_name = labels[to],
             values, stringsAsFactors = FALSE, row.names = NULL)
}

# An undirected igraph graph of an edge list: one vertex per column, named
# after it (made unique: vertex names must differ), the list's value columns
# as edge attributes.
edge_graph <- function(listed, labels) {
  vertex <- make.unique(labels)
  edges <- data.frame(from = vertex[listed$from], to = vertex[listed$to],
                      listed[setdiff(names(listed), c("from", "to", "from_name", "to_name"))],
                      stringsAsFactors = FALSE)
  igraph::graph_from_data_frame(edges, directed = FALSE,
                                vertices = data.frame(name = vertex, stringsAsFactors = FALSE))
}

need_package <- function(pkg, what) {
  if (!requireNamespace(pkg, quietly = TRUE))
    stop_arg(sprintf("%s needs the '%s' package: install.packages(\"%s\")", what, pkg, pkg))
}

# B of a level (the layout of srL_B, standardised scale), or with
# scale = "data" the coefficients of every regression on the scale of X.
# One level gives one dgCMatrix, several (or "all") a list of them.
coef.robust_graph <- function(object, level = NULL, scale = c("standardized", "data"), ...) {
  check_fit(object, "object")
  scale <- as_choice(scale, c("standardized", "data"), "scale")
  B <- coef_B(object, level)
  one <- function(B) {
    if (scale == "data") B <- data_scale_coef(B, object$center, object$scale)
    methods::new("graph_coef", B)
  }
  if (is.list(B)) lapply(B, one) else one(B)
}

# What coef() returns: a dgCMatrix (every method of the Matrix package applies,
# and is(x, "dgCMatrix") holds) that prints with its column names, which
# Matrix's print leaves out from ten columns on.
methods::setClass("graph_coef", contains = "dgCMatrix")

print_coef <- function(x, col.names = TRUE, ...) {
  Matrix::printSpMatrix2(methods::as(x, "dgCMatrix"), col.names = col.names, ...)
  invisible(x)
}

methods::setMethod("show", "graph_coef", function(object) print_coef(object))
methods::setMethod("print", "graph_coef", function(x, ...) print_coef(x, ...))

coef_B <- function(object, level) {
  L <- length(object$lambda_path)
  if (is.null(level)) return(object$B)
  path <- if (L == 1L) list(object$B) else object$B_path
  if (identical(level, "all")) return(path)
  if (!is.numeric(level) || length(level) < 1L || anyNA(level) ||
      any(level != round(level)) || any(level < 1 | level > L))
    stop_arg(sprintf("'level' must be NULL, \"all\" or level numbers from 1 to %d", L))
  if (length(level) == 1L) return(path[[level]])
  path[level]
}

# The regressions of B on the scale of the data: with Z = (X - center) / scale,
# regression j is Z_j = -sum_k B[k, j] Z_k, that is
#   X_j = a_j + sum_k beta[k, j] X_k,  beta[k, j] = -B[k, j] scale_j / scale_k,
# a_j = center_j - sum_k beta[k, j] center_k.  Row 1 holds the intercepts a,
# the diagonal of the rest is 0.
# Returned as a dgCMatrix of p + 1 rows, from the nonzeros of B.
data_scale_coef <- function(B, center, scale) {
  p <- ncol(B)
  e <- off_diagonal(B)
  beta <- -e$x * (1 / scale[e$i]) * scale[e$j]  # scale_j / scale_k, without scale_j * scale_k
  intercept <- center - vapply(split(beta * center[e$i], factor(e$j, seq_len(p))), sum, 0)
  names <- rownames(B)
  if (is.null(names)) names <- as.character(seq_len(p))
  Matrix::sparseMatrix(i = c(rep(1L, p), e$i + 1L), j = c(seq_len(p), e$j),
                       x = c(unname(intercept), beta), dims = c(p + 1L, p),
                       dimnames = list(c("(Intercept)", names), names))
}

print.robust_graph <- function(x, ...) {
  check_fit(x, "x")
  n <- x$dim[["n"]]
  p <- x$dim[["p"]]
  cat(sprintf("Robust graph by the square-root Lasso (%s), n = %d, p = %d\n",
              solver_label(x$solver), n, p))
  cat(sprintf("  penalty level %.4g%s\n", x$lambda, level_note(x)))
  cat(sprintf("  edges: %d (AND rule), %d (OR rule) of %d possible\n",
              count_edges(x$B, "and"), count_edges(x$B, "or"), p * (p - 1L) / 2L))
  cat(cells_text(x, "  "), sep = "")
  cat(sprintf("  rows flagged as outliers: %s\n", flagged_text(x$flagged, n)))
  cat(sprintf("  outlier loop at the theory-driven level: %s after %d round%s (refit: %s)\n",
              x$stop, x$rounds, if (x$rounds == 1L) "" else "s", x$refit))
  if (!is.null(x$row_scale))
    cat("  heavy-tailed rows: the graph was fitted to the rows put on a common scale (row_scale)\n")
  if (x$status != 0L) cat("  warning: the solver did not converge in some regressions\n")
  cat(coef_note(x), "\n", sep = "")
  note <- position_note(x$position)
  if (!is.null(note)) cat(sprintf("  warning: %s\n", note))
  if (isTRUE(x$majority))
    cat("  warning: more than half of the rows look outlying; the graph may describe them\n")
  invisible(x)
}

summary.robust_graph <- function(object, ...) {
  check_fit(object, "object")
  p <- object$dim[["p"]]
  edges <- c(and = count_edges(object$B, "and"), or = count_edges(object$B, "or"))
  pairs_or <- edge_pairs(object$B, "or")$pairs
  structure(list(
    dim = object$dim, solver = object$solver, refit = object$refit,
    lambda = object$lambda, lambda_default = object$lambda_default,
    edges = edges,
    sparsity = 2 * edges / (p * (p - 1)),
    degree = summary(tabulate(c(pairs_or[, 1], pairs_or[, 2]), p)),
    nonzero = sum(column_degrees(object$B)),
    flagged = object$flagged, theta_lambda = object$theta_lambda,
    distance = object$distance, rounds = object$rounds, stop = object$stop,
    status = object$status, path = object$path, selected = object$selected,
    criterion = object$criterion, position = object$position, null_like = object$null_like,
    gamma = object$gamma, noise_share = object$noise_share,
    threshold = object$threshold, majority = object$majority,
    cells_text = cells_text(object, ""),
    fdr_edges = fdr_edge_counts(object),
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
  if (length(x$cells_text)) cat("\n", x$cells_text, sep = "")
  cat(sprintf("\nRows flagged as outliers (distance above %s%s): %s\n",
              format(x$threshold, digits = digits),
              if (x$threshold > x$theta_lambda) sprintf(
                ", raised from theta_lambda = %s to the spread of the distances",
                format(x$theta_lambda, digits = digits)) else "",
              flagged_text(x$flagged, n)))
  if (isTRUE(x$majority))
    cat("Warning: more than half of the rows look outlying; the graph may describe them\n")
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
    cat(sprintf("\nPath of %d levels (selected: level %d, %s):\n", nrow(x$path), x$selected,
                if (identical(x$position, "chosen")) "chosen by hand" else
                  selection_label(x$criterion, x$noise_share)))
    path <- x$path
    path$selected <- ifelse(seq_len(nrow(path)) == x$selected, "*", "")
    print(path, digits = digits, row.names = FALSE)
    if (isTRUE(x$null_like))
      cat(sprintf(paste("(the graph at the theory-driven level has at most 0.05 p edges, as noise",
                        "alone gives: the levels were scored by half the pseudo-likelihood",
                        "with gamma = %s)\n"), format(max(1, x$gamma))))
    note <- position_note(x$position)
    if (!is.null(note)) cat(sprintf("Warning: %s\n", note))
  }
  cat(sprintf("\nTime: %.3f s\n", x$seconds[["total"]]))
  invisible(x)
}

plot.robust_graph <- function(x, which = "B", level = NULL, ...) {
  check_fit(x, "x")
  panels <- c("B", "graph", "flagged", "path")
  if (is.null(which)) which <- "B"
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
  B <- coef_B(x, level)
  if (is.list(B))
    stop_arg("'level' must be NULL or the number of a single level of the path")
  for (panel in which)
    switch(panel,
           B = plot_coefficients(B, ...),
           graph = plot_graph(edge_pairs(B, "or")$pairs, variable_names(x), ...),
           flagged = plot_distances(x, ...),
           path = plot_path(x, ...))
  invisible(x)
}

# Calls a drawing function with a panel's own arguments, any of which the
# caller's `...` replaces (plot(fit, main = "a title") retitles the panel).
# Returns the arguments it drew with.
call_with_defaults <- function(draw, defaults, ...) {
  args <- utils::modifyList(defaults, list(...))
  do.call(draw, args)
  invisible(args)
}

# The heat map of |B| off the diagonal, with its colour key in the right
# margin.  Beyond `heat_cells` variables a side, each cell is a block of
# variables showing its largest |B|, as the subtitle says.
plot_coefficients <- function(B, ...) {
  p <- nrow(B)
  grid <- heat_grid(B, heat_cells)
  k <- nrow(grid$z)
  breaks <- pmin(c(0, seq_len(k) * grid$block), p) + 0.5
  op <- graphics::par(mar = pmax(graphics::par("mar"), c(0, 0, 0, 4.1)))
  on.exit(graphics::par(op))
  largest <- max(grid$z)
  drawn <- call_with_defaults(graphics::image, list(
    x = breaks, y = breaks, z = t(grid$z)[, k:1, drop = FALSE],
    zlim = c(0, if (largest > 0) largest else 1),
    col = grDevices::hcl.colors(32L, "Blues", rev = TRUE),
    xlab = "regression (column of B)", ylab = "variable (row of B)",
    axes = FALSE, main = "|B| off the diagonal"), ...)
  ticks <- pretty(seq_len(p))
  ticks <- ticks[ticks >= 1 & ticks <= p]
  graphics::axis(1L, at = ticks)
  graphics::axis(2L, at = p + 1 - ticks, labels = ticks)
  graphics::box()
  if (grid$block > 1L)
    graphics::mtext(sprintf("largest |B| per block of %d x %d variables", grid$block, grid$block),
                    side = 3, line = 0.25, cex = 0.8 * graphics::par("cex"))
  colour_key(drawn$col, drawn$zlim)
}

heat_cells <- 400L  # cells a side of the heat map at most

# |B| off the diagonal (rows: variables, columns: regressions) as a k x k
# matrix of blocks of `block` variables a side, each holding the largest
# |B| in it; block 1 (the matrix itself) up to `cells` variables.  Read from
# the nonzeros of B.
heat_grid <- function(B, cells) {
  p <- nrow(B)
  block <- as.integer(ceiling(p / cells))
  k <- as.integer(ceiling(p / block))
  e <- off_diagonal(B)
  size <- abs(e$x)
  cell <- ((e$j - 1L) %/% block) * k + (e$i - 1L) %/% block + 1
  z <- matrix(0, k, k)
  # assigned in increasing order: each cell keeps its largest value
  up <- order(size)
  z[cell[up]] <- size[up]
  list(z = z, block = block)
}

# A vertical colour key of the colours `col` over the values `zlim`, in the
# right margin of the current plot.
colour_key <- function(col, zlim) {
  usr <- graphics::par("usr")
  per_inch <- diff(usr[1:2]) / graphics::par("pin")[1]
  left <- usr[2] + 0.15 * per_inch
  right <- left + 0.15 * per_inch
  edges <- seq(usr[3], usr[4], length.out = length(col) + 1L)
  graphics::rect(left, utils::head(edges, -1L), right, edges[-1L], col = col, border = NA,
                 xpd = TRUE)
  graphics::rect(left, usr[3], right, usr[4], xpd = TRUE)
  ticks <- pretty(zlim, n = 4L)
  ticks <- ticks[ticks >= zlim[1] & ticks <= zlim[2]]
  graphics::axis(4L, at = usr[3] + (ticks - zlim[1]) / diff(zlim) * diff(usr[3:4]),
                 labels = format(ticks), pos = right, las = 1L, cex.axis = 0.8)
  graphics::text((left + right) / 2, usr[4], "|B|", pos = 3, xpd = TRUE, cex = 0.8)
}

# The graph on a circle, its edges the rows of `pairs` (the OR rule's).  The
# labels stand radially outside the circle: all of them where there is room,
# otherwise every k-th, which the subtitle says.  Sizes are worked out in
# inches on this panel.
plot_graph <- function(pairs, labels, ...) {
  p <- length(labels)
  # no axes: margins only for the title and the note below
  op <- graphics::par(mar = c(2, 1, 3, 1) + 0.1)
  on.exit(graphics::par(op))
  graphics::plot.new()
  half <- min(graphics::par("pin")) / 2
  layout <- circle_labels(labels, half)
  radius_in <- half / layout$extent
  # nodes no wider than 0.7 of their spacing on the circle, at most cex 1.2
  node_cex <- min(1.2, 0.7 * 2 * pi * radius_in / p / node_diameter(1))
  lim <- c(-1, 1) * layout$extent
  graphics::plot.window(lim, lim, asp = 1, ...)
  call_with_defaults(graphics::title,
                     list(main = sprintf("graph (OR rule, %d edge%s)", nrow(pairs),
                                               if (nrow(pairs) == 1L) "" else "s")), ...)
  if (!is.null(layout$note)) graphics::mtext(layout$note, side = 1, line = 0.5, cex = 0.8 * graphics::par("cex"))
  angle <- 2 * pi * (seq_len(p) - 1) / p
  xy <- cbind(cos(angle), sin(angle))
  graphics::segments(xy[pairs[, 1], 1], xy[pairs[, 1], 2], xy[pairs[, 2], 1],
                     xy[pairs[, 2], 2], col = "grey40")
  graphics::points(xy, pch = 21, bg = "white", cex = node_cex)
  # labels start just beyond the node symbols
  at <- 1 + (node_diameter(node_cex) / 2 + label_gap) / radius_in
  for (k in layout$shown) {
    degrees <- angle[k] * 180 / pi
    left <- degrees > 90 && degrees < 270
    graphics::text(at * xy[k, 1], at * xy[k, 2], labels[k], cex = layout$cex,
                   srt = if (left) degrees - 180 else degrees, adj = if (left) 1 else 0)
  }
}

label_gap <- 0.04  # inches between a node and its label

# The diameter in inches of the circle symbol (pch 21) at size cex.
node_diameter <- function(cex) 0.75 * cex * graphics::par("cex") * graphics::par("cin")[2]

# Which labels fit around a circle drawn in a square of half-width `half`
# inches: the first step k (every k-th label) and the largest text size, 0.7
# or 0.6, at which the shown labels stand at least the font's line spacing
# apart on the circle (as lines of text do: closer, radial labels run into
# one another), with room for the longest of them outside it.  Returns the
# labels shown, their size, the half-width of the plot in circle radii and a
# note when not all are shown.
circle_labels <- function(labels, half) {
  p <- length(labels)
  outside <- node_diameter(1.2) / 2 + label_gap + 0.05  # node, gap and a margin
  for (k in unique(c(1:5, 10, 20, 50, 10^(2:9), p))) {
    shown <- seq(1L, p, by = k)
    for (cex in label_sizes) {
      line <- line_spacing(cex)
      long <- max(graphics::strwidth(labels[shown], "inches", cex = cex))
      radius <- half - long - outside          # inches left for the circle
      if (radius < half / 2) next
      # the chord between the closest shown labels: k apart, or the last
      # and the first when k does not divide p
      steps <- min(k, p + 1L - shown[[length(shown)]], p / 2)
      if (2 * radius * sin(pi * steps / p) >= line || length(shown) == 1L)
        return(list(shown = shown, cex = cex, extent = half / radius,
                    note = if (k > 1L) sprintf("no room for all %d labels: every %s shown", p,
                                               ordinal(k)) else NULL))
    }
  }
  list(shown = integer(), cex = min(label_sizes), extent = 1.1, note = "no room for labels")
}

label_sizes <- c(0.7, 0.6)  # smaller text is hard to read

# The distance in inches between the baselines of lines of text at size cex.
line_spacing <- function(cex) cex * graphics::par("cex") * graphics::par("cin")[2]

ordinal <- function(k) {
  suffix <- if (k %% 100 %in% 11:13) "th" else
    switch(as.character(k %% 10), "1" = "st", "2" = "nd", "3" = "rd", "th")
  paste0(k, suffix)
}

plot_distances <- function(x, ...) {
  n <- x$dim[["n"]]
  bad <- seq_len(n) %in% x$flagged
  call_with_defaults(graphics::plot, list(
    x = seq_len(n), y = x$distance, log = if (all(x$distance > 0)) "y" else "",
    pch = ifelse(bad, 19, 1), col = ifelse(bad, "firebrick", "grey30"),
    xlab = "row", ylab = "distance from the fit",
    main = sprintf("rows flagged: %d", length(x$flagged))), ...)
  graphics::abline(h = x$threshold, lty = 2L)
}

# The criterion the level was selected by, against the level: the share of
# noise with its bound noise_share, or the extended BIC; the selected level
# filled and dashed, the theory-driven level dotted.  Levels whose supports
# could not be scored (an infinite criterion) are left out.
plot_path <- function(x, ...) {
  path <- x$path
  noise <- identical(x$criterion, "noise")
  score <- path$criterion
  scored <- is.finite(score)
  at <- x$selected
  key <- path_legend(x, noise)
  y <- c(score[scored], if (noise) c(0, x$noise_share))
  call_with_defaults(graphics::plot, list(
    x = path$lambda[scored], y = score[scored], type = "b", pch = 1, log = "x",
    xlim = range(path$lambda), ylim = if (length(y)) range(y) else c(0, 1),
    xlab = "penalty level", ylab = if (noise) "expected share of noise" else "extended BIC",
    main = "selection on the path"), ...)
  if (scored[[at]]) graphics::points(path$lambda[[at]], score[[at]], pch = 19)
  graphics::abline(v = x$lambda, lty = 2L)
  graphics::abline(v = x$lambda_default, lty = 3L, col = "grey50")
  if (noise) graphics::abline(h = x$noise_share, lty = 4L, col = "firebrick")
  reason <- if (noise) noise_stop_reason(x) else NULL
  if (!is.null(reason))
    graphics::mtext(reason, side = 3, line = 0.25, cex = 0.8 * graphics::par("cex"))
  corner <- emptiest_corner(path$lambda[scored], score[scored])
  graphics::legend(corner, legend = key$text, lty = key$lty, pch = key$pch, col = key$col,
                   cex = 0.7, bg = "white", box.lty = 0, inset = 0.02)
}

# Why the "noise" criterion stopped at the selected level (see noise_walk()),
# in a few words; NULL for a level chosen by hand.
noise_stop_reason <- function(x) {
  if (identical(x$position, "chosen")) return(NULL)
  walk <- noise_walk(noise_estimates(x$path_scores), x$noise_share, path_scores_of(x))
  reason <- switch(walk$stop,
    "first share" = "the first level's share is over noise_share",
    "end of path" = "no level below it on the path",
    "share" = "next level: share over noise_share",
    "local noise" = sprintf("next level: its new entries over %s%% noise",
                            format(100 * local_noise_limit())),
    "count" = "next level: its new entries within what noise brings")
  # the selected level is the one nearest lambda0 among those with the last
  # passed level's supports; the reason concerns the level after the last
  if (walk$last > x$selected && walk$stop != "first share")
    reason <- sprintf("same supports down to level %d; %s", walk$last, reason)
  reason
}

# Every line and symbol of the path panel, for its legend.
path_legend <- function(x, noise) {
  selected <- sprintf("selected (%d edges, OR)", x$path$edges_or[[x$selected]])
  criterion <- if (noise) "noise share" else sprintf("extended BIC (%s)", x$criterion)
  data.frame(
    text = c(criterion, selected, "theory-driven level",
             if (noise) sprintf("noise_share = %s", format(x$noise_share))),
    lty = c(1L, 2L, 3L, if (noise) 4L),
    pch = c(1, 19, NA, if (noise) NA),
    col = c("black", "black", "grey50", if (noise) "firebrick"),
    stringsAsFactors = FALSE)
}

# The corner of the plot region holding the fewest of the points (x, y),
# where a legend hides the least.
emptiest_corner <- function(x, y) {
  usr <- graphics::par("usr")
  if (graphics::par("xlog")) x <- log10(x)
  if (graphics::par("ylog")) y <- log10(y)
  right <- x > mean(usr[1:2])
  top <- y > mean(usr[3:4])
  counts <- c(topright = sum(right & top), topleft = sum(!right & top),
              bottomright = sum(right & !top), bottomleft = sum(!right & !top))
  names(counts)[[which.min(counts)]]
}

variable_names <- function(x) {
  labels <- rownames(x$B)
  if (is.null(labels)) labels <- as.character(seq_len(nrow(x$B)))
  labels
}

# What the cell stage did, one line each for the cells pulled in and the
# cells replaced (none for a fit that records neither).
cells_text <- function(x, indent) {
  n <- x$dim[["n"]]
  p <- x$dim[["p"]]
  c(if (isTRUE(x$winsorized > 0))
      sprintf("%scells pulled to %s robust sd of their column's median: %d of %d\n", indent,
              format(x$winsorize), x$winsorized, n * p),
    if (!is.null(x$cells) && length(x$cells@i))
      sprintf("%scells far from their regressions, replaced by the predictions: %d, in %d rows\n",
              indent, length(x$cells@i), length(unique(x$cells@i))))
}

# How the level was selected, for print and summary.
selection_label <- function(criterion, noise_share) {
  if (identical(criterion, "noise"))
    return(sprintf("by the expected noise among its coefficients (share at most %s)",
                   format(noise_share)))
  paste("by the extended BIC", criterion_label(criterion))
}

criterion_label <- function(criterion) {
  switch(criterion, graph = "of the graph",
         graph_sum = "of the graph (summed pseudo-likelihood)",
         graph_half = "of the graph (half the pseudo-likelihood)",
         "of the regressions, summed")
}

# What the position of the selected level on the path means, when it is not
# inside it (NULL otherwise): the criterion's minimum may lie beyond the path.
position_note <- function(position) {
  if (is.null(position)) return(NULL)
  switch(position,
    first = "the selected level is the largest of the path: the criterion may be met further above it",
    last = "the selected level is the smallest of the path: the criterion may fall further below it",
    `last scored` = "the selected level is the smallest whose supports could be scored (the next are too large)",
    `none scored` = "no level of the path could be scored (supports too large): the smallest level is returned",
    NULL)
}

solver_label <- function(solver) {
  if (solver == "cd") "coordinate descent" else "cone program, SCS"
}

level_note <- function(x) {
  ratio <- x$lambda / x$lambda_default
  note <- if (abs(ratio - 1) < 1e-12) " (the theory-driven level, 1.1 * qnorm(1 - 0.05 / (2 p)))" else
    sprintf(" (%.3g times the theory-driven level)", ratio)
  if (length(x$lambda_path) > 1L)
    note <- sprintf("%s, level %d of a path of %d, %s", note, x$selected,
                    length(x$lambda_path), if (identical(x$position, "chosen")) "chosen by hand" else
                      paste("selected", selection_label(x$criterion, x$noise_share)))
  note
}

# What coef() returns, for print: the scale and the sign of B.
coef_note <- function(x) {
  scaled <- if (isFALSE(x$standardize)) "centred columns" else "standardised columns"
  sprintf(paste0("  coef(): B on %s (column j: 1 at row j, minus the coefficients of ",
                 "regression j);\n          coef(x, scale = \"data\"): the coefficients on the scale of X"),
          scaled)
}

flagged_text <- function(flagged, n) {
  if (!length(flagged)) return("none")
  shown <- if (length(flagged) > 10L)
    paste(c(flagged[1:10], "..."), collapse = " ") else paste(flagged, collapse = " ")
  sprintf("%d of %d (%s)", length(flagged), n, shown)
}
