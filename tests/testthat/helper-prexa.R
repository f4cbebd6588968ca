# Shared test helpers.

# Whether the tests run as on CRAN (NOT_CRAN unset), as testthat's
# skip_on_cran() decides.
on_cran <- function() !interactive() && !isTRUE(as.logical(Sys.getenv("NOT_CRAN", "false")))

# Thread counts for the tests: on CRAN at most two threads run at once, so
# the counts asked for are capped at 2 and the routines' own choice (the
# default, threads = 0) is capped by the option prexa.threads, here and in
# the child processes of the tests (child_header()).  Tests whose point is
# a larger team skip on CRAN.  Elsewhere the counts are used as given.
test_threads <- function(threads) if (on_cran()) pmin(threads, 2L) else threads
if (on_cran()) options(prexa.threads = 2L)

# The first lines of a child process's script: the libraries of this
# session, prexa loaded, and the thread option of this session.
child_header <- function() {
  c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressMessages(library(prexa))",
    if (!is.null(getOption("prexa.threads")))
      sprintf("options(prexa.threads = %s)", deparse(getOption("prexa.threads"))))
}

# Runs a native-backed call with gctorture on when PREXA_GCTORTURE=1, to
# expose protection errors; otherwise just evaluates it.
native <- function(expr) {
  if (identical(Sys.getenv("PREXA_GCTORTURE"), "1")) {
    gctorture(TRUE)
    on.exit(gctorture(FALSE))
  }
  expr
}

# Evaluates `code` (a string of R code) in a fresh R process with prexa loaded
# from the library the tests use, so that a crash fails a test instead of
# killing the run.  Returns list(status, output).
run_in_child <- function(code) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(child_header(), code), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(script)),
                                  stdout = TRUE, stderr = TRUE))
  list(status = attr(out, "status") %||% 0L, output = paste(out, collapse = "\n"))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Subgradient conditions of the square-root Lasso
#   minimise ||y - X b||_2 + sum_k pen_k |b_k|
# at b: X_k'r / ||r|| = pen_k sign(b_k) on the support, |X_k'r| / ||r|| <= pen_k
# off it.  Returns the largest violation.
sqrt_lasso_kkt <- function(X, y, b, pen) {
  r <- drop(y - X %*% b)
  g <- drop(crossprod(X, r)) / sqrt(sum(r^2))
  pen <- rep_len(pen, ncol(X))
  on <- b != 0
  max(0, abs(g[on] - pen[on] * sign(b[on])), abs(g[!on]) - pen[!on])
}

# Relative duality gap of the square-root Lasso
#   minimise ||y - X b||_2 + sum_k pen_k |b_k|
# at b.  Its dual is: maximise y'u subject to ||u||_2 <= 1 and
# |X_k'u| <= pen_k; the residual direction r / ||r||, shrunk until it is
# feasible, gives a dual point, and by weak duality the gap bounds how far b
# is from optimal.  (The sign conditions of sqrt_lasso_kkt() are too sharp for
# a solution to 1e-3: coefficients that are 0 at the optimum come out as tiny
# numbers.)  Meaningful while the residual is not 0.
sqrt_lasso_gap <- function(X, y, b, pen) {
  r <- drop(y - X %*% b)
  primal <- sqrt(sum(r^2)) + sum(pen * abs(b))
  u <- r / sqrt(sum(r^2))
  u <- u / max(1, abs(drop(crossprod(X, u))) / pen)
  (primal - sum(y * u)) / primal
}

# Runs `code` in a child R process, sends it an interrupt `delay` seconds
# after it has started it (after the lines of R code in `setup` have run),
# and returns what the child printed: the lines of `report`, an R expression
# of the code's outcome `r` (its error message, or "finished"); "not
# started" when the child never got to the code, "no answer" when it did not
# answer within `wait` seconds of the interrupt.
interrupt_child <- function(code, setup = character(), report = "r", delay = 2,
                            wait = 60)
  interrupt_children(list(list(code = code, setup = setup)), report, delay, wait)[[1]]

# The same for a list of cases (each a list of `code` and `setup`), each in
# a child of its own, all at once; returns the answers in a list named as
# the cases.
interrupt_children <- function(cases, report = "r", delay = 2, wait = 60) {
  dir <- tempfile("prexa-int-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  k <- length(cases)
  pid_file <- file.path(dir, paste0("pid-", seq_len(k)))
  out_file <- file.path(dir, paste0("out-", seq_len(k)))
  # each file is written under another name and renamed, so that it is read
  # whole
  written <- function(value, file)
    sprintf("writeLines(as.character(%s), %s); invisible(file.rename(%s, %s))", value,
            deparse(paste0(file, ".part")), deparse(paste0(file, ".part")), deparse(file))
  for (i in seq_len(k)) {
    script <- file.path(dir, paste0("run-", i, ".R"))
    writeLines(c(child_header(),
                 cases[[i]]$setup,
                 written("Sys.getpid()", pid_file[i]),
                 sprintf("r <- tryCatch({%s; 'finished'}, error = function(e) conditionMessage(e))",
                         cases[[i]]$code),
                 written(report, out_file[i])), script)
    system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
            wait = FALSE, stdout = FALSE, stderr = FALSE)
  }
  answers <- rep(list("not started"), k)
  names(answers) <- names(cases)
  pid <- started <- sent <- rep(NA_real_, k)
  t0 <- Sys.time()
  clock <- function() as.numeric(Sys.time() - t0, units = "secs")
  pending <- rep(TRUE, k)
  while (any(pending)) {
    for (i in which(pending)) {
      if (is.na(started[i])) {
        if (file.exists(pid_file[i])) {
          pid[i] <- as.integer(readLines(pid_file[i]))
          started[i] <- clock()
        } else if (clock() > wait) pending[i] <- FALSE
      } else if (is.na(sent[i])) {
        # let it get well into the computation
        if (clock() >= started[i] + delay) {
          tools::pskill(pid[i], tools::SIGINT)
          sent[i] <- clock()
        }
      } else if (file.exists(out_file[i])) {
        answers[[i]] <- readLines(out_file[i])
        pending[i] <- FALSE
      } else if (clock() > sent[i] + wait) {
        answers[[i]] <- "no answer"
        tools::pskill(pid[i], tools::SIGKILL)
        pending[i] <- FALSE
      }
    }
    Sys.sleep(0.1)
  }
  answers
}

# X with every cell pulled to within `bound` MADs (scaled to the standard
# deviation) of its column's median.
winsorized <- function(X, bound = 3) {
  center <- apply(X, 2, median)
  spread <- apply(X, 2, mad)
  lower <- rep(center - bound * spread, each = nrow(X))
  upper <- rep(center + bound * spread, each = nrow(X))
  matrix(pmin(pmax(X, lower), upper), nrow(X))
}

# The cells a robust_graph() fit was given: the columns mapped by the
# weights fit$margins to their normal scores (about their medians and MADs),
# pulled in to `bound`, with the values of fit$cell_values in the cells the
# cell stage changed.
fitted_cells <- function(X, fit, bound = fit$winsorize) {
  for (j in which(fit$margins > 0)) {
    x <- X[, j]
    w <- fit$margins[[j]]
    scores <- qnorm(rank(x) / (length(x) + 1))
    X[, j] <- median(x) + mad(x) * (w * scores + (1 - w) * (x - median(x)) / mad(x))
  }
  W <- winsorized(X, bound)
  W[cbind(fit$cell_values$row, fit$cell_values$column)] <- fit$cell_values$value
  W
}
