# Shared by the benchmarks (sourced).

# Peak resident memory (MB) of one call, above the process's resident memory
# just before it, measured in a fresh R process (Linux only: the peak counter
# is reset through /proc/self/clear_refs).  `call` is R code that uses X.
peak_mb <- function(X, call) {
  if (!file.exists("/proc/self/status")) return(NA_real_)
  data <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(c(data, script)))
  saveRDS(X, data)
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "suppressMessages(library(prexa))",
               sprintf("X <- readRDS(%s); n <- nrow(X); d <- ncol(X)", deparse(data)),
               sprintf("call <- %s", deparse(call)),
               "kb <- function(f) as.numeric(strsplit(trimws(sub(paste0(f, ':'), '',",
               "  grep(paste0('^', f, ':'), readLines('/proc/self/status'), value = TRUE))), ' +')[[1]][1])",
               "if (grepl('huge::', call, fixed = TRUE)) suppressMessages(loadNamespace('huge'))",
               "invisible(gc()); writeLines('5', '/proc/self/clear_refs'); start <- kb('VmRSS')",
               paste0("invisible(", call, ")"),
               "cat('PEAK', (kb('VmHWM') - start) / 1024, '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                 stdout = TRUE, stderr = TRUE)
  line <- grep("^PEAK", out, value = TRUE)
  if (length(line)) as.numeric(strsplit(line, " ")[[1]][2]) else NA_real_
}
