#!/usr/bin/env bash
# Takes a screenshot of the program's main window, for the README.
#
#   scripts/screenshot.sh [OUTPUT.png] [SCALE]
#
# OUTPUT defaults to docs/main-window.png; SCALE is Qt's scale factor (1,
# or 2 for a 200 % screen). The script builds the program, then starts a
# virtual X server (Xvfb, 1366 x 768 times SCALE) and the real program inside a private
# network namespace whose only interface besides loopback is one end of a
# veth pair carrying 10.77.0.1/24 (the other end stays in the namespace):
# the server starts and announces itself, and nothing leaves the machine.
# The program shares its fresh home's (empty) music folder, as on a first
# start, and three folders of test tracks; both are bind-mounted on /home
# and /srv inside the namespace's private mount table, so the window shows
# ordinary paths. The script waits until every
# scan has ended and the server serves, grabs the window with
# ImageMagick's import, and ends the program with SIGTERM (its orderly
# exit).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$(realpath -m "${1:-$root/docs/main-window.png}")"
scale="${2:-1}"
case "$scale" in
  ''|*[!0-9.]*) echo "usage: $0 [OUTPUT.png] [SCALE]" >&2; exit 2 ;;
esac

"$root/scripts/deps.sh" test
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZMS_TESTS=OFF >/dev/null
cmake --build "$build" --target ZanthMediaServer >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fixtures="$root/tests/fixtures/metadata"
media="$work/srv/media"
mkdir -p "$media/Jazz" "$media/Classical" "$media/Hi-Res Albums" "$work/home/lumo/Music" "$work/library"
cp "$fixtures/flac_tagged.flac" "$fixtures/cbr_128_tagged.mp3" "$media/Jazz/"
cp "$fixtures/alac_96k.m4a" "$fixtures/ogg_tagged.ogg" "$media/Classical/"
cp "$fixtures/pcm24_extensible.wav" "$fixtures/tagged.aiff" "$media/Hi-Res Albums/"
mkdir -p "$(dirname "$out")"

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
# shellcheck disable=SC2016 # expanded by the inner shell
$sudo unshare --net --mount --propagation private -- bash -c '
  set -euo pipefail
  program="$1"; work="$2"; out="$3"; scale="$4"
  ip link set lo up
  ip link add shot0 type veth peer name shot1
  ip addr add 10.77.0.1/24 dev shot0
  ip link set shot1 up
  ip link set shot0 up
  ip route add 224.0.0.0/4 dev shot0

  display=":77"
  screen="$(awk -v s="$scale" "BEGIN { printf \"%dx%dx24\", 1366 * s, 768 * s }")"
  Xvfb "$display" -screen 0 "$screen" -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [ -S /tmp/.X11-unix/X77 ] && break; sleep 0.1; done

  mount --bind "$work/home" /home
  mount --bind "$work/srv" /srv
  export HOME=/home/lumo XDG_DATA_HOME=/home/lumo/.local/share XDG_RUNTIME_DIR="$work/runtime"
  mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
  cd "$work/library"
  DISPLAY="$display" QT_SCALE_FACTOR="$scale" "$program" en --name "Living Room" \
    --share /srv/media/Jazz --share /srv/media/Classical --share "/srv/media/Hi-Res Albums" \
    >"$work/server.log" 2>&1 &
  server=$!

  # One start after the first library build and one after each scan.
  for _ in $(seq 600); do
    [ "$(grep -c "serving on port" "$work/server.log" || true)" -ge 4 ] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$(grep -c "serving on port" "$work/server.log" || true)" -lt 4 ]; then
    echo "the server did not come up:" >&2
    cat "$work/server.log" >&2
    kill "$server" "$xvfb" 2>/dev/null || true
    exit 1
  fi
  sleep 1
  DISPLAY="$display" import -window "Lumo Streaming Server" "$out"
  kill -TERM "$server"
  wait "$server" || true
  kill "$xvfb"
  wait "$xvfb" 2>/dev/null || true
' screenshot "$build/shell/ZanthMediaServer" "$work" "$out" "$scale"
echo "written: $out"
