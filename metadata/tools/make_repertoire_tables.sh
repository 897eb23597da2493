#!/bin/sh
# Rebuilds metadata/repertoire_tables.inc from the C library's iconv code pages.
# Usage: metadata/tools/make_repertoire_tables.sh   (from anywhere)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
c++ -std=c++20 -O2 -Wall -Wextra -o "$work/make_repertoire_tables" "$here/make_repertoire_tables.cpp"
"$work/make_repertoire_tables" > "$work/repertoire_tables.inc"
mv "$work/repertoire_tables.inc" "$here/../repertoire_tables.inc"
