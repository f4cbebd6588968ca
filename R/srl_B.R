srL_B <- function(X, Theta = NULL, lambda, solver = c("cd", "scs"), random = 0L,
                  threads = getOption("prexa.threads", 0L), cluster = NULL,
                  block_size = NULL) {
  X <- as_data_matrix(X, finite = TRUE)
  Theta <- as_matching_matrix(Theta, X, "Theta", finite = TRUE)
  lambda <- as_number(lambda, "lambda", lower = 0)
  solver <- as_choice(solver, c("cd", "scs"), "solver")
  random <- as_whole_number(random, "random")
  threads <- resolve_threads(threads, nrow(X), ncol(X))
  selector <- if (solver == "scs") 1L else 0L
  if (!is.null(block_size)) block_size <- as_whole_number(block_size, "block_size", lower = 1L)
  if (!is.null(cluster))
    return(srl_on_cluster(X, Theta, lambda, selector, random, threads, cluster, block_size))
  .Call("srL_B", X, Theta, lambda, selector, random, threads, PACKAGE = "prexa")
}
