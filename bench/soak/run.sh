#!/usr/bin/env bash
# Builds the optimised server program in build/bench (the tree of
# scripts/bench.sh) and runs the soak against it; options go to soak.py:
#   bench/soak/run.sh [--minutes 30] [--clients 20] [--keep]
# Needs root: the soak makes its own network namespaces.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps.sh bench
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZMS_BENCH=ON >/dev/null
cmake --build build/bench -j"$(nproc)" --target ZanthMediaServer
exec /usr/bin/python3 bench/soak/soak.py --server build/bench/shell/ZanthMediaServer "$@"
