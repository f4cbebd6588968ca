# The outlier loop of robust_graph(): flagging rows through the outlier
# matrix Theta at the theory-driven level, its threshold on heavy tails, and
# the rows put on a common scale.

# The outer loop of outlier updates and refits at one level, from the rows
# far from the column medians (coordinate_outliers(); none unless trim).
# Each round measures the distance of every row from the current fit,
# updates Theta with the threshold of outlier_threshold() and refits; the
# loop ends when the flagged rows and B no longer change, when a set of
# flagged rows comes back (trim), or after max_rounds rounds.  The fit
# returned always belongs to the flagged rows and Theta returned with it.
# `first_fit`, when given, replaces the first fit (the cell stage's last
# fit, which leaves out the rows far from the medians); the caller then
# refits the result on the rows flagged.
detect_outliers <- function(X, level, s, progress, first_fit = NULL) {
  started <- proc.time()[["elapsed"]]
  n <- nrow(X)
  Theta <- matrix(0, n, ncol(X))
  # the first fit leaves out the rows far from every column's median; the
  # first round decides on them
  flagged <- if (s$refit == "trim" && s$max_rounds > 0L) coordinate_outliers(X) else
    rep(FALSE, n)
  design <- graph_design(X, flagged, Theta, s)
  fit <- if (is.null(first_fit)) fit_design(design, level, s) else first_fit
  round <- 0L
  stop_reason <- "no outlier updates (max_rounds = 0)"
  majority <- FALSE
  threshold <- s$theta_lambda
  seen <- key_of(flagged)
  while (round < s$max_rounds) {
    round <- round + 1L
    distance <- row_distances(design$Z, fit)
    threshold <- outlier_threshold(distance, s$theta_lambda, s$outlier_spread)
    Theta_z <- update_theta(design$Z, fit$B, fit$weights, threshold)
    new_flagged <- rowSums(Theta_z != 0) > 0
    if (progress)
      message(sprintf("round %d: %d rows flagged, %d edges (OR rule)", round,
                      sum(new_flagged), count_edges(fit$B, "or")))
    if (sum(new_flagged) > n / 2) {
      majority <- TRUE
      stop_reason <- "stopped: more than half of the rows would be flagged; kept the previous set"
      break
    }
    same_rows <- identical(new_flagged, flagged)
    flagged <- new_flagged
    Theta <- Theta_z * rep(fit$scale, each = n)
    if (same_rows && s$refit == "trim") {
      # the same rows give the same fit
      stop_reason <- "converged: flagged rows and B unchanged"
      break
    }
    design <- graph_design(X, flagged, Theta, s)
    new_fit <- fit_design(design, level, s)
    B_change <- largest_change(new_fit$B, fit$B)
    fit <- new_fit
    if (same_rows && B_change <= s$tol) {
      stop_reason <- "converged: flagged rows and B unchanged"
      break
    }
    key <- key_of(flagged)
    if (s$refit == "trim" && key %in% seen) {
      stop_reason <- "stopped: the flagged rows repeat an earlier set"
      break
    }
    seen <- c(seen, key)
    if (round == s$max_rounds)
      stop_reason <- sprintf("stopped: max_rounds = %d reached before convergence",
                             s$max_rounds)
  }
  distance <- row_distances(design$Z, fit)
  if (!majority && round > 0L) majority <- majority_apart(distance)
  list(fit = fit, design = design, Theta = Theta, flagged = flagged,
       distance = distance, threshold = threshold,
       majority = majority, rounds = round, stop = stop_reason,
       seconds = proc.time()[["elapsed"]] - started)
}

# The rows whose robustly standardised entries, (x_ij - median_j) / spread_j
# (robust_columns(), unless given), have a sum of squares beyond the 0.999 quantile of
# chi^2_p.  A row shifted in every column by the same amount in a graph of
# few variables can be absorbed by regressions fitted with it (the shift
# becomes a common factor the regressions explain); a first fit without
# these rows measures every row against the bulk.  The loop's rounds then
# decide every row anew.
coordinate_outliers <- function(X, robust = robust_columns(X)) {
  robust$spread[!(robust$spread > 0)] <- 1
  distance2 <- .Call("prexa_robust_distances", X, robust$center, robust$spread,
                     PACKAGE = "prexa")
  far <- distance2 > stats::qchisq(0.999, ncol(X))
  if (sum(far) > nrow(X) / 2) rep(FALSE, nrow(X)) else far
}

# Whether the log distances of the rows spread more than twice as much (by
# their MAD) as those of Gaussian rows, whose squared distances are about
# chi^2_p: the bulk is heavy-tailed or its scale changes from row to row
# (the ratio on Gaussian and heavy-tailed rows: docs/design.md).
heavy_tailed <- function(distance, p) {
  log_d <- log(pmax(distance, .Machine$double.xmin))
  gaussian <- log(stats::qchisq(0.75, p) / stats::qchisq(0.25, p)) / (4 * stats::qnorm(0.75))
  stats::mad(log_d) > 2 * gaussian
}

# The rows on a common scale: centred by the column medians and divided by
# their distance relative to the median distance.  Rows X_i = s_i Z_i, Z_i
# Gaussian (multivariate t, volatility that changes over time), have the
# same graph as Z; least squares on them is ruled by the rows of largest
# s_i, the rescaled rows weigh alike.
rescale_rows <- function(X, distance) {
  scale <- distance / stats::median(distance)
  scale[!(scale > 0)] <- 1
  median <- apply(X, 2L, stats::median)
  X_centred <- X - rep(median, each = nrow(X))
  list(X = X_centred / scale, scale = scale, median = median)
}

