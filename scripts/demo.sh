#!/usr/bin/env bash
# Builds vestral and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target vestral
./build/default/src/cli/vestral help
