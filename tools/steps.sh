# Shared by the scripts of tools/ (sourced, not run): long steps that print one line each, and fingerprints that let
# a step be skipped while its inputs stay unchanged.

STEP_DIR=$(mktemp -d)
trap 'rm -rf "$STEP_DIR"' EXIT

# step DESCRIPTION COMMAND...: announces the step on standard error and runs the command with its output kept
# aside, shown only when the command fails (the script then stops with its status). A shell function given as the
# command stops at its first failing command.
step() {
  local what=$1
  shift
  echo "$(basename "$0"): $what" >&2
  local status=0
  set +e
  (set -e; "$@") >"$STEP_DIR/output" 2>&1
  status=$?
  set -e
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
