#!/usr/bin/env bash
# Screenshots of every screen in its states, at 1280x800 and at a small size,
# under a virtual display: bash scripts/screenshots.sh [output dir]
# (default: build/screenshots). Builds what it needs first.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$here/build}"
out="${1:-$build/screenshots}"
cmake --build "$build" --target fablewick fake-hub fw-tiny-llm
export GSETTINGS_BACKEND=memory
xvfb-run -a -s "-screen 0 1600x1000x24" python3 "$here/scripts/screenshots.py" "$build" "$out"
