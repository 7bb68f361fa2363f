#!/usr/bin/env bash
# Runs the application on tiny random-weight models served by a fake Hub on this
# machine: every screen, download, quantization and story flow works without a
# real download (the replies are random words, the pictures noise).
#   bash scripts/try-tiny.sh [sdxl|flux]
# The world stays in build/try-tiny/ARCH between runs; remove it to start over.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
arch=${1:-sdxl}
case $arch in
  sdxl) source_toml='kind = "diffusers_repo"
repo = "tiny/sdxl"'; guidance=5.0 ;;
  flux) source_toml='kind = "flux_convert"
transformer_repo = "tiny/flux"
transformer_file = "flux1-dev.sft"
quant = "q8_0"'; guidance=3.5 ;;
  *) echo "usage: $0 [sdxl|flux]" >&2; exit 2 ;;
esac
[ $# -gt 0 ] && shift

bash "$here/scripts/setup.sh"
[ -f "$build/CMakeCache.txt" ] || bash "$here/scripts/build.sh" --app
cmake -S "$here" -B "$build" -DFABLEWICK_TOOLS=ON >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target fablewick fake-hub fw-tiny-llm fw-tiny-image

world=$build/try-tiny/$arch
hub=$world/hub
if [ ! -d "$hub" ]; then
  "$build/tools/tiny-llm/fw-tiny-llm" --out "$hub/tiny/llm" >/dev/null
  if [ "$arch" = sdxl ]; then
    "$build/tools/tiny-image/fw-tiny-image" sdxl --hub "$hub" --repo tiny/sdxl
  else
    "$build/tools/tiny-image/fw-tiny-image" flux --hub "$hub" --repo tiny/flux --file flux1-dev.sft
  fi
fi

# The configuration, ready to download from the Settings screen.
configs=$world/data/fablewick/configs
mkdir -p "$configs"
# The prompts of a published configuration, so the screens read as they would.
prompts=$(sed -n '/^\[prompts\]/,/^\[llm\]/{/^\[/d;p}' "$here/configs/mistral-7b-sdxl-turbo.toml")
cat >"$configs/tiny-$arch.toml" <<TOML
schema = 1
id = "tiny-$arch"
name = "Tiny $arch"
author = "fablewick"
description = "Random-weight models small enough to try every screen; replies are random words, pictures noise."

[prompts]
$prompts

[llm]
name = "Tiny chat model"
repo = "tiny/llm"
file = "model.gguf"
tokenizer_repo = "tiny/llm"
arch = "llama3"
chat_template = "llama3"

[image]
name = "Tiny $arch"
arch = "$arch"
default_steps = 4
guidance_scale = $guidance
width = 256
height = 256

[image.source]
$source_toml
TOML

"$build/tools/fake-hub/fake-hub" --root "$hub" >"$world/hub.out" 2>"$world/hub.log" &
hub_pid=$!
trap 'kill $hub_pid 2>/dev/null || true' EXIT
url=""
for _ in $(seq 100); do
  url=$(sed -n 's/^fake-hub listening on //p' "$world/hub.out")
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "the fake Hub did not start; see $world/hub.log" >&2; exit 1; }

echo "tiny world in $world (Hub at $url)"
XDG_DATA_HOME="$world/data" XDG_CACHE_HOME="$world/cache" HF_ENDPOINT="$url" \
  "$build/app/fablewick" "$@"
