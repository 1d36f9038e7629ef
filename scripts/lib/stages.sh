# Shared by scripts/test.sh and scripts/test-full.sh (sourced, from the repository root).
#
#   install_missing PACKAGE...   apt-get installs the Debian packages that are missing
#   use_ccache                   compiles through ccache when it is installed (never required)
#   stage NAME COMMAND...        runs COMMAND with its output in build-logs/NAME.log and prints
#                                one line: passed or FAILED, with the time taken. A failure
#                                shows the end of the log and stops the whole run. A function
#                                given as COMMAND fails at its first failing step (`set -e`).
#   finish                       prints every stage's line again and the total time

log_dir=build-logs
mkdir -p "$log_dir"
run_start=$SECONDS
stage_lines=()

install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "== installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update >/dev/null
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
}

use_ccache() {
  if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache
    # Paths below the checkout are hashed relative to it, so another clone can share the cache.
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  fi
}

stage() {
  local name=$1
  shift
  local log="$log_dir/$name.log" start=$SECONDS status=0
  echo "== [$name] running (log: $log)"
  # In the background, so that `set -e` holds inside COMMAND: bash ignores it in anything run
  # on the left of `||`, and a function whose middle step failed would report success.
  "$@" >"$log" 2>&1 &
  wait $! || status=$?
  local line
  if [ "$status" -eq 0 ]; then
    line=$(printf '%-10s passed in %4d s' "$name" $((SECONDS - start)))
    # A stage may leave one line of facts (test counts, sizes) at the end of its log after "== ".
    local facts
    facts=$(sed -n 's/^== facts: //p' "$log" | tail -1)
    [ -z "$facts" ] || line+=" ($facts)"
    stage_lines+=("$line")
    echo "== $line"
    return 0
  fi
  line=$(printf '%-10s FAILED after %4d s (exit status %d)' "$name" $((SECONDS - start)) "$status")
  tail -n 100 "$log"
  echo "== $line; whole log: $log"
  stage_lines+=("$line")
  finish
  exit 1
}

finish() {
  echo "== summary"
  local line
  for line in "${stage_lines[@]}"; do echo "   $line"; done
  echo "   total: $((SECONDS - run_start)) s"
}
