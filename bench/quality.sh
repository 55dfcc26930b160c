#!/bin/sh
# How much of the picture a rotation keeps: eqrotate's interpolation kernels
# (-i) against ffmpeg's v360 filter and Hugin's nona on the same panorama,
# all in one run, then the times of the same jobs.
#
#   bench/quality.sh <build-dir> [panorama]
#
# Quality: the panorama (by default the real 2048 x 1024 world map of the
# shared test data; a given one is scaled to 2048 x 1024) is turned by -x 12
# and back by -x -12, and by -x 10 -y 20 -z 30 and back by the inverse list;
# the result is compared with the original by PSNR over red, green and blue
# of the rows within 67.5 degrees of the equator. Every intermediate image is
# lossless (PNG, TIFF). The peers do the same two round trips with their own
# angles (v360: pitch, then yaw/pitch/roll and the reverse order; nona: the
# inverse Euler angles of its yaw-pitch-roll convention). An identity run
# (nothing turned) is compared too.
#
# Time: best of three wall-clock runs on a 4096 x 2048 JPEG (the panorama
# scaled up), every program on its default threads: eqrotate -i bicubic
# against v360 cubic and -i best against v360 lanczos on the compound
# rotation, and eqtexture -i bicubic on a 2048 x 2048 wall against v360's
# flat view of the same 90 x 90 degrees.
#
# Before anything is measured: the identity runs of bilinear, bicubic and
# lanczos3 must give the input byte for byte (the B-splines within one
# level), and one thread must give the same bytes as all of them. With
# BASELINE=<dir of an earlier build's programs>, the nearest kernel must
# give that build's bytes on a set of command lines.
#
# ffmpeg, hugin-tools, ImageMagick and bc are installed with apt-get when
# missing. Python is Debian's /usr/bin/python3 with numpy and Pillow.
# ROUND_TRIPS=0 skips the round trips (verification and times only).
set -eu
build=${1:?usage: bench/quality.sh <build-dir> [panorama]}
bin=$(cd "$build" && pwd)/bin
for exe in eqrotate eqtexture; do
  [ -x "$bin/$exe" ] || { echo "no $bin/$exe: build it first" >&2; exit 1; }
done

missing=""
command -v ffmpeg > /dev/null || missing="$missing ffmpeg"
command -v nona > /dev/null || missing="$missing hugin-tools"
command -v convert > /dev/null || missing="$missing imagemagick"
command -v bc > /dev/null || missing="$missing bc"
if [ -n "$missing" ]; then
  echo "installing:$missing"
  apt-get update -qq && apt-get install -y -qq $missing > /dev/null
fi
py=/usr/bin/python3

source_image=${2:-/work/shared/testdata/equirect/xplanet_earth_2048x1024.jpg}
[ -f "$source_image" ] || { echo "no panorama $source_image: give one" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"
convert "$source_image" -resize '2048x1024!' -alpha off -type TrueColor orig.png
convert orig.png orig.tif

# PSNR of red, green and blue within 67.5 degrees of the equator; and the
# largest difference of any channel anywhere.
cat > measure.py <<'EOF'
import sys
import numpy as np
from PIL import Image
def load(name):
    return np.asarray(Image.open(name).convert('RGB')).astype(np.float64)
a, b = load(sys.argv[2]), load(sys.argv[3])
if sys.argv[1] == 'maxdiff':
    print(int(np.abs(a - b).max()))
    sys.exit(0)
h = a.shape[0]
lat = 90 - (np.arange(h) + 0.5) * 180.0 / h
d = (a - b)[np.abs(lat) <= 67.5]
mse = (d * d).mean()
print('inf' if mse == 0 else '%.2f' % (10 * np.log10(255.0 ** 2 / mse)))
EOF
# The yaw, pitch and roll (degrees) that undo nona's rotation by yaw, pitch
# and roll: R = Rz(yaw) Ry(pitch) Rx(roll), inverted, taken apart again.
cat > inverse.py <<'EOF'
import sys
import numpy as np
y, p, r = (np.radians(float(v)) for v in sys.argv[1:4])
def rz(a): return np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]])
def ry(a): return np.array([[np.cos(a), 0, np.sin(a)], [0, 1, 0], [-np.sin(a), 0, np.cos(a)]])
def rx(a): return np.array([[1, 0, 0], [0, np.cos(a), -np.sin(a)], [0, np.sin(a), np.cos(a)]])
m = (rz(y) @ ry(p) @ rx(r)).T
print('%.10f %.10f %.10f' % tuple(np.degrees([np.arctan2(m[1, 0], m[0, 0]), -np.arcsin(m[2, 0]),
                                               np.arctan2(m[2, 1], m[2, 2])])))
