#!/bin/sh
# eqdepth -views against Blender's Cycles rendering the same three
# viewpoints of the same mesh with depth and normal passes.
#
#   bench/eqdepth_blender.sh [path/to/eqdepth] [width] [segments]
#
# Scene: a box room 8 x 10 x 3 m and a bumpy sphere of segments x
# segments / 2 quads (default 264: 69 000 triangles in all, the size of the
# scanned bunny the goal was set with), one binary PLY in the scene frame
# (z up) that both programs read. Blender imports a PLY natively and
# renders it with flat normals, as eqdepth does without -smooth; the
# 998 000-triangle glTF of bench/eqdepth_views.sh would mostly time
# Blender's import. Three views, one plain, one with a pan, one with pan,
# tilt and roll, at width x width / 2 (default 2048).
#
# eqdepth: -w W -a 1 -m -normals -views (the colour JPEG, the 16-bit depth
# TIFF tagged by exiftool, the float depth EXR and the normal EXR of each
# view). Cycles, lean: CPU, 1 sample, box filter of 0.01 pixel (the ray
# at the pixel centre), no adaptive sampling, no denoising, max_bounces 0,
# persistent data (the scene kept between views), Combined, Depth and
# Normal passes to one multilayer EXR (32-bit float, ZIP) a view. The fair
# comparison for depth and normals is this lean one; Cycles at its default
# sample count is timed too, for the same three views, when it finishes
# within DEFAULT_LIMIT seconds (default 300).
#
# Pixel conventions. eqdepth at -a 1 casts one ray per pixel at its lower
# left corner: column c, row r (row 0 the top) looks at longitude
# -180 + 360 c / W and latitude 90 - 180 (r + 1) / H. Cycles casts at pixel
# centres, lon_min + (lon_max - lon_min) (c + 0.5) / W; its range cannot
# reach past +-180 degrees, so its camera is turned by half a column
# (180 / W degrees) instead. Rows: Cycles renders H - 1 rows over latitudes
# -90 + 90 / H .. 90 - 90 / H, so that its row r is centred on
# 90 - 180 (r + 1) / H, eqdepth's row r; eqdepth's last row (latitude -90)
# has no partner and is left out. Cycles' Depth pass of a panoramic camera
# is the distance from the camera along the ray (not a z depth), as
# eqdepth's is; 1e10 where nothing is hit. Its Normal pass is world-space
# (eqdepth's frame: z up), facing the ray.
#
# Checks before timing: where both hit, the depths agree within 1 mm away
# from depth steps (a pixel whose 3 x 3 neighbourhood spans less than 5 %
# of its depth: at a silhouette the two rays, 0.005 pixel apart, may meet
# different surfaces), and the normals agree there, away from creases too
# (dot product at least 0.9999 where eqdepth's normal is the same over the
# 3 x 3 neighbourhood). Then each program's three views are timed, best of 3, wall
# clock, with the peak memory of that run. blender is installed with
# apt-get when missing; the machine is shared, so quote the figures as
# such.
set -eu
cd "$(dirname "$0")/.."
exe=$(realpath "${1:-build/release/bin/eqdepth}")
width=${2:-2048}
segments=${3:-264}
limit=${DEFAULT_LIMIT:-300}
here=$(pwd)
[ -x "$exe" ] || { echo "eqdepth_blender.sh: no program at $exe (build it first)" >&2; exit 1; }
if ! command -v blender > /dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    apt-get install -y blender > /dev/null
  elif command -v sudo > /dev/null 2>&1; then
    sudo apt-get install -y blender > /dev/null
  fi
