#!/bin/sh
# The tour: installs what is missing, builds, draws a panorama of its own (a
# longitude/latitude grid with labelled meridians) and re-orients it with
# eqrotate, writing everything into out/.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/tour -DCMAKE_BUILD_TYPE=Release -DRASTRUM_BUILD_TESTS=OFF >/dev/null
cmake --build build/tour -j "$jobs"
bin=build/tour/bin
mkdir -p out

echo
echo "Drawing the grid panorama out/grid.jpg (2048 x 1024)"
"$bin/rastrum-gridpano" -w 2048 out/grid.jpg

echo "Re-orienting it with eqrotate"
# No options: the same picture, named after the input (out/grid_out.jpg).
"$bin/eqrotate" out/grid.jpg
# A pan of 90 degrees: the centre now looks at longitude +90.
"$bin/eqrotate" -z 90 -f out/grid_pan90.jpg out/grid.jpg
# A tilt of 30 degrees: the centre looks at latitude -30.
"$bin/eqrotate" -x 30 -f out/grid_tilt30.jpg out/grid.jpg
# Roll, tilt and pan in this order, written as run-length TGA.
"$bin/eqrotate" -y 20 -x 10 -z -30 -f out/grid_turned.tga out/grid.jpg
# The pixel at column 1536, row 256 (longitude +90, latitude +45) to the centre.
"$bin/eqrotate" -cp 1536 256 -f out/grid_centre_pixel.jpg out/grid.jpg
# The equal-area projections of the whole sphere.
"$bin/eqrotate" -ham -f out/grid_hammer.jpg out/grid.jpg
"$bin/eqrotate" -mol -z 180 -f out/grid_mollweide_back.jpg out/grid.jpg
# The line search: in the turned view, meridian 30 of the grid passes through
# (41.31, -49.40) and (72.89, 25.50), meridian -60 through (-32.74, -11.08)
# and (-1.51, 65.46) (longitude, latitude). Make both vertical again; the
# rotation found is printed as "YROLL-XTILT-ZPAN|roll|tilt|pan".
search=$("$bin/eqrotate" -l2 41.31 -49.40 72.89 25.50 -32.74 -11.08 -1.51 65.46 \
  -f out/grid_straightened.jpg out/grid_turned.tga)
echo "Line search on out/grid_turned.tga: $search"

echo
echo "Files written into out/:"
for f in out/grid.jpg out/grid_out.jpg out/grid_pan90.jpg out/grid_tilt30.jpg out/grid_turned.tga \
         out/grid_centre_pixel.jpg out/grid_hammer.jpg out/grid_mollweide_back.jpg out/grid_straightened.jpg; do
  printf '  %-28s %9d bytes\n' "$f" "$(wc -c < "$f")"
done
