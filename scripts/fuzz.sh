#!/usr/bin/env bash
# Fuzzes a whole run of deduce (tests/fuzz/fuzz_deduce.cpp) with libFuzzer
# under AddressSanitizer and UndefinedBehaviorSanitizer, for SECONDS seconds
# (default 60), starting from the inputs of the case tables and the examples.
#
#   bash scripts/fuzz.sh          # a minute, as CI does
#   bash scripts/fuzz.sh 3600     # an hour; the corpus in build/fuzz/corpus grows across runs
#
# Exits non-zero on any finding (crash, sanitizer report, leak, timeout, memory
# blow-up); the input that found it is saved as build/fuzz/crash-* (or leak-,
# timeout-, oom-), to replay with: build/fuzz/deduce_fuzz FILE
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
bash scripts/setup.sh --fuzz
cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DDEDUCE_SANITIZE=ON -DDEDUCE_FUZZ=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build/fuzz -j"$(nproc)" --target deduce_fuzz

# One seed per input of tests/cases/*.txt ("--- input" lines each end in a line
# feed; "--- input raw" lines are joined, with \n, \r, \t and \\ escapes).
seeds=build/fuzz/seeds
rm -rf "$seeds"
mkdir -p "$seeds" build/fuzz/corpus
cp examples/*.dl "$seeds"/
awk -v dir="$seeds" '
  function unescape(text,   out, i, c) {
    out = ""
    for (i = 1; i <= length(text); i++) {
      c = substr(text, i, 1)
      if (c == "\\" && i < length(text)) {
        c = substr(text, ++i, 1)
        c = c == "n" ? "\n" : c == "r" ? "\r" : c == "t" ? "\t" : c
      }
      out = out c
    }
    return out
  }
  function flush(   name) {
    if (have) {
      name = FILENAME
      sub(/.*\//, "", name)
      name = sprintf("%s/%s-%03d", dir, name, ++count)
      printf "%s", text > name
      close(name)
    }
    text = ""; have = 0; mode = ""
  }
  FNR == 1 { flush() }
  /^=== / { flush(); next }
  /^--- / { flush(); mode = $0 == "--- input" ? "plain" : $0 == "--- input raw" ? "raw" : ""; next }
  mode == "plain" { text = text $0 "\n"; have = 1 }
  mode == "raw" { text = text unescape($0); have = 1 }
  END { flush() }
' tests/cases/*.txt
echo "fuzz: $(ls "$seeds" | wc -l) seeds, $seconds s"

cd build/fuzz
status=0
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ./deduce_fuzz corpus seeds \
  -max_total_time="$seconds" -max_len=4096 -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix=./ >fuzz.log 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 150 fuzz.log
  echo "fuzz: FAILED (exit $status); the whole log is build/fuzz/fuzz.log"
  exit "$status"
fi
grep -E '^(INFO: seed corpus|#[0-9]+ *DONE|stat::)' fuzz.log || true
echo "fuzz: no finding in $seconds s"
