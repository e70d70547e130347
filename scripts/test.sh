#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. Usage: scripts/test.sh [preset]
# (preset: default or asan; default is "default").
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
