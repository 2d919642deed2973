#!/usr/bin/env bash
# Groups the findings of one fuzz target by fault: runs every file of the
# findings folder through the target once and prints, per distinct fault
# (the sanitizer's or the entry's message and the first frame in our own
# source), how many files show it and the smallest of them.
#   fuzz/triage.sh TARGET [FOLDER]     (FOLDER: build-fuzz/findings/TARGET)
set -euo pipefail
cd "$(dirname "$0")/.."
t=${1:?usage: fuzz/triage.sh TARGET [FOLDER]}
dir=${2:-build-fuzz/findings/$t}
bin=build-fuzz/fuzz/fuzz_$t
# The sound-file reader's target lives in the sound-file build of the targets.
[ -x "$bin" ] || [ ! -x "build-fuzz-sndfile/fuzz/fuzz_$t" ] || bin=build-fuzz-sndfile/fuzz/fuzz_$t
[ -x "$bin" ] || { echo "no $bin: run ./build.sh fuzz first" >&2; exit 1; }
declare -A count smallest size
for f in "$dir"/*; do
  [ -f "$f" ] || continue
  out=$(UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 timeout 120 "$bin" -timeout=60 "$f" 2>&1 || true)
  what=$(echo "$out" | grep -m1 -E '^quob-fuzz: |ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|^SUMMARY: ' |
         sed -E 's/^==[0-9]+==//; s/0x[0-9a-f]+/ADDR/g; s/ \(pid [0-9]+\)//; s/[0-9]+ byte/N byte/g' || true)
  frame=$(echo "$out" | grep -m1 -E '#[0-9]+ 0x[0-9a-f]+ in .* /[^ ]*/(encoder|decoder|frontend)/' |
          sed -E 's/.* in (.*) (\/[^ ]*\/)?((encoder|decoder|frontend)\/[^ ]*)$/\1 \3/' || true)
  [ -n "$what" ] || what="no fault when run alone"
  key="$what | ${frame:-?}"
  n=$(stat -c %s "$f")
  count[$key]=$(( ${count[$key]:-0} + 1 ))
  if [ -z "${size[$key]:-}" ] || [ "$n" -lt "${size[$key]}" ]; then size[$key]=$n; smallest[$key]=$f; fi
done
for key in "${!count[@]}"; do
  printf '%5d  %s\n       e.g. %s (%s bytes)\n' "${count[$key]}" "$key" "${smallest[$key]}" "${size[$key]}"
done
