# Shared by the benchmarks (sourced): where a benchmark finds its neighbours,
# and the peers it compares with, installed from the configured CRAN
# repository into a library of their own (PREXA_BENCH_PEERLIB, default a
# temporary one), never into the user's.

# The directory of the running script (Rscript bench/<name>.R).
bench_dir <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(normalizePath(file[[1]])) else "bench"
}

# The peers' library, created and put first on the library path.
peer_library <- function() {
  lib <- Sys.getenv("PREXA_BENCH_PEERLIB", file.path(tempdir(), "peers"))
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
  if (!normalizePath(lib) %in% normalizePath(.libPaths())) .libPaths(c(lib, .libPaths()))
  lib
}

# TRUE for each of the packages `pkgs` that can be loaded, after installing
# the missing ones into the peers' library; a message says what is skipped
# (`skipped`) for each that cannot.
use_peers <- function(pkgs, skipped = "its runs are skipped") {
  lib <- peer_library()
  loads <- function(pkg) requireNamespace(pkg, quietly = TRUE)
  have <- vapply(pkgs, loads, logical(1))
  if (!all(have)) {
    if (any(getOption("repos") == "@CRAN@"))
      message("no CRAN repository is configured: nothing can be installed")
    else
      try(suppressWarnings(utils::install.packages(pkgs[!have], lib = lib, quiet = TRUE)),
          silent = TRUE)
    have[!have] <- vapply(pkgs[!have], loads, logical(1))
  }
  for (pkg in pkgs[!have]) message(sprintf("'%s' could not be installed: %s", pkg, skipped))
  have
}

# prexa from the library PREXA_BENCH_LIB (put first on the library path)
# or the default path; prints which build it is and returns its path.
load_prexa <- function() {
  lib <- Sys.getenv("PREXA_BENCH_LIB")
  if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
  suppressMessages(library(prexa))
  path <- getNamespaceInfo("prexa", "path")
  cat(sprintf("prexa from %s (built %s)\n", path, built(path)))
  path
}

# The library of the baseline build of prexa ("today"), from
# PREXA_BENCH_BASELINE, or "" (with a message) when there is none.
baseline_library <- function() {
  lib <- Sys.getenv("PREXA_BENCH_BASELINE",
                    if (dir.exists("/work/lib-base")) "/work/lib-base" else "")
  if (nzchar(lib) && dir.exists(file.path(lib, "prexa"))) return(lib)
  message("no baseline build of prexa: the method 'today' is skipped")
  ""
}

# When and how the prexa installed at `path` was built.
built <- function(path) utils::packageDescription("prexa", lib.loc = dirname(path))$Built
