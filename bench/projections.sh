#!/bin/sh
# eqrotate's projections against ffmpeg's v360 filter on the same 4096 x 2048
# panorama in one run: the same views compared by PSNR, round trips through
# the cube and the 360-degree fisheye, and the times of e->c3x2, e->flat and
# c3x2->e with their ratios, next to the goals.
#
#   bench/projections.sh <build-dir> [panorama]
#
# Without a panorama the 2048 x 1024 satellite picture of the Earth in the
# shared test data is scaled to 4096 x 2048. ffmpeg, ImageMagick and bc are
# installed with apt-get when missing; PSNR is computed with Debian's
# Python (numpy, Pillow). Every program runs on its default threads; each
# time is the best of three runs.
#
# Conventions matched (both tools agree on them, checked by the PSNRs):
#  - a view looking at yaw Y, pitch P in v360 is eqrotate's -x -P -z Y;
#  - v360's c3x2 is eqrotate's -p cube -layout 3x2 (the same face order,
#    right left up / down front back, and orientations);
#  - v360's fisheye of h_fov = v_fov = F is eqrotate's -p fisheye -fov F,
#    compared inside the circle of the field of view (v360 continues the
#    projection into the corners, eqrotate leaves them black);
#  - kernels: v360 interp=linear against -i bilinear, interp=near against
#    -i nearest -a 1. v360's interpolating kernels sample the input half a
#    pixel off its pixel centres (its e->e identity with interp=linear is
#    not the input; with near it is), which the linear PSNRs include.
set -eu
build=${1:?usage: bench/projections.sh <build-dir> [panorama]}
bin=$(cd "$build" && pwd)/bin
[ -x "$bin/eqrotate" ] || { echo "no $bin/eqrotate: build it first" >&2; exit 1; }
py=/usr/bin/python3

missing=""
command -v ffmpeg > /dev/null || missing="$missing ffmpeg"
command -v convert > /dev/null || missing="$missing imagemagick"
command -v bc > /dev/null || missing="$missing bc"
if [ -n "$missing" ]; then
  echo "installing:$missing"
  apt-get update -qq && apt-get install -y -qq $missing > /dev/null
fi

