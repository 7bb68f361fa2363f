#!/usr/bin/env bash
# fw-golden must fail a folder whose reference differs from what we compute.
set -u
tool=$1 src=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp -r "$src"/. "$dir"/ && chmod -R u+w "$dir"
# One value of one list, 1e-4 off.
sed -i '0,/0.8492348194122314/s//0.8493348194122314/' "$dir/schedule.json"
out=$("$tool" "$dir")
rc=$?
echo "$out"
[ $rc -eq 1 ] && [ "$(grep -c ' FAIL$' <<<"$out")" -eq 1 ]
