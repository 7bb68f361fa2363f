#!/usr/bin/env bash
# fw-paint paints a PNG from a tiny SDXL directory and prints every fraction.
set -eu
tiny=$1 paint=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$tiny" sdxl --dir "$dir/model"
out=$("$paint" --model-dir "$dir/model" --arch sdxl --steps 4 --guidance 0 --prompt "a lighthouse at dusk" \
        --width 64 --height 48 --seed 3 --out "$dir/picture.png")
echo "$out"
[ "$(grep -c '^PROGRESS ' <<<"$out")" -eq 4 ]
grep -q '^PROGRESS 1 ' <<<"$out"
# PNG signature, then width 64 and height 48 in the header.
[ "$(head -c 24 "$dir/picture.png" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a0000000d4948445200000040""00000030" ]
