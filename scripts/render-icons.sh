#!/usr/bin/env bash
# Makes every application icon from the one mark: the logo of the start page. The mark's SVG is
# taken out of splash/index.html, written as the scalable icon, and rendered to the icon theme's
# sizes, the bundle icons and the window's built-in 32 x 32 RGBA fallback. The results are
# committed; run this after changing the logo, and the icon test checks that nothing is stale.
#
#   scripts/render-icons.sh [output-dir]     (icons/ of this repository by default)
# Needs rsvg-convert (librsvg2-bin), ImageMagick's convert and png2icns (icnsutils).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/icons}
name=dev.doravik.desktop
sizes=(16 24 32 48 64 128 256 512)

mkdir -p "$out/hicolor/scalable/apps"
svg=$out/hicolor/scalable/apps/$name.svg
# The first <svg> of the page is the mark; the page's own layout attributes stay behind.
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  awk '/<svg /{on=1} on{print} on&&/<\/svg>/{exit}' "$root/splash/index.html" |
    sed -e 's/^    //' -e 's/ focusable="false"//'
} >"$svg.tmp"
grep -q '</svg>' "$svg.tmp" || { echo "no mark found in splash/index.html" >&2; rm -f "$svg.tmp"; exit 1; }
mv "$svg.tmp" "$svg"

render() {  # render SIZE OUTPUT
  rsvg-convert --width "$1" --height "$1" --format png --output "$2" "$svg"
}
for s in "${sizes[@]}"; do
  mkdir -p "$out/hicolor/${s}x${s}/apps"
  render "$s" "$out/hicolor/${s}x${s}/apps/$name.png"
done

# The bundle icons under the names the application configuration lists.
cp "$out/hicolor/32x32/apps/$name.png" "$out/32x32.png"
cp "$out/hicolor/128x128/apps/$name.png" "$out/128x128.png"
cp "$out/hicolor/256x256/apps/$name.png" "$out/128x128@2x.png"
cp "$out/hicolor/512x512/apps/$name.png" "$out/icon.png"
png2icns "$out/icon.icns" "$out/hicolor/16x16/apps/$name.png" "$out/hicolor/32x32/apps/$name.png" \
  "$out/hicolor/48x48/apps/$name.png" "$out/hicolor/128x128/apps/$name.png" \
  "$out/hicolor/256x256/apps/$name.png" "$out/hicolor/512x512/apps/$name.png" >/dev/null
# The window's built-in icon: straight (not premultiplied) RGBA, row by row.
convert "$out/32x32.png" -depth 8 "rgba:$out/32x32.rgba"
