srL_B <- function(X, Theta = NULL, lambda, solver = c("cd", "scs"), random = 0L,
                  threads = getOption("prexa.threads", 0L), cluster = NULL,
                  block_size = NULL, sparse = FALSE) {
  X <- as_data_matrix(X, finite = TRUE)
  Theta <- as_matching_matrix(Theta, X, "Theta", finite = TRUE)
  lambda <- as_number(lambda, "lambda", lower = 0)
  solver <- as_choice(solver, c("cd", "scs"), "solver")
  random <- as_whole_number(random, "random")
  threads <- resolve_threads(threads, nrow(X), ncol(X))
  selector <- if (solver == "scs") 1L else 0L
  if (!is.null(block_size)) block_size <- as_whole_number(block_size, "block_size", lower = 1L)
  fit <- if (!is.null(cluster))
    srl_on_cluster(X, Theta, lambda, selector, random, threads, cluster, block_size)
  else
    .Call("prexa_srl_budget", X, Theta, lambda, selector, random, threads,
          gram_budget(), PACKAGE = "prexa")
  warn_unconverged("srL_B", fit$status, c("1" = paste(
    "the column solves did not all converge;",
    if (solver == "cd") "coordinate descent used up its sweep budget in some columns"
    else "the cone solver did not solve some columns to its tolerance")))
  if (isTRUE(sparse)) fit$B <- as_dgc(fit$B, "srL_B(sparse = TRUE)")
  else if (!identical(sparse, FALSE)) stop_arg("'sparse' must be TRUE or FALSE")
  fit
}


# The memory budget, in bytes, of the shared products of srL_B's coordinate
# descent (X'X, and X'Theta with Theta: p^2 doubles each): within it the
# columns are solved from them, beyond it from columns of X'X computed as they
# are needed.  getOption("prexa.gram_budget"); NULL: 2 GiB.
gram_budget <- function() {
  budget <- getOption("prexa.gram_budget")
  if (is.null(budget)) return(2 * 1024^3)
  if (!is.numeric(budget) || length(budget) != 1L || is.na(budget) || budget < 0)
    stop_arg("option 'prexa.gram_budget' must be one number of bytes, at least 0 (Inf: no bound)")
  as.double(budget)
}
