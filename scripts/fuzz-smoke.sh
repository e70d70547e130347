#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-16, libc++) and replays every target's committed seed inputs
# once, so a parser change that breaks on a known input fails fast. Longer runs are by hand:
#   build/fuzz/fuzz/<module>/<target> fuzz/<module>/seeds -max_total_time=300
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang++-16 >/dev/null; then
  echo "fuzz smoke: clang++-16 not installed, skipped"
  exit 0
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
status=0
# New inputs go to the first corpus directory: a scratch one, so the committed seeds stay as they are.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
while IFS= read -r target; do
  module="$(basename "$(dirname "$target")")"
  # Every seed folder of the module (seeds, seeds-<input kind>): a fuzzer takes any input.
  seeds="$(find "fuzz/$module" -maxdepth 1 -type d -name 'seeds*' | sort | xargs)"
  echo "fuzz smoke: $target ${seeds:-(no seeds)}"
  rm -rf "${scratch:?}"/*
  "$target" -runs=2000 "$scratch" $seeds >/tmp/fuzz-smoke.log 2>&1 || { tail -30 /tmp/fuzz-smoke.log; status=1; }
done < <(find build/fuzz/fuzz -type f -executable -name '*_fuzzer')
exit $status