EOF
psnr() { "$py" measure.py psnr "$1" "$2"; }
maxdiff() { "$py" measure.py maxdiff "$1" "$2"; }
fail() { echo "verification failed: $*" >&2; exit 1; }
above() { [ "$(echo "$1 > $2" | bc -l)" = 1 ]; }

# nona's project: one equirectangular image turned by yaw, pitch, roll into
# an equirectangular panorama of the same size; interpolator i (0 cubic,
# 2 spline36, 3 sinc256).
nona_turn() { # input output interpolator yaw pitch roll
  cat > turn.pto <<EOF
p f2 w2048 h1024 v360 E0 R0 n"TIFF_m c:NONE"
m g1 i$3
i w2048 h1024 f4 v360 Ra0 Rb0 Rc0 Rd0 Re0 Eev0 Er1 Eb1 r$6 p$5 y$4 TrX0 TrY0 TrZ0 j0 a0 b0 c0 d0 e0 g0 t0 Va1 Vb0 Vc0 Vd0 Vx0 Vy0 Vm5 n"$1"
EOF
  nona -o nona_out -m TIFF turn.pto && mv nona_out.tif "$2"
}

# --- Verify before measuring ----------------------------------------------
for k in bilinear bicubic lanczos3 bspline3 bspline5; do
  "$bin/eqrotate" -i $k -f id.png orig.png
  d=$(maxdiff orig.png id.png)
  case $k in bspline*) limit=1 ;; *) limit=0 ;; esac
  [ "$d" -le $limit ] || fail "identity run of -i $k differs by $d levels"
  "$bin/eqrotate" -j 1 -i $k -x 10 -y 20 -z 30 -f one.png orig.png
  "$bin/eqrotate" -i $k -x 10 -y 20 -z 30 -f all.png orig.png
  cmp -s one.png all.png || fail "-i $k differs between -j 1 and all threads"
done
if [ -n "${BASELINE:-}" ]; then
  for args in "" "-a 1 -x 10 -y 20 -z 30" "-a 3 -z 200 -y 7" "-ham" "-mol -a 3 -y -40" "-cp 300 100"; do
    "$BASELINE/eqrotate" $args -f base.png orig.png
    "$bin/eqrotate" -i nearest $args -f new.png orig.png
    cmp -s base.png new.png || fail "-i nearest $args differs from $BASELINE"
  done
  echo "verified: -i nearest gives the bytes of $BASELINE/eqrotate"
fi
echo "verified: identity runs exact (B-splines within one level); -j 1 = all threads"

# --- Round trips ------------------------------------------------------------
now() { date +%s.%N; }
elapsed() { printf '%.2f' "$(echo "$(now) - $1" | bc -l)"; }
if [ "${ROUND_TRIPS:-1}" != 0 ]; then
row() { printf '| %-28s | %8s | %8s | %8s | %7s s |\n' "$1" "$2" "$3" "$4" "$5"; }
echo
echo "$(basename "$source_image") at 2048 x 1024, PSNR (dB) within 67.5 degrees of the equator"
echo
echo "| tool                         | identity | x12 back | compound | one pass  |"
echo "|------------------------------|----------|----------|----------|-----------|"
ours() { # label, eqrotate options
  label=$1
  shift
  "$bin/eqrotate" "$@" -f id.png orig.png
  i=$(psnr orig.png id.png)
  t=$(now)
  "$bin/eqrotate" "$@" -x 12 -f there.png orig.png
  s=$(elapsed "$t")
  "$bin/eqrotate" "$@" -x -12 -f back.png there.png
  a=$(psnr orig.png back.png)
  "$bin/eqrotate" "$@" -x 10 -y 20 -z 30 -f there.png orig.png
  "$bin/eqrotate" "$@" -z -30 -y -20 -x -10 -f back.png there.png
  b=$(psnr orig.png back.png)
  row "$label" "$i" "$a" "$b" "$s"
}
ours "eqrotate -a 1" -a 1
ours "eqrotate (nearest, -a 2)"
for k in bilinear bicubic lanczos3 bspline3 best; do ours "eqrotate -i $k" -i $k; done

