#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite (under a virtual display: some tests open windows).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh" --tests
bash "$here/scripts/build.sh"
export GSETTINGS_BACKEND=memory
cd "${BUILD_DIR:-$here/build}"
xvfb-run -a ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 900
