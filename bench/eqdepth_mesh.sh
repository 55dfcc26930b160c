#!/bin/sh
# Times eqdepth on a scanned-room-sized mesh: a unit sphere of 1000 x 500
# segments (998 000 triangles, binary PLY, made here with Debian's python3-numpy)
# stretched into an 8 x 10 x 3 m room around the camera, rendered at
# 2048 x 1024, antialias 1. Reports the time to read the file (Assimp), to
# place its triangles (transforms and derived data), the render, and the
# peak memory of each run (GNU time); on a machine shared with other work
# the probe run's processor time is steadier than its wall-clock time.
#
#   bench/eqdepth_mesh.sh [path/to/eqdepth] [render timeout in seconds] [segments]
#
# segments (default 1000) sets the size: segments x segments/2 of them,
# about segments^2 triangles.
# Before timing it checks the scene: straight ahead the wall at 5 m (a
# vertex of the mesh), straight up the ceiling at 1.5 m.
set -eu
cd "$(dirname "$0")/.."
exe=${1:-build/release/bin/eqdepth}
limit=${2:-900}
segments=${3:-1000}
[ -x "$exe" ] || { echo "eqdepth_mesh.sh: no program at $exe (build it first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "eqdepth_mesh.sh: needs GNU time (/usr/bin/time)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work/room.ply" "$segments" <<'EOF'
import sys, numpy as np
nu = int(sys.argv[2]) // 4 * 4
nv = nu // 2
lon = np.arange(nu) * 2 * np.pi / nu
lat = np.pi / 2 - np.arange(1, nv) * np.pi / nv
ring = np.stack([np.outer(np.cos(lat), np.cos(lon)), np.outer(np.cos(lat), np.sin(lon)),
                 np.outer(np.sin(lat), np.ones(nu))], axis=-1).reshape(-1, 3)
verts = np.vstack([ring, [[0, 0, 1], [0, 0, -1]]]).astype('<f4')
top, bottom = len(ring), len(ring) + 1
def v(j, i): return j * nu + (i % nu)
faces = []
i = np.arange(nu)
faces.append(np.stack([np.full(nu, top), v(0, i + 1), v(0, i)], axis=1))
for j in range(nv - 2):
    faces.append(np.stack([v(j, i), v(j, i + 1), v(j + 1, i + 1)], axis=1))
    faces.append(np.stack([v(j, i), v(j + 1, i + 1), v(j + 1, i)], axis=1))
faces.append(np.stack([v(nv - 2, i), v(nv - 2, i + 1), np.full(nu, bottom)], axis=1))
faces = np.vstack(faces).astype('<i4')
rec = np.zeros(len(faces), dtype=[('n', 'u1'), ('f', '<i4', 3)])
rec['n'] = 3
rec['f'] = faces
with open(sys.argv[1], 'wb') as out:
    out.write(('ply\nformat binary_little_endian 1.0\nelement vertex %d\nproperty float x\nproperty float y\n'
               'property float z\nelement face %d\nproperty list uchar int vertex_indices\nend_header\n'
               % (len(verts), len(faces))).encode())
    out.write(verts.tobytes())
    out.write(rec.tobytes())
EOF
echo "mesh room.ply -sx 4 -sy 5 -sz 1.5 -c 0.6 0.6 0.6" > "$work/room.model"

probe() {
  "$exe" -p "$1" "$2" "$work/room.model" 2>&1 | sed -n 's/^   Intersection depth: //p'
}
ahead=$(probe 0 0)
up=$(probe 0 90)
if [ "$ahead" != "5" ] || [ "$up" != "1.5" ]; then
  echo "eqdepth_mesh.sh: wrong probe results (ahead '$ahead', up '$up'); not timing" >&2
  exit 1
fi

# Load only: debug mode and a probe, which builds the scene and renders nothing.
/usr/bin/time -v "$exe" -d -p 0 0 -f "$work/dump" "$work/room.model" > "$work/load.log" 2>&1
rm -f "$work/dump.stl" "$work/dump.info"
sed -n 's/^Mesh .*: \([0-9]*\) triangles, read in \(.*\) sec, placed in \(.*\) sec$/triangles \1\nread (Assimp) \2 s\nplaced (transforms, derived data) \3 s/p' "$work/load.log"
sed -n 's/^.*Elapsed (wall clock) time.*: /whole probe run (load, sort, probe) /p; s/^.*User time (seconds): /processor time of the probe run, user (s) /p; s/^.*System time (seconds): /processor time of the probe run, system (s) /p; s/^.*Maximum resident set size (kbytes): /peak memory of the probe run (KiB) /p' "$work/load.log"

# The render, at most $limit seconds.
if timeout "$limit" /usr/bin/time -v "$exe" -d -w 2048 -a 1 -m -f "$work/room" "$work/room.model" > "$work/render.log" 2>&1; then
  sed -n 's/^Run time: /render 2048 x 1024 -a 1 (s) /p; s/^.*Elapsed (wall clock) time.*: /whole render run /p; s/^.*Maximum resident set size (kbytes): /peak memory of the render run (KiB) /p' "$work/render.log"
else
  echo "render 2048 x 1024 -a 1: not finished within $limit s"
fi
