#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. Usage: scripts/test.sh [preset]
# (preset: default, asan, tsan or clang-libcxx; default is "default").
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
run=()
if [[ "$preset" == tsan ]]; then
  # A race is a failure even when the test passes (exit code 66 at the end of the process).
  export TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$PWD/scripts/tsan-suppressions.txt ${TSAN_OPTIONS:-}"
  symbolizer="$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)"
  [[ -n "$symbolizer" ]] && export TSAN_OPTIONS="external_symbolizer_path=$symbolizer $TSAN_OPTIONS"
  # The TSan runtime of clang 16 cannot map its shadow memory with more than 28 bits of mmap
  # randomness (newer kernels default to 32): run without address randomisation there.
  if [[ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ]]; then
    run=(setarch "$(uname -m)" -R)
  fi
fi
"${run[@]}" ctest --preset "$preset"
