#!/usr/bin/env bash
# Runs every test the way CI does: installs what is missing, checks style and lints, builds a
# Release tree and an ASan+UBSan tree and runs the unit tests in both, the concurrent modules'
# tests under TSan, the fuzz targets for a bounded time, the end-to-end tests against both
# binaries, a short soak and, as root, the Debian package test and the container image built and
# run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-20}

step() { printf '\n==> %s (at %ds)\n' "$*" "$SECONDS"; }

step "dependencies"
scripts/deps.sh --test

step "release build: configure, lint, build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
scripts/lint.sh build/release
ninja -C build/release -j"$jobs"

step "unit tests (release)"
ctest --test-dir build/release --output-on-failure -j"$jobs"

step "sanitizer build (ASan+UBSan)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMQ_SANITIZE=ON -DMQ_BENCH=OFF >/dev/null
ninja -C build/asan -j"$jobs"

step "unit tests (ASan+UBSan)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs"

step "ThreadSanitizer build of the concurrent parts"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMQ_TSAN=ON -DMQ_BENCH=OFF >/dev/null
concurrent='^(http|expo|exporter|logger|ratelimit|rtmpstat|fetch|collector|stdmetrics|server|web)'
ninja -C build/tsan -j"$jobs" $(ctest --test-dir build/release -N | sed -n 's/^ *Test *#[0-9]*: //p' | grep -E "$concurrent")
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure -j"$jobs" -R "$concurrent"

if [[ -f fuzz/CMakeLists.txt ]] && grep -q '^mq_fuzz' fuzz/CMakeLists.txt && command -v clang++ >/dev/null; then
  step "fuzz targets (${FUZZ_SECONDS}s each)"
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMQ_FUZZ=ON -DMQ_TESTS=OFF -DMQ_BENCH=OFF >/dev/null
  ninja -C build/fuzz -j"$jobs" $(sed -n 's/^mq_fuzz(\([a-z_]*\) .*/fuzz_\1/p' fuzz/CMakeLists.txt)
  # One target per core at a time: each has its own corpus directory and output file.
  fuzz_one() {
    local bin=$1 name work seeds=()
    name=$(basename "$bin"); name=${name#fuzz_}
    work=build/fuzz/corpus-$name; mkdir -p "$work"
    [[ -d fuzz/corpus/$name ]] && seeds=("fuzz/corpus/$name")
    "$bin" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "$work" "${seeds[@]}" >"build/fuzz/$name.out" 2>&1
  }
  bins=(build/fuzz/fuzz/fuzz_*)
  failed=0
  for ((i = 0; i < ${#bins[@]}; i += jobs)); do
    pids=()
    for bin in "${bins[@]:i:jobs}"; do fuzz_one "$bin" & pids+=($!); done
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  done
  for bin in "${bins[@]}"; do
    name=$(basename "$bin"); name=${name#fuzz_}
    printf -- '-- %s\n' "$name"; tail -n 12 "build/fuzz/$name.out"
  done
  [[ $failed -eq 0 ]]
fi

step "end-to-end tests"
MARLQUIST_BIN=build/release/marlquist /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e

step "end-to-end tests against the ASan+UBSan binary"
ASAN_OPTIONS=detect_leaks=0 MARLQUIST_BIN=build/asan/marlquist \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e -k "not browser and not chromium and not scrape_bench"

step "soak (60 s)"
bench/soak.sh 60 build/release/marlquist

step "Debian package"
if [[ $(id -u) -eq 0 ]]; then
  tests/package/run.sh
else
  echo "skipped: installing the package needs root"
fi

step "container image"
if [[ $(id -u) -eq 0 ]]; then
  scripts/image.sh build/release/marlquist
  /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider tests/package/test_image.py
else
  echo "skipped: building and running the image needs root"
fi
