#!/usr/bin/env bash
# Builds the sidecar and runs the whole test suite three ways, each in its own build folder:
#   build/       plain build (benchmarks compiled too, not run), then the Node SDK's tests
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer
#   build-tsan/  ThreadSanitizer
#   build-fuzz/  clang with libFuzzer: every fuzz target for a short fixed time
#                (KORVEN_FUZZ_SECONDS, default 30)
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

# libFuzzer's runtime is only a recommendation of clang's packages.
fuzzer_runtime="$(clang -print-resource-dir)/lib/linux/libclang_rt.fuzzer-$(uname -m).a"
if [ ! -f "$fuzzer_runtime" ]; then
  clang_major=$(clang -dumpversion | cut -d. -f1)
  echo "== installing: libclang-rt-$clang_major-dev"
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "libclang-rt-$clang_major-dev"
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
# The Node SDK's tests drive the plain build's sidecar on the simulated desktop.
start=$SECONDS
scripts/sdk-test.sh build/KorvenLockdownMac
summary+=("   sdk: Node SDK tests passed in $((SECONDS - start)) s")
run_suite asan+ubsan build-asan "-DKORVEN_SANITIZE=address;undefined"
# ThreadSanitizer needs the classic address layout: where the kernel randomises mappings
# more than its shadow allows, run without randomisation (children inherit it).
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ] && command -v setarch >/dev/null; then
  runner=(setarch "$(uname -m)" -R)
fi
run_suite tsan build-tsan -DKORVEN_SANITIZE=thread

# Every fuzz target for a short fixed time from its seed corpus (a scratch copy: the
# repository's corpus only grows by hand). A crash fails the run; its input is kept in
# build-fuzz/artifacts/.
fuzz_seconds=${KORVEN_FUZZ_SECONDS:-30}
start=$SECONDS
echo "== [fuzz] configure and build in build-fuzz"
mkdir -p build-fuzz/artifacts
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKORVEN_BUILD_FUZZERS=ON -DKORVEN_BUILD_TESTS=OFF \
  >build-fuzz/configure.log 2>&1 || { cat build-fuzz/configure.log; exit 1; }
cmake --build build-fuzz -j"$jobs"
for target in build-fuzz/fuzz/*_fuzzer; do
  name=$(basename "$target" _fuzzer)
  corpus=$(mktemp -d)
  cp -R "fuzz/corpus/$name/." "$corpus/"
  echo "== [fuzz] $name for ${fuzz_seconds} s"
  if ! "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix=build-fuzz/artifacts/ "$corpus" >"build-fuzz/$name.log" 2>&1; then
    tail -60 "build-fuzz/$name.log"
    echo "== [fuzz] $name FAILED"
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "build-fuzz/$name.log" | tr '\n' ' '
  echo
  rm -rf "$corpus"
done
summary+=("   fuzz: $(ls build-fuzz/fuzz/*_fuzzer | wc -l) targets, ${fuzz_seconds} s each, no finding, in $((SECONDS - start)) s")

echo "== summary"
for line in "${summary[@]}"; do echo "$line"; done
echo "tests: $total_passed passed, 0 failed"
