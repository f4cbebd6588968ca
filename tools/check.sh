#!/usr/bin/env bash
# R CMD check --as-cran of the package as CRAN would receive it: the tarball
# built with R CMD build (vignette included), then checked without the PDF
# manual.  Run as root, it first installs with apt-get whatever of the
# check's tools is missing: qpdf, checkbashisms (devscripts), tidy, pandoc
# (for NEWS.md) and the suggested R packages knitr, markdown and igraph.
#
# usage: tools/check.sh
# Environment: CHECK_DIR keeps the tarball and logs there (default: a new
#              temporary directory, printed at the end).
# The last line is a one-line summary; the exit status is 1 on an ERROR or a
# WARNING (or when the build fails), 0 when the check ends in OK or NOTEs.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
PKGDIR=$(cd "$HERE/.." && pwd)
W=${CHECK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/prexa-check.XXXXXX")}
mkdir -p "$W"
W=$(cd "$W" && pwd)

say() { echo "check: $*"; }
show_tail() { tail -n "${2:-30}" "$1" | sed 's/^/  | /'; }

# --- tools ---------------------------------------------------------------
# Debian package of each command or R package the check uses
missing=()
for tool in qpdf:qpdf checkbashisms:devscripts tidy:tidy pandoc:pandoc; do
  command -v "${tool%%:*}" > /dev/null 2>&1 || missing+=("${tool#*:}")
done
for pkg in knitr markdown igraph; do
  Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" > /dev/null 2>&1 ||
    missing+=("r-cran-$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get > /dev/null 2>&1; then
    say "installing ${missing[*]} with apt-get"
    { apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
      > "$W/apt.log" 2>&1 || { say "apt-get failed:"; show_tail "$W/apt.log" 10; }
  else
    say "not root: checking without ${missing[*]}"
  fi
fi

# --- src/Makevars.win in step with the bundled build of src/Makevars.in --
rules() { grep -v '^#' "$1" | sed '/^$/d'; }
(cd "$W" && rm -rf mv && mkdir -p mv/src && cp "$PKGDIR/src/Makevars.in" mv/src/ &&
   cd mv && env -u SCS_HOME sh "$PKGDIR/configure" > /dev/null 2>&1) || say "configure failed in $W/mv"
if ! diff <(rules "$W/mv/src/Makevars") <(rules "$PKGDIR/src/Makevars.win") > "$W/makevars.diff"; then
  show_tail "$W/makevars.diff"
  say "FAILED: src/Makevars.win differs from the bundled build of src/Makevars.in"
  exit 1
fi

# --- build ---------------------------------------------------------------
build_args=()
if ! Rscript -e "quit(status = !all(sapply(c('knitr', 'markdown'), requireNamespace, quietly = TRUE)))" \
     > /dev/null 2>&1; then
  say "knitr or markdown missing: building without the vignette"
  build_args+=(--no-build-vignettes)
fi
rm -f "$W"/prexa_*.tar.gz
t0=$(date +%s)
if ! (cd "$W" && R CMD build "${build_args[@]}" "$PKGDIR") > "$W/build.log" 2>&1; then
  show_tail "$W/build.log"
  say "FAILED: R CMD build (log $W/build.log)"
  exit 1
fi
TARBALL=$(ls "$W"/prexa_*.tar.gz | head -n 1)

# --- check ---------------------------------------------------------------
# Suggested packages that could not be installed are not forced; the remote
# part of the incoming checks needs CRAN's web service.
force_suggests=true
Rscript -e "quit(status = !requireNamespace('igraph', quietly = TRUE))" > /dev/null 2>&1 ||
  force_suggests=false
t1=$(date +%s)
(cd "$W" && _R_CHECK_FORCE_SUGGESTS_=$force_suggests _R_CHECK_CRAN_INCOMING_REMOTE_=false \
   _R_CHECK_SYSTEM_CLOCK_=false R CMD check --as-cran --no-manual "$TARBALL") \
  > "$W/check.log" 2>&1
t2=$(date +%s)
LOG="$W/prexa.Rcheck/00check.log"
if [ ! -f "$LOG" ]; then
  show_tail "$W/check.log"
  say "FAILED: R CMD check left no 00check.log (log $W/check.log)"
  exit 1
fi
status=$(grep '^Status: ' "$LOG" | tail -n 1)
status=${status#Status: }
# the headings of the checks that did not pass, e.g. "NOTE: CRAN incoming feasibility"
flagged=$(sed -n 's/^\* checking \(.*\) \.\.\. \(.*\)\(NOTE\|WARNING\|ERROR\)$/\3: \1/p' "$LOG" |
          sed 's/ \.\.\..*//' | paste -sd ';' -)
# each flagged check with the lines it printed
awk '/^\* / { show = ($0 ~ /(NOTE|WARNING|ERROR)$/) } /^Status: / { show = 0 } show' "$LOG" |
  sed 's/^/  | /'
size=$(du -k "$TARBALL" | cut -f1)
line="${status:-no status} ($(basename "$TARBALL"), ${size} kB; build $((t1 - t0))s, check $((t2 - t1))s${flagged:+; $flagged}; logs in $W)"
case "$status" in
  OK|*NOTE|*NOTEs)
    case "$status" in *WARNING*|*ERROR*) ;; *) echo "check: passed: $line"; exit 0 ;; esac ;;
esac
echo "check: FAILED: $line"
exit 1
