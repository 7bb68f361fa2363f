#!/usr/bin/env bash
# Builds a sanitizer variant of the tree into its own directory and runs the
# whole suite under a virtual display:
#   scripts/sanitize.sh asan   AddressSanitizer, UndefinedBehaviorSanitizer and
#                              LeakSanitizer, in build-asan/
#   scripts/sanitize.sh tsan   ThreadSanitizer, in build-tsan/
# Any sanitizer report fails the test it appears in. Suppressions (system
# libraries only) live in tests/sanitizers/ and are compiled into every
# executable. Extra arguments go to ctest (e.g. -R ui_ to run a subset).
# BUILD_DIR and JOBS override the directory and the parallelism.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-}
case "$kind" in
  asan) option=FABLEWICK_ASAN ;;
  tsan) option=FABLEWICK_TSAN ;;
  *) echo "usage: $0 asan|tsan [ctest arguments]" >&2; exit 2 ;;
esac
shift
build_dir=${BUILD_DIR:-$here/build-$kind}
jobs=${JOBS:-$(nproc)}

configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-D$option=ON" -DFABLEWICK_BENCHMARKS=OFF)
command -v ninja >/dev/null 2>&1 && configure+=(-G Ninja)
if command -v ccache >/dev/null 2>&1; then
  configure+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build_dir" "${configure[@]}"
fi
cmake --build "$build_dir" -j "$jobs"

export GSETTINGS_BACKEND=memory
cd "$build_dir"
# The plain suite's 900 s limit per test, stretched like the tests' own waits.
factor=$(sed -n 's/^FABLEWICK_TEST_TIME_FACTOR:INTERNAL=//p' CMakeCache.txt)
xvfb-run -a ctest --output-on-failure -j "$jobs" --timeout $((900 * factor)) "$@"
