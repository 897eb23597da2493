#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite inside a private
# network namespace, so that no test can send on this machine's interfaces.
# Extra arguments go to ctest (for example -R Ssdp). The Debian package
# test (label "package": it packages the whole build, over a minute) is left
# out; `scripts/test.sh --package` runs it alone (CI runs it as its own step).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

labels=(-LE package)
if [ "${1:-}" = "--package" ]; then
  labels=(-L package)
  shift
fi

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZMS_SANITIZE=ON -DZMS_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
# A fresh network namespace (only loopback, which the runner brings up) and a
# private mount namespace; every network test process then makes its own
# namespace inside it.
exec $sudo unshare --net --mount --propagation private -- \
  bash -c 'ip link set lo up && cd "$0" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$(nproc)" "$@"' \
  "$build" "${labels[@]}" "$@"
