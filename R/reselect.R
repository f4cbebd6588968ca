# A new selection from the path stored in a robust_graph fit, without
# refitting: another criterion or gamma, or a level chosen by hand.

reselect <- function(fit, criterion = fit$criterion, gamma = fit$gamma, level = NULL,
                     noise_share = fit$noise_share) {
  if (!inherits(fit, "robust_graph")) stop_arg("'fit' must be a robust_graph fit")
  L <- length(fit$lambda_path)
  if (is.null(fit$path_scores))
    stop_arg("'fit' stores no scores of its path (fitted by an earlier version): refit it")
  criterion <- as_choice(criterion, graph_criteria(), "criterion")
  gamma <- as_number(gamma, "gamma", lower = 0)
  noise_share <- as_share(noise_share, "noise_share")
  if (is.null(level)) {
    choice <- select_level(fit$path_scores, gamma, criterion, noise_share)
  } else {
    if (!is.numeric(level) || length(level) != 1L || is.na(level) || level != round(level) ||
        level < 1 || level > L)
      stop_arg(sprintf("'level' must be NULL or one level number from 1 to %d", L))
    choice <- select_level(fit$path_scores, gamma, criterion, noise_share)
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