# The loop's result with the fit at lambda0 refitted on the rescaled rows,
# the flagged rows still set aside.
refit_rescaled <- function(X_fit, detected, level, s) {
  design <- graph_design(X_fit, detected$flagged, matrix(0, nrow(X_fit), ncol(X_fit)), s)
  detected$design <- design
  detected$fit <- fit_design(design, level, s)
  detected
}

# Distance of every row of Z from a fit, on the scale of the Theta penalty:
# update_theta flags a row when its distance exceeds the penalty.  In native
# code from the nonzeros of B, one column of Z B at a time: the bits of
# sqrt(rowSums((Z B / w)^2)) without the n x p product.
row_distances <- function(Z, fit) {
  .Call("prexa_row_distances", Z, fit$B@p, fit$B@i, fit$B@x, as.double(fit$weights),
        PACKAGE = "prexa")
}

# max |B1 - B2| over the entries of two sparse p x p matrices, from their
# nonzeros: an entry held by one only differs by its value.
largest_change <- function(B1, B2) {
  p <- ncol(B1)
  key1 <- B1@i + p * rep.int(seq_len(p) - 1, diff(B1@p))
  key2 <- B2@i + p * rep.int(seq_len(p) - 1, diff(B2@p))
  both <- match(key1, key2)
  common <- !is.na(both)
  in_B1 <- rep(FALSE, length(key2))
  in_B1[both[common]] <- TRUE
  max(abs(B1@x[common] - B2@x[both[common]]), abs(B1@x[!common]), abs(B2@x[!in_B1]), 0)
}

# The threshold on the distances in one round: the Gaussian one
# (theta_lambda), raised to median + spread * MAD of the log distances of
# all rows when those are more dispersed than Gaussian rows would be.  Heavy
# tails and changing volatility widen the distribution of the log distances
# of the bulk; a fixed Gaussian threshold then flags ever more ordinary rows
# as each refit on fewer rows shrinks the residual scales.  Median and MAD
# over all rows ignore any minority of outliers.
outlier_threshold <- function(distance, theta_lambda, spread) {
  if (!is.finite(spread)) return(theta_lambda)
  log_d <- log(pmax(distance, .Machine$double.xmin))
  robust <- exp(stats::median(log_d) + spread * stats::mad(log_d))
  max(theta_lambda, if (is.finite(robust)) robust else theta_lambda)
}

key_of <- function(flagged) paste(which(flagged), collapse = ",")

# Whether the rows split into two groups of distances, the farther one a
# majority: a set of outlying rows larger than the bulk hides from a
# threshold calibrated on all rows (its median lies among them), but the
# log distances then show a gap far wider than the spread within either
# group.  Unimodal data, heavy-tailed or not, have no such gap between the
# 10 % and 90 % quantiles.
majority_apart <- function(distance) {
  n <- length(distance)
  log_d <- sort(log(pmax(distance, .Machine$double.xmin)))
  inner <- seq(max(2L, floor(0.1 * n)), min(n, ceiling(0.9 * n)))
  if (length(inner) < 2L) return(FALSE)
  gaps <- diff(log_d)[inner - 1L]
  k <- inner[which.max(gaps)] - 1L    # the gap lies between rows k and k + 1
  if (n - k <= n / 2) return(FALSE)
  spread <- max(stats::mad(log_d[seq_len(k)]), stats::mad(log_d[-seq_len(k)]))
  max(gaps) > 3 * spread
}

# The share of outlying rows the outlier loop can set aside is a minority:
# the caller learns when the data are beyond it.
majority_warning <- function(detected, n) {
  sprintf(paste("more than half of the %d rows look outlying (%s): the outlier loop",
                "cannot set a majority aside, and the graph may describe the outliers rather",
                "than the bulk (%d rows flagged)"),
          n, if (grepl("half", detected$stop)) "more than half would be flagged" else
            "the distances of most rows lie far apart from the rest",
          sum(detected$flagged))
}

# The multiple of the MAD of the log distances above their median where the
# outlier threshold starts when it exceeds the Gaussian one: few ordinary
# rows flagged under heavy tails, every shifted row found (docs/design.md).
outlier_spread <- function() 3

# The outlier loop at the theory-driven level on X, with the rows put on a
# common scale when their bulk is heavy-tailed or its volatility changes
# (refit = "trim" only): the loop's result and the rows the path is fitted
# on (with their scale and the column medians when rescaled).  With refit =
# "trim" the flagged rows may be found on cells pulled in less far than
# those the path is fitted to (X_fit): the loop's fit at the theory-driven
# level is then refitted on X_fit.
graph_outliers <- function(X, lambda0, settings, progress, X_fit = X, first_fit = NULL) {
  # the loop starts from the cell stage's fit only when its result is
  # refitted on X_fit anyway
  refitted <- !identical(X_fit, X)
  detected <- detect_outliers(X, lambda0, settings, progress, if (refitted) first_fit)
  if (detected$majority)
    warning(majority_warning(detected, nrow(X)), call. = FALSE)
  # heavy tails or changing volatility: the rows are fitted on a common scale
  heavy <- settings$refit == "trim" && !detected$majority && detected$rounds > 0L &&
    heavy_tailed(detected$distance, ncol(X))
  rows <- if (heavy) rescale_rows(X_fit, detected$distance) else list(X = X_fit)
  if (heavy || refitted) detected <- refit_rescaled(rows$X, detected, lambda0, settings)
  list(detected = detected, rows = rows)
}
