#!/usr/bin/env bash
# Bad arguments to the command-line tools: each row runs one command and
# expects its exit status and a piece of its standard error.
#   bad_arguments_test.sh fw-llm=PATH fake-hub=PATH ...
set -u
declare -A bin
for arg; do bin[${arg%%=*}]=${arg#*=}; done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '{{ "a" }}\0{{ "b" }}' > "$tmp/nul.jinja"
printf '{{ messages[0].content }}' > "$tmp/ok.jinja"
printf '{"messages": [{"role": "user", "content": "Hi"}]}' > "$tmp/ctx.json"
mkfifo "$tmp/fifo.jinja"

failures=0
# status|stderr piece|tool and arguments (one per field, separated by |)
while IFS='|' read -r want piece tool rest; do
  [[ -z $want || $want == \#* || -z ${bin[$tool]:-} ]] && continue
  IFS='|' read -r -a argv <<< "${rest//@TMP@/$tmp}"
  err=$("${bin[$tool]}" "${argv[@]}" 2>&1 >/dev/null)
  got=$?
  if [[ $got != "$want" || $err != *"$piece"* ]]; then
    echo "FAIL: $tool ${argv[*]}: status $got (want $want), stderr: $err"
    failures=$((failures + 1))
  fi
done <<'ROWS'
2|fw-llm: --greedy expects a whole number|fw-llm|--model|m.gguf|--greedy|x
2|--greedy expects a whole number from 0|fw-llm|--greedy|99999999999999999999
2|--threads expects a whole number from 0 to 1024, not "-1"|fw-llm|--threads|-1
2|--logits expects a whole number|fw-llm|--logits|5x
2|missing value after --model|fw-llm|--model
2|--prompt-ids expects token ids|fw-llm|--model|m.gguf|--prompt-ids|1 two 3
2|usage: fw-llm|fw-llm|--frobnicate
2|fw-tiny-llm: --hidden expects a whole number|fw-tiny-llm|--out|@TMP@/m|--hidden|12abc
2|--seed expects a whole number|fw-tiny-llm|--out|@TMP@/m|--seed|-3
2|--port expects a whole number from 0 to 65535|fake-hub|--root|@TMP@|--port|70000
2|usage: fake-hub|fake-hub|--root|@TMP@|--chunk-size|x
2|is a directory, not a file|fw-template|@TMP@|@TMP@/ctx.json
2|fifo.jinja is not a regular file|fw-template|@TMP@/fifo.jinja|@TMP@/ctx.json
2|usage: fw-template|fw-template|@TMP@/ok.jinja
1|holds a NUL byte (at byte 9)|fw-template|@TMP@/nul.jinja|@TMP@/ctx.json
0||fw-template|@TMP@/ok.jinja|@TMP@/ctx.json
2|fw-paint: --steps expects a whole number from 1 to 10000, not "5x"|fw-paint|--model-dir|@TMP@|--steps|5x
2|--steps expects a whole number from 1 to 10000, not "-1"|fw-paint|--model-dir|@TMP@|--steps|-1
2|--guidance expects a number from 0 to 100, not "nan"|fw-paint|--model-dir|@TMP@|--guidance|nan
2|--guidance expects a number from 0 to 100, not "1e999"|fw-paint|--model-dir|@TMP@|--guidance|1e999
2|--width expects a whole number from 0 to 16384|fw-paint|--model-dir|@TMP@|--width|-64
2|--arch takes sdxl or flux, not "sd15"|fw-paint|--model-dir|@TMP@|--arch|sd15
2|usage: fw-paint|fw-paint|--model-dir
2|fw-tiny-image: --seed expects a whole number|fw-tiny-image|sdxl|--dir|@TMP@/x|--seed|-3
2|missing value after --dir|fw-tiny-image|flux|--dir
2|usage: fw-tiny-image|fw-tiny-image|sdxl|--frobnicate
2|image-bench: --threads expects a whole number from 1 to 1024, not "x"|image-bench|--threads|x
ROWS
exit $((failures > 0))
