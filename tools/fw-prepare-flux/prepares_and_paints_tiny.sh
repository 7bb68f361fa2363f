#!/usr/bin/env bash
# scripts/prepare_flux_model prepares hand-placed tiny FLUX sources (no network:
# every other file is placed too), and fw-paint --arch flux paints from the result.
set -eu
src=$1 build=$2 tiny=$3 paint=$4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export FABLEWICK_MODELS_DIR=$dir/models XDG_DATA_HOME=$dir/data
mkdir -p "$FABLEWICK_MODELS_DIR"
sed -e 's/^transformer_repo = .*/transformer_repo = ""/' -e 's/^quant = .*/quant = "q4_0"/' \
    -e 's/^width = .*/width = 40/' -e 's/^height = .*/height = 24/' \
    "$src/configs/llama3.2-3b-flux-dev.toml" > "$dir/flux.toml"
# Nothing placed yet: the message names where the transformer goes.
if out=$(BUILD_DIR=$build "$src/scripts/prepare_flux_model" "$dir/flux.toml" 2>&1); then exit 1; fi
echo "$out"
model=$(sed -n 's/^preparing .* in //p' <<<"$out")
grep -q "(expected at $model/source_transformer.safetensors)" <<<"$out"
"$tiny" flux --dir "$model"
BUILD_DIR=$build "$src/scripts/prepare_flux_model" "$dir/flux.toml"
[ -s "$model/transformer.gguf" ] && [ -s "$model/t5xxl.gguf" ]
[ ! -e "$model/source_transformer.safetensors" ] && [ ! -e "$model/source_t5xxl.safetensors" ]
out=$("$paint" --model-dir "$model" --arch flux --steps 3 --guidance 3.5 --prompt "a castle in the rain" \
        --width 40 --height 24 --seed 3 --out "$dir/picture.png")
echo "$out"
[ "$(grep -c '^PROGRESS ' <<<"$out")" -eq 3 ]
# PNG signature, then width 48 and height 32 (the size rounded up to 16).
[ "$(head -c 24 "$dir/picture.png" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a0000000d4948445200000030""00000020" ]
