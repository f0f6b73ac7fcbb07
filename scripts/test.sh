#!/usr/bin/env bash
# Builds and runs every test: the normal build, an AddressSanitizer+UBSan build,
# and a ThreadSanitizer build of the threaded suites. Ends with the time of
# each phase.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

phases=()
phase_start=$SECONDS
# Records the time since the previous call under the given name.
phase_done() {
  phases+=("$(printf '%-28s %5d s' "$1" $((SECONDS - phase_start)))")
  phase_start=$SECONDS
}
report() {
  echo "== phase times =="
  printf '%s\n' "${phases[@]}"
  printf '%-28s %5d s\n' "total" "$SECONDS"
  if command -v ccache >/dev/null; then ccache -s 2>/dev/null | grep -E '^ *(Hits|Misses):' || true; fi
}
trap report EXIT

scripts/deps.sh
phase_done "dependencies"

# The optimised build as shipped, without debug information: it would take a
# third of the compile time and most of the link time.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
cmake --build build -j"$jobs"
phase_done "build (optimised)"
ctest --test-dir build -j"$jobs" --output-on-failure
phase_done "tests (optimised)"

# -O1 as the sanitizer's own guide advises: unoptimised code makes the
# measuring tests (spectra over seconds of audio) several times slower, and
# line tables (-g1) are all a report needs. Benchmarks and tools that no test
# runs are not built here, nor the suites that only measure signal processing
# (their code runs here through the processor, boundary and host suites).
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
  -DTZ_SANITIZE=address -DTZ_BUILD_BENCH=OFF
cmake --build build-asan -j"$jobs" --target tz_all_tests
phase_done "build (address sanitizer)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j"$jobs" --output-on-failure
phase_done "tests (address sanitizer)"

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DTZ_SANITIZE=thread -DTZ_BUILD_BENCH=OFF
cmake --build build-tsan -j"$jobs" --target tz_threaded_tests
phase_done "build (thread sanitizer)"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -j"$jobs" -L threaded --output-on-failure
phase_done "tests (thread sanitizer)"
