#!/bin/sh
# Times eqdepth -views: many viewpoints of a scanned-room-sized textured
# mesh from one load. The mesh is a unit sphere of segments x segments/2
# (default 1000: 998 000 triangles) stretched into an 8 x 10 x 3 m room,
# written as glTF with its buffer and a 2048 x 1024 PNG texture beside it
# (made here with Debian's python3-numpy and python3-pil). Every view is
# rendered at 2048 x 1024, -a 1, and writes the colour JPEG, the depth TIFF
# (tagged by exiftool), the float depth EXR (-m) and the normals (-normals).
#
#   bench/eqdepth_views.sh [path/to/eqdepth] [views] [segments]
#
# Reports, for the textured mesh and for the same mesh untextured
# (-colour flat), the time of a run of one view and of a run of N views
# (default 100): the time per view after the load is
# (T(N) - T(1)) / (N - 1). Before timing it checks that a view of the views
# file is byte for byte the same as a separate run with -o, -z and -f, and
# that the texture shows. On a machine shared with other work the figures
# move from run to run: quote them with that said.
set -eu
cd "$(dirname "$0")/.."
exe=$(realpath "${1:-build/release/bin/eqdepth}")
views=${2:-100}
segments=${3:-1000}
[ -x "$exe" ] || { echo "eqdepth_views.sh: no program at $exe (build it first)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" "$segments" "$views" <<'EOF'
import sys, json, numpy as np
from PIL import Image
work, nu, nviews = sys.argv[1], int(sys.argv[2]) // 4 * 4, int(sys.argv[3])
nv = nu // 2
lon = np.arange(nu + 1) * 2 * np.pi / nu          # a seam column of its own, so u runs 0..1
lat = np.pi / 2 - np.arange(nv + 1) * np.pi / nv
LON, LAT = np.meshgrid(lon, lat)
pos = np.stack([np.cos(LAT) * np.cos(LON), np.cos(LAT) * np.sin(LON), np.sin(LAT)], -1).reshape(-1, 3)
uv = np.stack([LON / (2 * np.pi), LAT / np.pi + 0.5], -1).reshape(-1, 2)
def v(j, i): return j * (nu + 1) + i
j, i = np.meshgrid(np.arange(nv), np.arange(nu), indexing='ij')
a, b, c, d = v(j, i), v(j, i + 1), v(j + 1, i + 1), v(j + 1, i)
tris = np.concatenate([np.stack([a, b, c], -1)[1:], np.stack([a, c, d], -1)[:-1]]).reshape(-1, 3)
pos, uv, idx = pos.astype('<f4'), uv.astype('<f4'), tris.astype('<u4')
blob = pos.tobytes() + uv.tobytes() + idx.tobytes()
open(work + '/room.bin', 'wb').write(blob)
# Texture: a checker of 32 x 16 squares with a colour gradient.
W, H = 2048, 1024
x, y = np.meshgrid(np.arange(W), np.arange(H))
check = ((x // 64 + y // 64) % 2).astype(np.float32)
img = np.stack([60 + 150 * x / W + 40 * check, 80 + 120 * y / H, 200 - 100 * check], -1).clip(0, 255).astype(np.uint8)
Image.fromarray(img).save(work + '/checker.png')
n = len(pos)
gltf = {
    'asset': {'version': '2.0'}, 'scene': 0, 'scenes': [{'nodes': [0]}], 'nodes': [{'mesh': 0}],
    'meshes': [{'primitives': [{'attributes': {'POSITION': 0, 'TEXCOORD_0': 1}, 'indices': 2, 'material': 0}]}],
    'materials': [{'pbrMetallicRoughness': {'baseColorTexture': {'index': 0}}}],
    'textures': [{'source': 0}], 'images': [{'uri': 'checker.png'}],
    'buffers': [{'byteLength': len(blob), 'uri': 'room.bin'}],
    'bufferViews': [{'buffer': 0, 'byteOffset': 0, 'byteLength': pos.nbytes},
                    {'buffer': 0, 'byteOffset': pos.nbytes, 'byteLength': uv.nbytes},
                    {'buffer': 0, 'byteOffset': pos.nbytes + uv.nbytes, 'byteLength': idx.nbytes}],
    'accessors': [{'bufferView': 0, 'componentType': 5126, 'count': n, 'type': 'VEC3',
                   'min': pos.min(0).tolist(), 'max': pos.max(0).tolist()},
                  {'bufferView': 1, 'componentType': 5126, 'count': n, 'type': 'VEC2'},
                  {'bufferView': 2, 'componentType': 5125, 'count': idx.size, 'type': 'SCALAR'}]}
json.dump(gltf, open(work + '/room.gltf', 'w'))
rng = np.random.default_rng(1)
with open(work + '/views.txt', 'w') as f:
    for k in range(nviews):
        f.write('out/v%03d %.3f %.3f %.3f %.1f\n' % (k, rng.uniform(-2, 2), rng.uniform(-3, 3),
                                                     rng.uniform(-1, 1), rng.uniform(-180, 180)))
print('triangles', len(idx))
EOF
echo "mesh room.gltf -sx 4 -sy 5 -sz 1.5" > "$work/textured.model"
echo "mesh room.gltf -sx 4 -sy 5 -sz 1.5 -colour flat" > "$work/flat.model"
head -n 1 "$work/views.txt" > "$work/one.txt"
mkdir "$work/out" "$work/single"
cd "$work"
opts="-w 2048 -a 1 -m -normals"

# Verify: the first view from the views file equals a separate run (on one
# thread: the files' bytes do not depend on the threads that compress and
# write them), and the textured colour image is not one flat colour.
set -- $(head -n 1 views.txt)
"$exe" $opts -views one.txt textured.model 2> verify.log
"$exe" $opts -j 1 -o "$2" "$3" "$4" -z "$5" -f single/v000 textured.model 2>> verify.log
for ext in .jpg .tif _depth.exr _normal.exr; do
  cmp -s "out/v000$ext" "single/v000$ext" || { echo "eqdepth_views.sh: view v000$ext differs from a separate run; not timing" >&2; exit 1; }
done
colours=$(/usr/bin/python3 -c "from PIL import Image; print(len(set(Image.open('out/v000.jpg').convert('RGB').resize((64, 32)).getdata())))")
[ "$colours" -gt 20 ] || { echo "eqdepth_views.sh: the texture does not show; not timing" >&2; exit 1; }
echo "verified: a view equals a separate run on one thread byte for byte; the texture shows ($colours colours in a 64 x 32 thumbnail)"

# Wall-clock and processor (user + system) seconds of a run: on a machine
# busy with other work the processor time is the steadier figure.
time_run() { # model views-file -> "wall cpu"
  /usr/bin/time -f "%e %U %S" -o time.log "$exe" $opts -views "$2" "$1" 2> run.log || { cat run.log >&2; exit 1; }
  awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }' time.log
}
for kind in textured flat; do
  set -- $(time_run $kind.model one.txt)
  one_wall=$1 one_cpu=$2
  set -- $(time_run $kind.model views.txt)
  many_wall=$1 many_cpu=$2
  per_wall=$(awk "BEGIN { printf \"%.3f\", ($many_wall - $one_wall) / ($views - 1) }")
  per_cpu=$(awk "BEGIN { printf \"%.3f\", ($many_cpu - $one_cpu) / ($views - 1) }")
  echo "$kind: 1 view $one_wall s ($one_cpu s processor), $views views $many_wall s ($many_cpu s processor);" \
    "per view after the load $per_wall s wall, $per_cpu s processor"
  eval "wall_$kind=$per_wall cpu_$kind=$per_cpu"
done
awk "BEGIN { printf \"textured speed / untextured speed: %.2f (wall), %.2f (processor)\\n\", $wall_flat / $wall_textured, $cpu_flat / $cpu_textured }"
echo "load average now: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "(machine: $(nproc) processors, shared with other work; figures move from run to run)"
