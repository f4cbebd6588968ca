# The thread count of a call, checked and passed on as it is: 0 lets the
# native layer choose a team sized to each routine's work (src/threads.cpp),
# a positive count is capped there at the processors and the work.  `from`
# names where the value came from, the argument or the option that gave its
# default, so that an error names what the user set.
as_threads <- function(threads, from = "'threads'") {
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
      threads != round(threads) || abs(threads) > .Machine$integer.max)
    stop_arg(sprintf("%s must be a single whole number of threads (0: prexa chooses)", from))
  if (threads < 0) stop_arg(sprintf("%s must be at least 0 (0: prexa chooses)", from))
  as.integer(threads)
}

# Where an argument's value came from: the argument itself, or the option
# that gives its default when the caller left it out.
argument_source <- function(arg, option, missing_arg) {
  if (missing_arg) sprintf("option '%s' (the default of '%s')", option, arg) else
    sprintf("'%s'", arg)
}