v360() { # label, interp
  f="-v error -y"
  ffmpeg $f -i orig.png -vf "v360=e:e:interp=$2" id.png
  i=$(psnr orig.png id.png)
  t=$(now)
  ffmpeg $f -i orig.png -vf "v360=e:e:pitch=12:interp=$2" there.png
  s=$(elapsed "$t")
  ffmpeg $f -i there.png -vf "v360=e:e:pitch=-12:interp=$2" back.png
  a=$(psnr orig.png back.png)
  ffmpeg $f -i orig.png -vf "v360=e:e:yaw=30:pitch=10:roll=20:interp=$2" there.png
  ffmpeg $f -i there.png -vf "v360=e:e:yaw=-30:pitch=-10:roll=-20:rorder=rpy:interp=$2" back.png
  b=$(psnr orig.png back.png)
  row "$1" "$i" "$a" "$b" "$s"
}
for k in near linear cubic lanczos spline16; do v360 "v360 $k" $k; done

nona_row() { # label, interpolator
  nona_turn orig.tif id.tif "$2" 0 0 0
  i=$(psnr orig.png id.tif)
  t=$(now)
  nona_turn orig.tif there.tif "$2" 0 12 0
  s=$(elapsed "$t")
  nona_turn there.tif back.tif "$2" 0 -12 0
  a=$(psnr orig.png back.tif)
  nona_turn orig.tif there.tif "$2" 30 10 20
  set -- "$1" "$2" $("$py" inverse.py 30 10 20)
  nona_turn there.tif back.tif "$2" "$3" "$4" "$5"
  b=$(psnr orig.png back.tif)
  row "$1" "$i" "$a" "$b" "$s"
}
nona_row "nona cubic" 0
nona_row "nona spline36" 2
nona_row "nona sinc256" 3
fi

# --- Time ---------------------------------------------------------------------
convert orig.png -resize '4096x2048!' -quality 92 pano.jpg
cat > wall.txt <<EOF
-s pano.jpg -w 2048 -f jpg
wall_quad 4  -5 5 -5  5 5 -5  5 5 5  -5 5 5  2 0 1 2 0 2 3
EOF
best_of_three() {
  best=""
  for run in 1 2 3; do
    start=$(now)
    "$@" > /dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    t=$(echo "$(now) - $start" | bc -l)
    if [ -z "$best" ] || above "$best" "$t"; then best=$t; fi
  done
  printf '%.3f' "$best"
}
ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }
trow() { printf '| %-40s | %7s s | %7s s | %5s | %-7s |\n' "$1" "$2" "$3" "$(ratio "$2" "$3")" "$4"; }
rot="-x 10 -y 20 -z 30"
v="yaw=30:pitch=10:roll=20"
cubic=$(best_of_three "$bin/eqrotate" -i bicubic $rot -f ours.jpg pano.jpg)
best=$(best_of_three "$bin/eqrotate" -i best $rot -f ours.jpg pano.jpg)
tex=$(best_of_three "$bin/eqtexture" -i bicubic wall.txt)
ff_cubic=$(best_of_three ffmpeg -y -v error -i pano.jpg -vf "v360=e:e:$v:interp=cubic" -q:v 2 peer.jpg)
ff_lanczos=$(best_of_three ffmpeg -y -v error -i pano.jpg -vf "v360=e:e:$v:interp=lanczos" -q:v 2 peer.jpg)
ff_flat=$(best_of_three ffmpeg -y -v error -i pano.jpg \
  -vf "v360=e:flat:h_fov=90:v_fov=90:w=2048:h=2048:interp=cubic" -q:v 2 peer.jpg)
echo
echo "4096 x 2048 JPEG, $(nproc) hardware threads, best of three (wall clock)"
echo
echo "| job                                      | ours      | peer      | ratio | goal    |"
echo "|------------------------------------------|-----------|-----------|-------|---------|"
trow "eqrotate -i bicubic vs v360 cubic" "$cubic" "$ff_cubic" "<= 0.5"
trow "eqrotate -i best vs v360 lanczos" "$best" "$ff_lanczos" "<= 1"
trow "eqtexture -i bicubic wall vs v360 flat cubic" "$tex" "$ff_flat" "<= 0.75"
