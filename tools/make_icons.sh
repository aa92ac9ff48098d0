#!/usr/bin/env bash
# Draws the application icon (a gold page with a folded corner and a dark "T")
# at every packaging size. Run by hand; the results are committed.
set -euo pipefail
out=$(cd "$(dirname "$0")/.." && pwd)/app/icons
mkdir -p "$out"
tmp=$(mktemp -d)
convert -size 512x512 xc:none \
  -fill '#b8860b' -draw 'roundrectangle 40,24 472,488 56,56' \
  -fill '#e8c04a' -draw 'roundrectangle 40,24 440,456 56,56' \
  -fill '#fff4cc' -draw 'polygon 360,24 472,136 360,136' \
  -fill '#2b2417' -draw 'rectangle 136,150 376,206' -draw 'rectangle 228,150 284,400' \
  "$tmp/icon-512.png"
for s in 16 24 32 48 64 128 256 512; do
  convert "$tmp/icon-512.png" -resize ${s}x${s} "$tmp/icon-$s.png"
done
for s in 32 64 128 256 512; do cp "$tmp/icon-$s.png" "$out/icon-${s}x${s}.png"; done
convert "$tmp"/icon-{16,24,32,48,64,128,256}.png "$out/icon.ico"
rm -rf "$tmp"
