#!/usr/bin/env bash
# Renders the application's icons from icons/source.svg with ImageMagick (its SVG delegate is
# rsvg-convert, Debian package librsvg2-bin):
#   icons/  32x32.png 128x128.png 128x128@2x.png icon.png icon.ico icon.icns 32x32.rgba
#   public/ favicon-32x32.png favicon.ico apple-touch-icon.png icon-180x180.png
#           icon-192x192.png icon-512x512.png logo.svg
# 32x32.rgba is the default window icon: raw 8-bit RGBA, 32 x 32 pixels, 4,096 bytes.
set -euo pipefail
cd "$(dirname "$0")/.."

src=icons/source.svg
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

command -v convert >/dev/null || { echo "make-icons: ImageMagick's convert is missing" >&2; exit 1; }

# One large master rendering; every size is scaled down from it.
convert -background none -density 384 "$src" -resize 1024x1024 "PNG32:$tmp/master.png"

png() { # size output
  convert "$tmp/master.png" -filter Lanczos -resize "$1x$1" -strip "PNG32:$2"
}

png 32 icons/32x32.png
png 128 icons/128x128.png
png 256 icons/128x128@2x.png
png 512 icons/icon.png

for s in 16 24 32 48 64 256; do png "$s" "$tmp/ico-$s.png"; done
convert "$tmp"/ico-16.png "$tmp"/ico-24.png "$tmp"/ico-32.png "$tmp"/ico-48.png "$tmp"/ico-64.png "$tmp"/ico-256.png icons/icon.ico

# ImageMagick 6 cannot write ICNS; the container is simple enough to assemble here: "icns", the
# total length, then entries of a 4-byte type, their length (header included) and PNG data.
be32() { printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($1 >> 24 & 255)) $(($1 >> 16 & 255)) $(($1 >> 8 & 255)) $(($1 & 255)))"; }
icns_entries=("ic11 32" "ic12 64" "ic07 128" "ic08 256" "ic09 512")
total=8
for e in "${icns_entries[@]}"; do
  set -- $e
  png "$2" "$tmp/icns-$1.png"
  total=$((total + 8 + $(stat -c %s "$tmp/icns-$1.png")))
done
{
  printf 'icns'
  be32 "$total"
  for e in "${icns_entries[@]}"; do
    set -- $e
    printf '%s' "$1"
    be32 $((8 + $(stat -c %s "$tmp/icns-$1.png")))
    cat "$tmp/icns-$1.png"
  done
} >icons/icon.icns
[ "$(stat -c %s icons/icon.icns)" -eq "$total" ] || { echo "make-icons: icon.icns has the wrong length" >&2; exit 1; }

convert "$tmp/master.png" -filter Lanczos -resize 32x32 -depth 8 "RGBA:icons/32x32.rgba"
size=$(stat -c %s icons/32x32.rgba)
[ "$size" -eq 4096 ] || { echo "make-icons: 32x32.rgba has $size bytes, expected 4096" >&2; exit 1; }

mkdir -p public
png 32 public/favicon-32x32.png
png 180 public/apple-touch-icon.png
png 180 public/icon-180x180.png
png 192 public/icon-192x192.png
png 512 public/icon-512x512.png
convert "$tmp"/ico-16.png "$tmp"/ico-32.png "$tmp"/ico-48.png public/favicon.ico
cp "$src" public/logo.svg

echo "make-icons: done"
