#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks the tree a desktop reads:
# the executable, its menu entry and icon, the configurations to import.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

expected="bin/fablewick
share/applications/fablewick.desktop
share/fablewick/configs/llama3.1-8b-sdxl.toml
share/fablewick/configs/llama3.2-3b-flux-dev.toml
share/fablewick/configs/mistral-7b-sdxl-turbo.toml
share/icons/hicolor/scalable/apps/fablewick.svg"
actual=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
if [ "$actual" != "$expected" ]; then
  echo "installed files differ from the expected layout:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi

# The installed program runs (no build-tree paths needed) and answers as a CLI.
[ "$("$prefix/bin/fablewick" --version)" = "fablewick $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")" ]

desktop="$prefix/share/applications/fablewick.desktop"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$desktop"
else
  echo "desktop-file-validate not installed: entry not validated"
fi
# The entry starts the installed program and names the installed icon.
grep -qx 'Exec=fablewick' "$desktop"
grep -qx 'Icon=fablewick' "$desktop"
grep -q '^Categories=.*Game;' "$desktop"

python3 - "$prefix/share/icons/hicolor/scalable/apps/fablewick.svg" <<'PY'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == "{http://www.w3.org/2000/svg}svg", root.tag
assert root.get("viewBox") == "0 0 128 128", root.get("viewBox")
PY
echo "install layout ok"
