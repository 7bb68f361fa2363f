#!/usr/bin/env bash
# Sets up what running needs, builds the application and launches it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh" --app
exec "${BUILD_DIR:-$here/build}/app/fablewick" "$@"
