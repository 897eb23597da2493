#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent and quiet when everything is present.
#   scripts/deps.sh          build + run
#   scripts/deps.sh test     build + tests (including the install, unit
#                            file and package checks)
#   scripts/deps.sh package  build + what scripts/package.sh needs
#   scripts/deps.sh bench    build + tests + benchmarks
#   scripts/deps.sh fuzz     build + tests + libFuzzer
#   scripts/deps.sh fixtures the encoders that regenerate the test fixtures
#                            (tests/fixtures/*/make_fixtures_*.sh); not needed
#                            to build or test
set -euo pipefail

build_pkgs=(
  cmake ninja-build g++ pkg-config
  libsqlite3-dev libicu-dev libflac-dev libid3tag0-dev libogg-dev libvorbis-dev libexif-dev
  libjpeg62-turbo-dev libminizip-dev zlib1g-dev uuid-dev libcurl4-openssl-dev libssl-dev
  qt6-base-dev
)
test_pkgs=(
  libgtest-dev libgmock-dev iproute2 util-linux clang-format openssl python3
  python3-gi gir1.2-gupnp-1.6 gir1.2-gupnp-av-1.0
  xvfb imagemagick fonts-dejavu-core locales
  desktop-file-utils appstream systemd dpkg-dev file
)
package_pkgs=(dpkg-dev file)
bench_pkgs=(libbenchmark-dev wrk)
fuzz_pkgs=(clang libclang-rt-14-dev)
fixtures_pkgs=(ffmpeg sox flac lame vorbis-tools python3)

wanted=("${build_pkgs[@]}")
case "${1:-}" in
  test) wanted+=("${test_pkgs[@]}") ;;
  package) wanted+=("${package_pkgs[@]}") ;;
  bench) wanted+=("${test_pkgs[@]}" "${bench_pkgs[@]}") ;;
  fuzz) wanted+=("${test_pkgs[@]}" "${fuzz_pkgs[@]}") ;;
  fixtures) wanted+=("${fixtures_pkgs[@]}") ;;
esac

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
