# A new selection from the path stored in a robust_graph fit, without
# refitting: another criterion or gamma, or a level chosen by hand.

reselect <- function(fit, criterion = fit$criterion, gamma = fit$gamma, level = NULL,
                     noise_share = fit$noise_share) {
  check_fit(fit)
  L <- length(fit$lambda_path)
  criterion <- as_choice(criterion, graph_criteria(), "criterion")
  gamma <- as_gamma(gamma)
  noise_share <- as_share(noise_share, "noise_share")
  scores <- path_scores_of(fit)
  if (is.null(level)) {
    choice <- select_level(scores, gamma, criterion, noise_share)
  } else {
    if (!is.numeric(level) || length(level) != 1L || is.na(level) || level != round(level) ||
        level < 1 || level > L)
      stop_arg(sprintf("'level' must be NULL or one level number from 1 to %d", L))
    choice <- select_level(scores, gamma, criterion, noise_share)
    choice$selected <- as.integer(level)
    choice$position <- "chosen"
  }
  selected <- choice$selected
  fit$selected <- selected
  fit$position <- choice$position
  fit$null_like <- choice$null_like
  fit$criterion <- criterion
  fit$gamma <- gamma
  fit$noise_share <- noise_share
  fit$lambda <- fit$lambda_path[[selected]]
  fit$path$criterion <- choice$score
  if (L > 1L) {
    fit$B <- fit$B_path[[selected]]
    fit$t <- fit$t_path[, selected]
    fit$status <- fit$status_path[[selected]]
  }
  fit
}

# The path's scores of a fit, with the theory-driven level the noise
# criterion reads (fits saved before it was kept there hold it as
# lambda_default).
path_scores_of <- function(fit) {
  scores <- fit$path_scores
  if (is.null(scores$lambda0)) scores$lambda0 <- fit$lambda_default
  scores
}

# The fields of a robust_graph fit that reselect() and the accessors read,
# each with what it must be for a fit of p variables and L levels.  A fit
# whose fields were removed or replaced gets one error naming them all,
# instead of a failure deep inside (or a result with fields missing).
fit_field_checks <- list(
  dim = function(x, p, L) is.numeric(x) && length(x) == 2L && !anyNA(x),
  B = function(x, p, L) is_square_dgc(x, p),
  lambda_path = function(x, p, L) is.numeric(x) && length(x) >= 1L && !anyNA(x),
  selected = function(x, p, L) is.numeric(x) && length(x) == 1L && !is.na(x) && x >= 1 && x <= L,
  B_path = function(x, p, L) if (L == 1L) is.null(x) else
    is.list(x) && length(x) == L && all(vapply(x, is_square_dgc, TRUE, p = p)),
  t_path = function(x, p, L) if (L == 1L) is.null(x) else
    is.numeric(x) && identical(dim(x), c(p, L)),
  status_path = function(x, p, L) is.numeric(x) && length(x) == L && !anyNA(x),
  path = function(x, p, L) is.data.frame(x) && nrow(x) == L,
  path_scores = function(x, p, L) is.list(x) && is.numeric(x$m) && length(x$m) == 1L &&
    identical(dim(x$rss), c(p, L)) && identical(dim(x$degree), c(p, L)) &&
    length(x$edges_or) == L && is.numeric(x$edges_theory) &&
    is.numeric(x$lambda) && length(x$lambda) == L && is.numeric(x$spread) &&
    length(x$spread) == p,
  center = function(x, p, L) is.numeric(x) && length(x) == p,
  scale = function(x, p, L) is.numeric(x) && length(x) == p,
  t = function(x, p, L) is.numeric(x) && length(x) == p,
  status = function(x, p, L) is.numeric(x) && length(x) == 1L && !is.na(x),
  criterion = function(x, p, L) is.character(x) && length(x) == 1L,
  gamma = function(x, p, L) is.numeric(x) && length(x) == 1L && !is.na(x),
  noise_share = function(x, p, L) is.numeric(x) && length(x) == 1L && !is.na(x),
  inference = function(x, p, L) is.list(x) && is.numeric(x$m) && length(x$m) == 1L &&
    is.matrix(x$Y) && ncol(x$Y) == p && is_square_dgc(x$B, p))

is_square_dgc <- function(x, p) methods::is(x, "dgCMatrix") && identical(x@Dim, c(p, p))

# `fit` checked once: a robust_graph fit whose fields hold what they must.
check_fit <- function(fit, arg = "fit") {
  if (!inherits(fit, "robust_graph")) stop_arg(sprintf("'%s' must be a robust_graph fit", arg))
  p <- if (is.numeric(fit$dim) && length(fit$dim) == 2L) as.integer(fit$dim[[2]]) else NA
  L <- length(fit$lambda_path)
  ok <- vapply(names(fit_field_checks), function(name)
    isTRUE(!is.na(p) && fit_field_checks[[name]](fit[[name]], p, L)), TRUE)
  if (!all(ok))
    stop_arg(sprintf(paste("'%s' is a damaged robust_graph fit: %s missing or malformed;",
                           "refit it with robust_graph()"), arg,
                     paste(sprintf("'%s'", names(ok)[!ok]), collapse = ", ")))
  invisible(fit)
}
