# Shared by the scripts of tools/ (sourced, not run): long steps that print one line each and, while they run, a
# line every 10 seconds, and fingerprints that let a step be skipped while its inputs stay unchanged.

STEP_DIR=$(mktemp -d)
TICKER=""
trap 'stop_ticks; rm -rf "$STEP_DIR"' EXIT

# ticks DESCRIPTION: every 10 seconds, a line on standard error that the step goes on, with the progress it last
# reported (report_progress) and the seconds it has taken. The line comes from this timer, not from the step's
# output, which may stay silent for minutes (a link, an install, a busy machine). It ends with the script, even
# with one killed outright (its sleep keeps no output open that a reader would wait for).
ticks() {
  local what=$1 started=$SECONDS progress
  while sleep 10 </dev/null >/dev/null 2>&1 && kill -0 $$ 2>/dev/null; do
    progress=$(cat "$STEP_DIR/progress" 2>/dev/null) || progress="still running"
    echo "$(basename "$0"): $what: $progress ($((SECONDS - started)) s)" >&2
  done
}

stop_ticks() {
  if [ -n "$TICKER" ]; then
    kill "$TICKER" 2>/dev/null || true
    wait "$TICKER" 2>/dev/null || true
    TICKER=""
  fi
}

# report_progress TEXT: what the running step's next tick says it has done (the file is replaced whole, so a tick
# never reads it half written).
report_progress() {
  printf '%s\n' "$1" >"$STEP_DIR/progress.new"
  mv -f "$STEP_DIR/progress.new" "$STEP_DIR/progress"
}

# step DESCRIPTION COMMAND...: announces the step on standard error and runs the command with its output kept
# aside, shown only when the command fails (the script then stops with its status). A shell function given as the
# command stops at its first failing command.
step() {
  local what=$1
  shift
  echo "$(basename "$0"): $what" >&2
  rm -f "$STEP_DIR/progress"
  ticks "$what" &
  TICKER=$!
  local status=0
  set +e
  (set -e; "$@") >"$STEP_DIR/output" 2>&1
  status=$?
  set -e
  stop_ticks
  if [ "$status" -ne 0 ]; then
    cat "$STEP_DIR/output" >&2
    echo "$(basename "$0"): $what failed (status $status)" >&2
    exit "$status"
  fi
}

# fingerprint PATH...: one hash over the names and contents of every file under the paths.
fingerprint() {
  find "$@" -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}

# unchanged STAMP PATH...: true when STAMP holds the fingerprint of the paths, as `record` left it.
unchanged() {
  local stamp=$1
  shift
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$(fingerprint "$@")" ]
}

# record STAMP PATH...: keeps the fingerprint of the paths in STAMP.
record() {
  local stamp=$1
  shift
  fingerprint "$@" >"$stamp"
}
