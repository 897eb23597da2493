#!/usr/bin/env bash
# Builds the libFuzzer binaries of tests/fuzz with clang in build/fuzz and
# runs each target for a while, inside a private network namespace so
# nothing a parser's caller might do can reach the network.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS is the time per target (default 60). TARGETs are names such as
# request_head or metadata_mp3 (default: all). The growing corpus of each
# target is kept in build/fuzz/corpus/<target> (seeded from the committed
# seeds and fixtures on first use); crashes, leaks and time-outs are written
# to build/fuzz/artifacts/. Exits non-zero when any target found something.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/fuzz"
seconds="${1:-60}"
if [ $# -gt 0 ]; then shift; fi

case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS] [TARGET...]" >&2; exit 2 ;;
esac

"$root/scripts/deps.sh" fuzz
if ! command -v clang++ >/dev/null || [ -z "$(find /usr/lib/llvm-*/lib/clang -name 'libclang_rt.fuzzer-x86_64.a' 2>/dev/null | head -n 1)" ]; then
  echo "fuzz.sh needs clang and libFuzzer: apt-get install clang libclang-rt-14-dev" >&2
  exit 2
fi

# The whole tree is built with coverage instrumentation so the fuzzers see
# inside the parsers; only the fuzz binaries link libFuzzer itself.
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZMS_SANITIZE=ON \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$build" -j2 --target fuzzers

if [ $# -eq 0 ]; then
  set --
  for list in "$build"/tests/fuzz/seeds/*.txt; do
    set -- "$@" "$(basename "$list" .txt)"
  done
fi

# A private network namespace: as root directly, else as a mapped user.
netns=(unshare --net --)
if ! unshare --net -- true 2>/dev/null; then
  netns=(unshare --user --map-root-user --net --)
fi

mkdir -p "$build/artifacts"
failed=()
for target in "$@"; do
  binary="$build/tests/fuzz/fuzz_$target"
  list="$build/tests/fuzz/seeds/$target.txt"
  if [ ! -x "$binary" ] || [ ! -f "$list" ]; then
    echo "no fuzz target $target" >&2
    failed+=("$target")
    continue
  fi
  corpus="$build/corpus/$target"
  if [ ! -d "$corpus" ]; then
    mkdir -p "$corpus"
    while IFS= read -r seed; do
      [ -n "$seed" ] || continue
      if [ -d "$seed" ]; then cp -r "$seed"/. "$corpus"/; else cp "$seed" "$corpus"/; fi
    done <"$list"
  fi
  echo "== $target: ${seconds}s"
  if ! "${netns[@]}" "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "$corpus" \
      >"$build/artifacts/$target.log" 2>&1; then
    echo "   FOUND something: see $build/artifacts/$target.log"
    failed+=("$target")
  else
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$build/artifacts/$target.log" | sed 's/^/   /' || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: findings or errors in: ${failed[*]}"
  exit 1
fi
echo "fuzz.sh: no findings in $# targets"
