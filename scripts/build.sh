#!/usr/bin/env bash
# Configures and builds into build/ (Release unless BUILD_TYPE says otherwise).
# `build.sh --app` builds only the application; a fresh build directory then
# leaves the tests and tools out, so GoogleTest need not be installed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$here/build}
app_only=0
[ "${1:-}" = --app ] && app_only=1

options=()
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  command -v ninja >/dev/null 2>&1 && options+=(-G Ninja)
  options+=(-DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}")
  [ $app_only = 1 ] && options+=(-DFABLEWICK_TESTS=OFF -DFABLEWICK_TOOLS=OFF)
fi
# A full build always has its tests and tools, whatever an earlier --app left.
[ $app_only = 0 ] && options+=(-DFABLEWICK_TESTS=ON -DFABLEWICK_TOOLS=ON)
if [ ! -f "$build_dir/CMakeCache.txt" ] || [ ${#options[@]} -gt 0 ]; then
  cmake -S "$here" -B "$build_dir" "${options[@]}" ${CMAKE_ARGS:-}
fi
if [ $app_only = 1 ]; then
  cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target fablewick
else
  cmake --build "$build_dir" -j "${JOBS:-$(nproc)}"
fi
