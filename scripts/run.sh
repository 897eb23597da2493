#!/usr/bin/env bash
# Installs what is missing, builds a release tree and runs the media server
# in the folder it was called from (which holds the library files.db).
# Arguments go to the program:
#   scripts/run.sh [LANG] [--headless] [--share DIR]... [--port N] [--name NAME]
set -euo pipefail
here=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZMS_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target ZanthMediaServer ZanthMediaLauncher
cd "$here"
exec "$root/$build/shell/ZanthMediaServer" "$@"
