#!/usr/bin/env bash
# Installs what is missing, builds an optimised tree with the benchmarks and
# runs benchmark programs inside a private network namespace, so that
# nothing a benchmark sends can reach this machine's interfaces. Benchmarks
# that need a second host make their own veth pair inside it.
#   scripts/bench.sh              the table: server_bench, the program as a
#                                 user runs it, on a 10,000-track library
#   scripts/bench.sh all          every benchmark program
#   scripts/bench.sh scan_bench   the named ones
# Options after "--" go to every program run (so name one program with them):
#   scripts/bench.sh scan_bench -- --files 2000
#   scripts/bench.sh server_bench -- --tracks 200000
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZMS_BENCH=ON >/dev/null

names=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do names+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
if [ ${#names[@]} -eq 0 ]; then
  names=(server_bench)
elif [ ${#names[@]} -eq 1 ] && [ "${names[0]}" = "all" ]; then
  # Every executable target under bench/.
  mapfile -t names < <(cmake --build "$build" --target help | sed -n 's/^\([A-Za-z0-9_]*_bench\): phony$/\1/p' | sort)
fi
if [ ${#names[@]} -eq 0 ]; then
  echo "no benchmark programs found" >&2
  exit 1
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
status=0
for name in "${names[@]}"; do
  # One build per program, so that one that does not build leaves the others.
  if ! cmake --build "$build" -j"$(nproc)" --target "$name"; then
    echo "== $name: build failed" >&2
    status=1
    continue
  fi
  program=$(find "$build/bench" -type f -name "$name" -perm -u+x | head -n 1)
  if [ -z "$program" ]; then
    echo "== $name: not built" >&2
    status=1
    continue
  fi
  echo "== $name"
  # A fresh network namespace with only loopback up, and a private mount
  # namespace, for each program.
  if ! $sudo unshare --net --mount --propagation private -- \
      bash -c 'ip link set lo up && exec "$@"' bench "$program" "$@"; then
    echo "== $name failed" >&2
    status=1
  fi
done
exit $status
