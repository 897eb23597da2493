#!/usr/bin/env bash
# Installs what is missing, builds a release tree configured for /usr and
# makes the Debian package with CPack:
#   build/package/zanth-media-server_<version>_<arch>.deb
# Extra arguments go to the CMake configure step (for example
# -DZMS_UPDATE_KEY=/path/to/update_key.pem). Prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh package

build=build/package
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZMS_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr "$@" >/dev/null
cmake --build "$build" -j"$(nproc)" --target ZanthMediaServer ZanthMediaLauncher
(cd "$build" && cpack -G DEB >/dev/null)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
package="$build/zanth-media-server_${version}_$(dpkg --print-architecture).deb"
[ -f "$package" ] || { echo "package.sh: no $package" >&2; exit 1; }
echo "$package"
