srL_B <- function(X, Theta = NULL, lambda, solver = c("cd", "scs"), random = 0L,
                  threads = getOption("prexa.threads", 0L), cluster = NULL,
                  block_size = NULL, sparse = FALSE) {
  threads <- as_threads(threads, argument_source("threads", "prexa.threads", missing(threads)))
  srl_fit(X, Theta, lambda, solver, random, threads, cluster, block_size, sparse)
}

# srL_B's work.  `products`, an environment, keeps what the column solves of
# calls on the same X and Theta share (X'X and X'Theta on the Gram route):
# formed by the first such call, reused by the others, which are solved
# exactly as they would be without it.
srl_fit <- function(X, Theta, lambda, solver, random, threads, cluster, block_size,
                    sparse, products = NULL) {
  X <- as_data_matrix(X, finite = TRUE)
  Theta <- as_matching_matrix(Theta, X, "Theta", finite = TRUE)
  lambda <- as_number(lambda, "lambda", finite = FALSE)
  solver <- as_choice(solver, c("cd", "scs"), "solver")
  random <- as_whole_number(random, "random")
  threads <- as_threads(threads)
  selector <- if (solver == "scs") 1L else 0L
  if (!is.null(block_size)) block_size <- as_whole_number(block_size, "block_size", lower = 1L)
  if (!identical(sparse, TRUE) && !identical(sparse, FALSE))
    stop_arg("'sparse' must be TRUE or FALSE")
  fit <- if (!is.null(cluster))
    srl_on_cluster(X, Theta, lambda, selector, random, threads, cluster, block_size, sparse)
  else
    .Call("prexa_srl_fit", X, Theta, lambda, selector, random, threads, gram_budget(),
          shared_products(products, X, Theta, lambda, selector, threads), sparse,
          PACKAGE = "prexa")
  warn_unconverged("srL_B", fit$status, c("1" = paste(
    "the column solves did not all converge;",
    if (solver == "cd") "coordinate descent used up its sweep budget in some columns"
    else "the cone solver did not solve some columns to its tolerance")))
  if (sparse) fit$B <- dgc_from_slots(fit$B, ncol(X), "srL_B(sparse = TRUE)")
  fit
}


# The memory budget, in bytes, of the shared products of srL_B's coordinate
# descent (X'X, and X'Theta with Theta: p^2 doubles each): within it the
# columns are solved from them, beyond it from columns of X'X computed as they
# are needed.  getOption("prexa.gram_budget"); NULL: 4 GiB.
gram_budget <- function() {
  budget <- getOption("prexa.gram_budget")
  if (is.null(budget)) return(4 * 1024^3)
  if (!is.numeric(budget) || length(budget) != 1L || is.na(budget) || budget < 0)
    stop_arg("option 'prexa.gram_budget' must be one number of bytes, at least 0 (Inf: no bound)")
  as.double(budget)
}

# The shared products for X and Theta kept in `products` (NULL: none kept),
# formed and kept there when it holds those of other data, another solver or
# another budget.
shared_products <- function(products, X, Theta, lambda, selector, threads) {
  if (is.null(products)) return(NULL)
  key <- list(selector = selector, budget = gram_budget())
  same <- !is.null(products$shared) && identical(products$key, key) &&
    identical(products$X, X) && identical(products$Theta, Theta)
  if (!same) {
    # the old products go first: they may be as large as the new ones
    release_products(products)
    products$shared <- .Call("prexa_srl_prepare", X, Theta, lambda, selector, threads,
                             key$budget, PACKAGE = "prexa")
    products$X <- X
    products$Theta <- Theta
    products$key <- key
  }
  products$shared
}

# Frees the shared products kept in `products` at once (X'X takes p^2 doubles
# on the heap, which R's collector would only free at its next run).
release_products <- function(products) {
  if (!is.null(products$shared))
    .Call("prexa_srl_release", products$shared, PACKAGE = "prexa")
  rm(list = intersect(c("shared", "X", "Theta", "key"), ls(products)), envir = products)
  invisible()
}
