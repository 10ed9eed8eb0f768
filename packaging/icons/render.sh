#!/usr/bin/env bash
# Redraws the hicolor PNG sizes of the application icon from kv-master.svg
# (rsvg-convert, Debian's librsvg2-bin). Run after changing the SVG; commit
# the PNGs with it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
for size in 16 32 48 64 128 256; do
    rsvg-convert -w "$size" -h "$size" kv-master.svg -o "kv-master-$size.png"
done