source_image=${2:-/work/shared/testdata/equirect/xplanet_earth_2048x1024.jpg}
[ -f "$source_image" ] || { echo "no panorama $source_image: give one" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"
convert "$source_image" -resize '4096x2048!' -quality 92 pano.jpg
convert pano.jpg pano.png

cat > psnr.py <<'EOF'
# psnr.py A B [box x y w h | circle | band]: PSNR of red, green and blue.
import sys
import numpy as np
from PIL import Image
a = np.asarray(Image.open(sys.argv[1]).convert('RGB'), dtype=np.float64)
b = np.asarray(Image.open(sys.argv[2]).convert('RGB'), dtype=np.float64)
mode = sys.argv[3] if len(sys.argv) > 3 else 'all'
if mode == 'box':
    x, y, w, h = map(int, sys.argv[4:8])
    a, b = a[y:y + h, x:x + w], b[y:y + h, x:x + w]
elif mode == 'circle':
    # Pixels whose centres lie inside the circle, less one pixel of rim.
    h, w = a.shape[:2]
    yy, xx = np.mgrid[0:h, 0:w]
    r = np.hypot(xx + 0.5 - w / 2, yy + 0.5 - h / 2)
    keep = r < min(w, h) / 2 - 1
    a, b = a[keep], b[keep]
elif mode == 'band':
    # Rows whose latitude lies within +-67.5 degrees.
    h = a.shape[0]
    lat = 90 - (np.arange(h) + 0.5) * 180 / h
    keep = np.abs(lat) <= 67.5
    a, b = a[keep], b[keep]
m = ((a - b) ** 2).mean()
print('%.2f' % (99 if m == 0 else 10 * np.log10(255 * 255 / m)))
EOF
psnr() { "$py" psnr.py "$@"; }
above() { [ "$(echo "$1 >= $2" | bc -l)" = 1 ]; }
eq() { "$bin/eqrotate" "$@"; }
ff() { ffmpeg -v error -y "$@"; }

# --- Verify before timing -------------------------------------------------
echo "== the same views (PSNR between eqrotate and v360, goal >= 35 dB)"
vfov=$(echo "2 * a(s(45 * a(1) / 45) / c(45 * a(1) / 45) * 1080 / 1920) * 45 / a(1)" | bc -l)
for k in "bilinear linear" "nearest near"; do
  ours=${k% *}; theirs=${k#* }
  aa=""; [ "$ours" = nearest ] && aa="-a 1"
  eq -i "$ours" $aa -p rect -fov 90 -w 1920 -h 1080 -x 20 -z 30 -f our_flat.png pano.jpg
  ff -i pano.jpg -vf "v360=e:flat:yaw=30:pitch=-20:h_fov=90:v_fov=$vfov:w=1920:h=1080:interp=$theirs" v_flat.png
  echo "rect 90 (yaw 30, pitch -20), $ours / $theirs: $(psnr our_flat.png v_flat.png) dB"
  eq -i "$ours" $aa -p cube -w 1024 -f our_c3x2.png pano.jpg
  ff -i pano.jpg -vf "v360=e:c3x2:w=3072:h=2048:interp=$theirs" v_c3x2.png
  line=""
  for f in 0 1 2 3 4 5; do
    line="$line $(psnr our_c3x2.png v_c3x2.png box $(( f % 3 * 1024 )) $(( f / 3 * 1024 )) 1024 1024)"
  done
  echo "c3x2 faces r l u d f b, $ours / $theirs:$line dB"
  eq -i "$ours" $aa -p fisheye -fov 180 -w 2048 -f our_fish.png pano.jpg
  ff -i pano.jpg -vf "v360=e:fisheye:h_fov=180:v_fov=180:w=2048:h=2048:interp=$theirs" v_fish.png
  echo "fisheye 180 inside the circle, $ours / $theirs: $(psnr our_fish.png v_fish.png circle) dB"
done
eq -i bilinear -in cube -w 4096 -f our_c2e.png our_c3x2.png
ff -i our_c3x2.png -vf "v360=c3x2:e:w=4096:h=2048:interp=linear" v_c2e.png
echo "c3x2 -> e, bilinear / linear: $(psnr our_c2e.png v_c2e.png) dB"

echo "== round trips with -i best, latitudes within +-67.5 degrees (goal >= 38 dB)"
eq -i best -p cube -f rt_cube.png pano.png
eq -i best -in cube -w 4096 -f rt_cube_e.png rt_cube.png
cube_rt=$(psnr pano.png rt_cube_e.png band)
echo "e -> cube (faces 1024) -> e: $cube_rt dB"
eq -i best -p fisheye -fov 360 -f rt_fish.png pano.png
eq -i best -in fisheye -infov 360 -w 4096 -f rt_fish_e.png rt_fish.png
fish_rt=$(psnr pano.png rt_fish_e.png band)
echo "e -> fisheye 360 (4096 x 4096) -> e: $fish_rt dB"
ff -i pano.png -vf "v360=e:c3x2:w=3072:h=2048:interp=lanczos" v_rt.png
ff -i v_rt.png -vf "v360=c3x2:e:w=4096:h=2048:interp=lanczos" v_rt_e.png
echo "for reference, v360 lanczos e -> c3x2 -> e: $(psnr pano.png v_rt_e.png band) dB"

# --- Timing ---------------------------------------------------------------
best_of_three() {
  best=""
  for run in 1 2 3; do
    start=$(date +%s.%N)
    "$@" > /dev/null 2>&1
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || above "$best" "$t"; then best=$t; fi
  done
  echo "$best"
}
echo "== times (best of 3, default threads; JPEG in, TGA out for both; goal ratio <= 0.5)"
eq -i bilinear -p cube -w 1024 -f c3x2.tga pano.jpg
for job in e2c e2flat c2e; do
  case $job in
  e2c)
    o=$(best_of_three "$bin/eqrotate" -i bilinear -p cube -w 1024 -f o.tga pano.jpg)
    v=$(best_of_three ffmpeg -v error -y -i pano.jpg -vf "v360=e:c3x2:w=3072:h=2048:interp=linear" -c:v targa v.tga)
    ;;
  e2flat)
    o=$(best_of_three "$bin/eqrotate" -i bilinear -p rect -fov 90 -w 1920 -h 1080 -x 20 -z 30 -f o.tga pano.jpg)
    v=$(best_of_three ffmpeg -v error -y -i pano.jpg \
      -vf "v360=e:flat:yaw=30:pitch=-20:h_fov=90:v_fov=$vfov:w=1920:h=1080:interp=linear" -c:v targa v.tga)
    ;;
  c2e)
    o=$(best_of_three "$bin/eqrotate" -i bilinear -in cube -w 4096 -f o.tga c3x2.tga)
    v=$(best_of_three ffmpeg -v error -y -i c3x2.tga -vf "v360=c3x2:e:w=4096:h=2048:interp=linear" -c:v targa v.tga)
    ;;
  esac
  printf '%-7s eqrotate %6.2f s   v360 %6.2f s   ratio %.2f\n' "$job" "$o" "$v" "$(echo "$o / $v" | bc -l)"
done
