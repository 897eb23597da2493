#!/usr/bin/env bash
# Redraws the default skin's pictures into resources/, the program icon
# into shell/qt/ and the installed icons into packaging/icons/, with the
# drawing program of draw_skin.cpp. Run from anywhere after changing the
# drawing or the skin's layout; commit the pictures it writes.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build/tools"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZMS_TESTS=OFF >/dev/null
cmake --build "$build" --target draw_skin >/dev/null
QT_QPA_PLATFORM=offscreen "$build/shell/tools/draw_skin" "$root/resources" "$root/shell/qt" "$root/packaging/icons"
echo "drawn: resources/skin_*.png shell/qt/program_icon.png packaging/icons/hicolor/*/apps/zanth-media-server.png"
