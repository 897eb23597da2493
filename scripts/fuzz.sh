#!/usr/bin/env bash
# Builds the libFuzzer binaries of tests/fuzz with clang in build/fuzz and
# runs each target for a while, inside a private network namespace so
# nothing a parser's caller might do can reach the network.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS is the longest time per target (default 60); FUZZ_RUNS=N also
# stops a target after N executions, whichever comes first. TARGETs are
# names such as request_head or metadata_mp3 (default: all). The corpus of
# each target is kept in tests/fuzz/corpus/<target> (seeded from the
# committed seeds and fixtures when missing) and minimised after the run;
# crashes, leaks and time-outs are written to build/fuzz/artifacts/, and
# build/fuzz/summary.txt gets one line per target: executions, seconds,
# corpus size and the outcome. Exits non-zero when any target found
# something.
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
# Several runs may share the build (one per core): the lock keeps them
# from configuring or building it at the same time.
mkdir -p "$build"
(
  flock 9
  cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZMS_SANITIZE=ON \
    -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
  cmake --build "$build" -j2 --target fuzzers
) 9>"$build/.build.lock"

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

runs="${FUZZ_RUNS:--1}"
mkdir -p "$build/artifacts" "$root/tests/fuzz/corpus"
summary="$build/summary.txt"
failed=()
for target in "$@"; do
  binary="$build/tests/fuzz/fuzz_$target"
  list="$build/tests/fuzz/seeds/$target.txt"
  if [ ! -x "$binary" ] || [ ! -f "$list" ]; then
    echo "no fuzz target $target" >&2
    failed+=("$target")
    continue
  fi
  corpus="$root/tests/fuzz/corpus/$target"
  if [ ! -d "$corpus" ]; then
    mkdir -p "$corpus"
    while IFS= read -r seed; do
      [ -n "$seed" ] || continue
      if [ -d "$seed" ]; then cp -r "$seed"/. "$corpus"/; else cp "$seed" "$corpus"/; fi
    done <"$list"
  fi
  echo "== $target: ${seconds}s"
  log="$build/artifacts/$target.log"
  started=$(date +%s)
  outcome=clean
  if ! "${netns[@]}" "$binary" -max_total_time="$seconds" -runs="$runs" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "$corpus" \
      >"$log" 2>&1; then
    echo "   FOUND something: see $log"
    failed+=("$target")
    outcome=FOUND
  fi
  elapsed=$(( $(date +%s) - started ))
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  # Keep only the inputs that add coverage.
  if [ "$outcome" = clean ]; then
    minimised="$build/minimised/$target"
    rm -rf "$minimised" && mkdir -p "$minimised"
    if "${netns[@]}" "$binary" -merge=1 -timeout=10 -rss_limit_mb=2048 -max_len=65536 "$minimised" "$corpus" \
        >"$build/artifacts/$target.merge.log" 2>&1; then
      rm -rf "$corpus" && mv "$minimised" "$corpus"
    fi
  fi
  files=$(find "$corpus" -type f | wc -l)
  printf '%-24s %12s execs %6ss %6s inputs  %s\n' "$target" "${executed:-?}" "$elapsed" "$files" "$outcome" \
    | tee -a "$summary"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: findings or errors in: ${failed[*]}"
  exit 1
fi
echo "fuzz.sh: no findings in $# targets"
