#!/bin/sh
# Times eqtexture on a 4096 x 2048 panorama with the six faces of a room at
# the default -w 2048 -a 2, and reports sub-samples per second.
#
#   bench/eqtexture.sh <build-dir> [photo.jpg]
#
# Without a photo, ImageMagick makes a 4096 x 2048 one; with one, it is
# scaled to 4096 x 2048. The result is checked before it is timed: every
# face gets its texture at the size the common scale gives it, fully opaque
# inside, with its vertex file.
set -eu
build=${1:?usage: bench/eqtexture.sh <build-dir> [photo.jpg]}
exe=$(cd "$build" && pwd)/bin/eqtexture
[ -x "$exe" ] || { echo "no $exe: build the eqtexture target first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

if [ $# -ge 2 ]; then
  convert "$2" -resize '4096x2048!' -quality 95 "$work/pano.jpg"
else
  convert -size 4096x2048 -seed 7 plasma:fractal -quality 95 "$work/pano.jpg"
fi

# A room 8 x 8 x 4 units round a camera 1.6 units above its floor. Each
# face is wound counter-clockwise seen from the camera, so its texture is
# the face as the camera sees it. The largest extent is 8: 256 pixels a
# unit, walls 2048 x 1024, floor and ceiling 2048 x 2048. The room is moved
# 1/1024 unit along -x so that no sample looks exactly along -y, where a
# direction with x = +0 falls one past the image's right edge and is left
# out: every texture is then fully opaque.
l=-4.0009765625 r=3.9990234375
cat > "$work/room.txt" <<EOF
-s pano.jpg
front_quad 4   $l 4 -1.6  $r 4 -1.6   $r 4 2.4   $l 4 2.4   2 0 1 2 0 2 3
right_quad 4   $r 4 -1.6  $r -4 -1.6  $r -4 2.4  $r 4 2.4   2 0 1 2 0 2 3
back_quad 4    $r -4 -1.6 $l -4 -1.6  $l -4 2.4  $r -4 2.4  2 0 1 2 0 2 3
left_quad 4    $l -4 -1.6 $l 4 -1.6   $l 4 2.4   $l -4 2.4  2 0 1 2 0 2 3
floor_quad 4   $l -4 -1.6 $r -4 -1.6  $r 4 -1.6  $l 4 -1.6  2 0 1 2 0 2 3
ceiling_quad 4 $l 4 2.4   $r 4 2.4    $r -4 2.4  $l -4 2.4  2 0 1 2 0 2 3
EOF

cd "$work"
"$exe" room.txt 2> messages.txt
[ ! -s messages.txt ] || { cat messages.txt >&2; exit 1; }
samples=0
for face in front right back left floor ceiling; do
  case $face in floor|ceiling) want="2048x2048" ;; *) want="2048x1024" ;; esac
  got=$(identify -format '%wx%h' "${face}_quad.png")
  [ "$got" = "$want" ] || { echo "$face: $got, expected $want" >&2; exit 1; }
  alpha=$(convert "${face}_quad.png" -alpha extract -format '%[fx:minima]' info:)
  [ "$alpha" = "1" ] || { echo "$face: transparent pixels inside the face" >&2; exit 1; }
  [ "$(wc -l < "${face}_quad.txt")" -eq 4 ] || { echo "$face: vertex file" >&2; exit 1; }
  w=${got%x*}; h=${got#*x}
  samples=$((samples + w * h * 4))
done
echo "verified: six textures, fully covered, sizes from the common scale"

# Outputs are removed before each run: replacing a large file costs some
# disks more than writing a new one.
timed_run() {
  rm -f ./*_quad.png ./*_quad.txt
  start=$(date +%s.%N)
  "$exe" "$@" room.txt
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
best=""
for run in 1 2 3; do
  t=$(timed_run)
  echo "run $run (-a 2): $t s"
  if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
done
# With -a 1 the run takes a quarter of the sub-samples and everything else
# the same, so the difference isolates the sampling.
one=$(timed_run -a 1)
echo "run with -a 1: $one s"
rate() { echo "($1) / ($2) / 1000000" | bc -l | cut -c1-6; }
echo "sub-samples: $samples"
echo "whole run (image read twice, sampling, PNG writing): best $best s, $(rate "$samples" "$best") million sub-samples/s"
echo "sampling alone: $(rate "$samples * 3 / 4" "$best - $one") million sub-samples/s"