fi
command -v blender > /dev/null 2>&1 || { echo "eqdepth_blender.sh: blender is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
c++ -std=c++17 -O2 -o "$work/exr_channels" bench/exr_channels.cpp $(pkg-config --cflags --libs OpenEXR)

/usr/bin/python3 - "$work" "$segments" << 'EOF'
import sys
import numpy as np

work, nu = sys.argv[1], int(sys.argv[2])
nv = nu // 2
vertices, faces = [], []


def quad(a, b, c, d):
    n = len(vertices)
    vertices.extend([a, b, c, d])
    faces.extend([(n, n + 1, n + 2), (n, n + 2, n + 3)])


x0, x1, y0, y1, z0, z1 = -4, 4, -5, 5, -1.5, 1.5
quad((x0, y0, z0), (x1, y0, z0), (x1, y1, z0), (x0, y1, z0))
quad((x0, y0, z1), (x0, y1, z1), (x1, y1, z1), (x1, y0, z1))
quad((x0, y1, z0), (x1, y1, z0), (x1, y1, z1), (x0, y1, z1))
quad((x0, y0, z0), (x0, y0, z1), (x1, y0, z1), (x1, y0, z0))
quad((x1, y0, z0), (x1, y0, z1), (x1, y1, z1), (x1, y1, z0))
quad((x0, y0, z0), (x0, y1, z0), (x0, y1, z1), (x0, y0, z1))
# The bumpy sphere: a UV sphere of radius 0.8 with bumps of 10 %.
lon = np.arange(nu) * 2 * np.pi / nu
lat = -np.pi / 2 + np.arange(nv + 1) * np.pi / nv
L, T = np.meshgrid(lon, lat)
r = 0.8 * (1 + 0.1 * np.sin(5 * L) * np.cos(3 * T))
P = np.stack([1.5 + r * np.cos(T) * np.cos(L), 2.5 + r * np.cos(T) * np.sin(L), -0.3 + r * np.sin(T)], -1)
base = len(vertices)
V = np.concatenate([np.array(vertices, float), P.reshape(-1, 3)]).astype('<f4')
j, i = np.meshgrid(np.arange(nv), np.arange(nu), indexing='ij')
a, b = base + j * nu + i, base + j * nu + (i + 1) % nu
c, d = base + (j + 1) * nu + (i + 1) % nu, base + (j + 1) * nu + i
# The rows at the poles lose their degenerate triangle.
T1 = np.stack([a, b, c], -1)[1:].reshape(-1, 3)
T2 = np.stack([a, c, d], -1)[:-1].reshape(-1, 3)
F = np.concatenate([np.array(faces), T1, T2]).astype('<i4')
with open(work + '/scene.ply', 'wb') as f:
    f.write(('ply\nformat binary_little_endian 1.0\nelement vertex %d\nproperty float x\n'
             'property float y\nproperty float z\nelement face %d\n'
             'property list uchar int vertex_indices\nend_header\n' % (len(V), len(F))).encode())
    f.write(V.tobytes())
    record = np.zeros(len(F), dtype=[('n', 'u1'), ('i', '<i4', 3)])
    record['n'] = 3
    record['i'] = F
    f.write(record.tobytes())
print('scene: %d triangles' % len(F))
EOF
cd "$work"
echo "mesh scene.ply -c 0.7 0.7 0.7" > scene.model
printf 'v1 0 0 0\nv2 0.5 -0.3 0.2 30\nv3 -0.4 0.6 -0.2 -120 15 -8\n' > views.txt
sed 's#^#eq/#' views.txt > eqviews.txt
mkdir eq lean default

run_eqdepth() {
  "$exe" -w "$width" -a 1 -m -normals -views eqviews.txt scene.model
}
run_blender() { # mode
  blender -b --factory-startup --python "$here/bench/eqdepth_blender.py" -- \
    scene.ply "$width" views.txt "$1" "$1" > "$1.log" 2>&1 || { cat "$1.log" >&2; return 1; }
}

# Verify: both render the three views, and agree.
run_eqdepth
run_blender lean
/usr/bin/python3 - << 'EOF'
import subprocess
import sys
import numpy as np


def channels(path, names):
    out = subprocess.run(['./exr_channels', path] + names, capture_output=True, check=True).stdout
    line = out.index(b'\n')
    w, h = map(int, out[:line].split())
    return np.frombuffer(out[line + 1:], '<f4').reshape(h, w, len(names))


agree = True
for v in ('v1', 'v2', 'v3'):
    # eqdepth's last row (latitude -90) has no Cycles row.
    ed = channels('eq/%s_depth.exr' % v, ['Z'])[:-1, :, 0]
    en = channels('eq/%s_normal.exr' % v, ['R', 'G', 'B'])[:-1]
    cd = channels('lean/%s.exr' % v, ['ViewLayer.Depth.Z'])[..., 0]
    cn = channels('lean/%s.exr' % v, ['ViewLayer.Normal.X', 'ViewLayer.Normal.Y', 'ViewLayer.Normal.Z'])
    if ed.shape != cd.shape:
        sys.exit('eqdepth_blender.sh: %s: eqdepth %s, Cycles %s pixels' % (v, ed.shape, cd.shape))
    both = np.isfinite(ed) & (cd < 1e9)
    diff = np.abs(ed - cd)
    # Away from depth steps: the 3 x 3 neighbourhood spans under 5 % of the depth.
    padded = np.pad(np.where(np.isfinite(ed), ed, 1e9), 1, mode='edge')
    near = np.stack([padded[1 + dy:padded.shape[0] - 1 + dy, 1 + dx:padded.shape[1] - 1 + dx]
                     for dy in (-1, 0, 1) for dx in (-1, 0, 1)])
    flat = both & ((near.max(0) - near.min(0)) < 0.05 * np.where(np.isfinite(ed), ed, 1))
    # Normals away from creases too (where eqdepth's normal is the same over
    # the 3 x 3 neighbourhood: at a crease the depth has no step, but the
    # two rays may meet the two faces).
    padded = np.pad(en, ((1, 1), (1, 1), (0, 0)), mode='edge')
    same = np.stack([(padded[1 + dy:padded.shape[0] - 1 + dy, 1 + dx:padded.shape[1] - 1 + dx] * en).sum(-1)
                     for dy in (-1, 0, 1) for dx in (-1, 0, 1)]).min(0)
    plain = flat & (same >= 0.9999)
    dot = (en * cn).sum(-1)
    far = int((diff[both] > 1e-3).sum())
    print('%s: both hit %d px; beyond 1 mm %d px (%.3f %%), median difference %.2g m; '
          'away from depth steps (%d px) max %.3g m; normals away from creases too (%d px): '
          'dot below 0.9999 at %d px, min %.6f'
          % (v, both.sum(), far, 100.0 * far / max(both.sum(), 1), np.median(diff[both]), flat.sum(),
             diff[flat].max(), plain.sum(), int((dot[plain] < 0.9999).sum()), dot[plain].min()))
    agree = (agree and both.sum() > 0.9 * both.size and diff[flat].max() <= 1e-3
             and (dot[plain] >= 0.9999).all())
if not agree:
    sys.exit('eqdepth_blender.sh: eqdepth and Cycles do not agree; not timing')
print('verified: depth within 1 mm of Cycles away from depth steps, the same normals away from creases')
EOF

# Best of 3 wall-clock seconds, with the peak memory (kB) of that run.
best_of_3() { # command... -> "seconds kB"
  best=""
  for k in 1 2 3; do
    /usr/bin/time -f "%e %M" -o run.time "$@" > /dev/null 2>&1 || { echo "eqdepth_blender.sh: $* failed" >&2; exit 1; }
    read -r t m < run.time
    if [ -z "$best" ] || awk "BEGIN { exit !($t < $best) }"; then best=$t best_kb=$m; fi
  done
  echo "$best $best_kb"
}
set -- $(best_of_3 "$exe" -w "$width" -a 1 -m -normals -views eqviews.txt scene.model)
eq_s=$1 eq_kb=$2
set -- $(best_of_3 blender -b --factory-startup --python "$here/bench/eqdepth_blender.py" -- \
  scene.ply "$width" views.txt lean lean)
cy_s=$1 cy_kb=$2
grep BLENDER_TIMES lean.log | sed 's/^/Cycles lean, last run: /'
echo "eqdepth: 3 views in $eq_s s, $((eq_kb / 1024)) MB peak"
echo "Cycles (1 sample, no denoising, no bounces): 3 views in $cy_s s, $((cy_kb / 1024)) MB peak"
awk "BEGIN { printf \"eqdepth / Cycles time: %.2f (goal: at most 0.25)\\n\", $eq_s / $cy_s }"

# Cycles at its default sample count (4096, adaptive, 12 bounces; no
# denoising in a Blender built without a denoiser), once, if it finishes in
# time. The scene has no lights, so the adaptive sampler may stop early.
status=0
timeout "$limit" /usr/bin/time -f "%e %M" -o default.time blender -b --factory-startup \
  --python "$here/bench/eqdepth_blender.py" -- scene.ply "$width" views.txt default default > default.log 2>&1 ||
  status=$?
if [ "$status" = 0 ]; then
  read -r df_s df_kb < default.time
  grep BLENDER_TIMES default.log | sed 's/^/Cycles default: /'
  echo "Cycles at its default samples: 3 views in $df_s s, $((df_kb / 1024)) MB peak (one run)"
  awk "BEGIN { printf \"eqdepth / Cycles default time: %.3f\\n\", $eq_s / $df_s }"
elif [ "$status" = 124 ]; then
  echo "Cycles at its default samples: not done within $limit s"
else
  echo "Cycles at its default samples: failed (status $status):" >&2
  tail -n 5 default.log >&2
fi
echo "load average now: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "(machine: $(nproc) processors, shared with other work; figures move from run to run)"
