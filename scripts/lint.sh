#!/usr/bin/env bash
# The naming check (.clang-tidy: readability-identifier-naming, nothing else) over the product
# code, src/ and server/, with the compile commands of the default build, one file per core.
# Prints each finding once (a header's findings come from every file that includes it) and a
# count per file. Usage: scripts/lint.sh [source files...]   (default: every product source)
# Exit status 1 when there is any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
tidy="$(command -v clang-tidy-16 || command -v clang-tidy || true)"
if [[ -z "$tidy" ]]; then
  echo "lint: clang-tidy not installed (scripts/deps.sh installs clang-tidy-16)" >&2
  exit 1
fi
db=build/default
if [[ ! -f "$db/compile_commands.json" ]]; then
  cmake --preset default >/dev/null
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
if (($#)); then
  printf '%s\n' "$@" >"$work/files"
else
  # Every product source the default build compiles (macOS-only files are not in a Linux build).
  python3 - "$db/compile_commands.json" "$PWD" >"$work/files" <<'PY'
import json, os, sys
root = sys.argv[2] + "/"
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = path[len(root):] if path.startswith(root) else None
    if rel and (rel.startswith("src/") or rel.startswith("server/")):
        print(rel)
PY
fi
jobs="$(nproc)"
# The commands are GCC's. clang 16 spells C++23 c++2b; it reads std::expected only from libc++
# (libstdc++ 12 asks for a newer concepts level than clang 16 reports), and the Asio of Debian 12
# needs telling that clang has standard coroutines (the clang builds define that too).
extra=(--extra-arg=-std=c++2b --extra-arg=-stdlib=libc++ --extra-arg=-DASIO_HAS_CO_AWAIT=1)
# One output file per source; clang-tidy's own summary lines are noise here.
export tidy db work
xargs -a "$work/files" -P "$jobs" -I{} bash -c \
  'out="$work/$(echo "$1" | tr / _).log"; "$tidy" -p "$db" --quiet "${@:2}" "$1" >"$out" 2>&1 ||
   echo "$1" >>"$work/failed"' _ {} "${extra[@]}"
cat "$work"/*.log | grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' | sed "s|^$PWD/||" |
  sort -u >"$work/findings" || true
errors="$(grep -c ': error: ' "$work/findings" || true)"
count="$(wc -l <"$work/findings")"
cat "$work/findings"
if ((count)); then
  echo "--- per file"
  cut -d: -f1 "$work/findings" | sort | uniq -c | sort -rn
fi
echo "lint: $(wc -l <"$work/files") sources, $count findings ($errors compile errors)"
if [[ -s "$work/failed" && "$errors" == 0 ]]; then
  echo "lint: clang-tidy failed on:" && cat "$work/failed" && exit 1
fi
((count == 0))
