#!/bin/sh
# The tour: installs what is missing, builds, renders the example room with
# eqdepth, re-orients the rendering with eqrotate, cuts the walls and the
# floor out of it again with eqtexture, and ends with a summary of the files
# written into out/.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
scripts/install-deps.sh --python
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/tour -DCMAKE_BUILD_TYPE=Release -DRASTRUM_BUILD_TESTS=OFF >/dev/null
cmake --build build/tour -j "$jobs"
bin=$top/build/tour/bin
mkdir -p out
written=""
wrote() { written="$written $*"; }

echo
echo "== eqdepth: the example room (examples/room.model), 2048 x 1024"
# Colour JPEG, 16-bit depth TIFF tagged with its depth range by exiftool, and
# with -d the scene as STL and a listing of its triangles.
"$bin/eqdepth" -d -w 2048 -a 2 -f out/room examples/room.model
wrote out/room.jpg out/room.tif out/room.stl out/room.info
# Probe mode: the nearest surface straight ahead (the window, 4.99 m away).
"$bin/eqdepth" -p 0 0 examples/room.model

echo
echo "== eqdepth: meshes from a file (examples/torus.model), depth in metres"
# The torus comes from examples/torus.obj, a y-up OBJ file with a material.
# -m mm also writes the depth as it is: float EXR in metres (no hit is
# +infinity) and 16-bit PNG in millimetres (no hit is 0).
"$bin/eqdepth" -w 2048 -m mm -f out/torus examples/torus.model
wrote out/torus.jpg out/torus.tif out/torus_depth.exr out/torus_depth.png
if command -v exrheader >/dev/null 2>&1; then
  exrheader out/torus_depth.exr | grep -A1 '^channels' | sed 's/^/  /'
fi

echo
echo "== eqdepth: a mesh with its own colours (examples/ball.model)"
# examples/ball.ply carries a colour and a normal at every vertex: the
# colours are interpolated across each triangle, and with -smooth the
# normals of -normals are the file's, interpolated, not each facet's.
"$bin/eqdepth" -w 1024 -a 2 -normals -smooth -f out/ball examples/ball.model
wrote out/ball.jpg out/ball.tif out/ball_normal.exr

echo
echo "== eqdepth: three viewpoints of the room from one load (examples/room.views)"
# Each view writes what a run with -o, -z, -tilt, -roll and -f would write;
# -normals adds each pixel's surface normal (float EXR), -ids the model line
# each pixel sees (16-bit PNG, listed in the _id.txt file).
"$bin/eqdepth" -w 1024 -normals -ids -views examples/room.views examples/room.model
wrote out/view_middle.jpg out/view_middle_normal.exr out/view_middle_id.png out/view_middle_id.txt \
  out/view_corner.jpg out/view_low.jpg

echo
echo "== eqrotate: the rendering re-oriented"
# A pan of 90 degrees: the centre now looks along +x, at the right wall.
"$bin/eqrotate" -z 90 -f out/room_pan90.jpg out/room.jpg
# The whole sphere in the Mollweide equal-area projection.
"$bin/eqrotate" -mol -f out/room_mollweide.jpg out/room.jpg
# A crooked view (a roll of 8 and a tilt of -6 degrees), then the line search
# straightens it again from two vertical room corners, given as they appear in
# the crooked view: (37.39, -22.83) to (38.61, 3.51) and (-41.37, -12.63) to
# (-36.72, 13.33), longitude and latitude in degrees. Any pan keeps vertical
# lines vertical, so the search also picks a pan of its own.
"$bin/eqrotate" -y 8 -x -6 -f out/room_crooked.jpg out/room.jpg
search=$("$bin/eqrotate" -l2 37.39 -22.83 38.61 3.51 -41.37 -12.63 -36.72 13.33 \
  -f out/room_straightened.jpg out/room_crooked.jpg)
echo "Line search on out/room_crooked.jpg: $search (roll, tilt, pan)"
wrote out/room_pan90.jpg out/room_mollweide.jpg out/room_crooked.jpg out/room_straightened.jpg

echo
echo "== eqtexture: walls, floor and ceiling cut out of the rendering (examples/room_walls.txt)"
# Textures are written into the working directory, named after the polygons;
# -d adds debugimage.jpg (the sampled pixels in red) and debug.obj/.mtl.
(cd out && "$bin/eqtexture" -s room.jpg -w 1024 -d "$top/examples/room_walls.txt" 2>eqtexture.log)
echo "Report in out/eqtexture.log"
for polygon in $(awk '!/^#/ && /(quad|poly|triangle)/ { print $1 }' examples/room_walls.txt); do
  wrote "out/$polygon.png" "out/$polygon.txt"
done
wrote out/debugimage.jpg out/debug.obj out/debug.mtl out/eqtexture.log

echo
echo "== Python: the same cores on NumPy arrays (examples/python_tour.py)"
# The package rastrum from the build tree: render into arrays, turn and cut
# in memory, write two PNG files.
PYTHONPATH="$top/build/tour/python" /usr/bin/python3 examples/python_tour.py out
wrote out/room_pan90_py.png out/wall_front_py.png

echo
echo "== Files written into out/"
for f in $written; do
  printf '  %-28s %9d bytes\n' "$f" "$(wc -c < "$f")"
done
echo
echo "Depth range of out/room.tif, read back with exiftool:"
exiftool -s -DepthMapFurthest -DepthMapNearest out/room.tif | sed 's/^/  /'
echo "  (DepthMapFurthest is the nearest depth in metres, shown white;"
echo "   DepthMapNearest the furthest, shown black.)"
