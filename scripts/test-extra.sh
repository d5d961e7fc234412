#!/usr/bin/env bash
# The second half of ./test.sh: the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then a short bounded run of each libFuzzer target.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${OSTRA_FUZZ_SECONDS:-15}

echo "== sanitizer build (build-asan)"
scripts/setup.sh --dir build-asan -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRA_SANITIZE=ON -DOSTRA_BUILD_UI=ON
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
(cd build-asan && ctest --output-on-failure -j "$jobs" -LE nosanitize)

echo "== fuzz smoke (build-fuzz, ${fuzz_seconds}s a target)"
targets=(feeder receive telnet portname)
build_targets=()
for t in "${targets[@]}"; do build_targets+=(--target "fuzz_$t"); done
CC=clang CXX=clang++ scripts/setup.sh --dir build-fuzz "${build_targets[@]}" -- \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRA_FUZZ=ON -DOSTRA_SANITIZE=ON -DOSTRA_BUILD_UI=OFF
for t in "${targets[@]}"; do
  work=$(mktemp -d)
  cp tests/fuzz/corpus/$t/* "$work"/
  log=build-fuzz/fuzz_$t.log
  if ! build-fuzz/tests/fuzz_$t -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=build-fuzz/ \
       "$work" >"$log" 2>&1; then
    tail -40 "$log"
    echo "fuzz_$t FAILED (input kept in build-fuzz/)" >&2
    exit 1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  echo "fuzz_$t: $runs runs in ${fuzz_seconds}s, no failure"
  rm -rf "$work"
done
echo "fuzz: ${#targets[@]} passed, 0 failed"
