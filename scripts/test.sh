#!/usr/bin/env bash
# Builds the sidecar and runs the whole test suite three ways, each in its own build folder:
#   build/       plain build (benchmarks compiled too, not run)
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer
#   build-tsan/  ThreadSanitizer
# Installs missing Debian packages first. Stops at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
exec </dev/null

packages=(cmake ninja-build g++ clang libssl-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc 2>/dev/null || echo 2)
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

total_passed=0
summary=()

# run_suite NAME BUILD_DIR [CMAKE_ARGS...]
run_suite() {
  local name=$1 dir=$2
  shift 2
  local start=$SECONDS
  echo "== [$name] configure and build in $dir"
  mkdir -p "$dir"
  cmake -S . -B "$dir" -G Ninja "$@" >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; return 1; }
  cmake --build "$dir" -j"$jobs"
  echo "== [$name] tests"
  local log="$dir/test-output.log"
  local status=0
  timeout 1800 "${runner[@]}" "$dir/tests/korven_tests" --gtest_brief=1 2>&1 | tee "$log" || status=$?
  local passed
  passed=$(sed -n 's/^\[  PASSED  \] \([0-9][0-9]*\) tests\{0,1\}\..*/\1/p' "$log" | tail -1)
  passed=${passed:-0}
  if [ "$status" -ne 0 ]; then
    local failed
    failed=$(sed -n 's/^ *\([0-9][0-9]*\) FAILED TESTS\{0,1\}.*/\1/p' "$log" | tail -1)
    echo "== [$name] FAILED (exit status $status)"
    for line in "${summary[@]}"; do echo "$line"; done
    echo "tests: $((total_passed + passed)) passed, ${failed:-1} failed"
    exit 1
  fi
  total_passed=$((total_passed + passed))
  summary+=("   $name: $passed tests passed in $((SECONDS - start)) s")
}

runner=()
run_suite plain build -DKORVEN_BUILD_BENCHMARKS=ON
run_suite asan+ubsan build-asan "-DKORVEN_SANITIZE=address;undefined"
# ThreadSanitizer needs the classic address layout: where the kernel randomises mappings
# more than its shadow allows, run without randomisation (children inherit it).
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ] && command -v setarch >/dev/null; then
  runner=(setarch "$(uname -m)" -R)
fi
run_suite tsan build-tsan -DKORVEN_SANITIZE=thread

echo "== summary"
for line in "${summary[@]}"; do echo "$line"; done
echo "tests: $total_passed passed, 0 failed"
