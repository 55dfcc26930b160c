#!/bin/sh
# Times eqrotate and eqtexture against ffmpeg's v360 filter and gdalwarp
# doing the same jobs on the same 4096 x 2048 JPEG, and against the floor of
# decoding that JPEG and encoding a quality-100 one (djpeg | cjpeg), all in
# one run, and prints the ratios next to the goals.
#
#   bench/peers.sh <build-dir> [panorama.jpg]
#
# Without a panorama, the 7200 x 3600 reference chart of the shared test data
# is scaled to 4096 x 2048 as a progressive JPEG, like a camera's; a given
# one is scaled the same way. Every program runs on its default threads;
# each time is the best of three runs. ffmpeg, gdal-bin, ImageMagick and the
# libjpeg tools are installed with apt-get when missing.
#
# Set BASELINE=<dir> to time another build's eqrotate and eqtexture (say, an
# earlier one) with -j 1 beside this one's.
set -eu
build=${1:?usage: bench/peers.sh <build-dir> [panorama.jpg]}
bin=$(cd "$build" && pwd)/bin
for exe in eqrotate eqtexture; do
  [ -x "$bin/$exe" ] || { echo "no $bin/$exe: build it first" >&2; exit 1; }
done

missing=""
command -v ffmpeg > /dev/null || missing="$missing ffmpeg"
command -v gdalwarp > /dev/null || missing="$missing gdal-bin"
command -v convert > /dev/null || missing="$missing imagemagick"
command -v djpeg > /dev/null || missing="$missing libjpeg-turbo-progs"
command -v bc > /dev/null || missing="$missing bc"
if [ -n "$missing" ]; then
  echo "installing:$missing"
  apt-get update -qq && apt-get install -y -qq $missing > /dev/null
fi

source_image=${2:-/work/shared/testdata/equirect/03-Horizon_Below_5.jpg}
[ -f "$source_image" ] || { echo "no panorama $source_image: give one" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"
convert "$source_image" -resize '4096x2048!' -interlace Plane -quality 92 pano.jpg
# gdalwarp needs the panorama's place on the globe: a VRT gives it the whole
# sphere in longitude and latitude without copying the pixels.
gdal_translate -q -of VRT -a_srs EPSG:4326 -a_ullr -180 90 180 -90 pano.jpg pano.vrt

# A 90 x 90 degree wall straight ahead: its texture is what v360's flat
# view of the same field shows.
cat > wall.txt <<EOF
-s pano.jpg -w 2048 -f jpg
wall_quad 4  -5 5 -5  5 5 -5  5 5 5  -5 5 5  2 0 1 2 0 2 3
EOF

rot="-x 20 -y 10 -z 30"
v360="yaw=30:pitch=20:roll=10"
lines="-l2 -30 10 -28 -30 60 20 62 -25"

# --- Verify before timing -------------------------------------------------
fail() { echo "verification failed: $*" >&2; exit 1; }
psnr() { compare -quiet -metric PSNR "$1" "$2" null: 2>&1 | cut -d' ' -f1; }
above() { [ "$(echo "$1 > $2" | bc -l)" = 1 ]; }

# One thread and every thread write the same bytes.
for args in "-a 1 $rot" "$rot" "-ham -a 1" "-mol -a 1"; do
  "$bin/eqrotate" -j 1 $args -f one.jpg pano.jpg
  "$bin/eqrotate" $args -f all.jpg pano.jpg
  cmp -s one.jpg all.jpg || fail "eqrotate $args differs between -j 1 and all threads"
done
[ "$("$bin/eqrotate" -j 1 $lines -f one.jpg pano.jpg)" = "$("$bin/eqrotate" $lines -f all.jpg pano.jpg)" ] ||
  fail "the line search's result differs between -j 1 and all threads"
cmp -s one.jpg all.jpg || fail "eqrotate -l2 output differs between -j 1 and all threads"
# The same job as the peers: a pan of 30 degrees is v360's yaw of 30, and
# the wall is v360's flat view (different filters, so similar, not equal).
"$bin/eqrotate" -a 1 -z 30 -f ours.jpg pano.jpg
ffmpeg -y -v error -i pano.jpg -vf "v360=e:e:yaw=30:interp=near" -q:v 2 peer.jpg
p=$(psnr ours.jpg peer.jpg)
above "$p" 20 || fail "eqrotate -z 30 and v360 yaw=30 differ (PSNR $p dB)"
"$bin/eqtexture" wall.txt
[ "$(identify -format '%wx%h' wall_quad.jpg)" = 2048x2048 ] || fail "wall texture size"
ffmpeg -y -v error -i pano.jpg -vf "v360=e:flat:h_fov=90:v_fov=90:w=2048:h=2048" -q:v 2 peer.jpg
p=$(psnr wall_quad.jpg peer.jpg)
above "$p" 25 || fail "eqtexture wall and v360 flat view differ (PSNR $p dB)"
"$bin/eqrotate" -mol -a 1 -f ours.jpg pano.jpg
gdalwarp -q -overwrite -t_srs '+proj=moll' -r near -ts 4096 2048 pano.vrt peer.tif
p=$(psnr ours.jpg peer.tif)
above "$p" 15 || fail "eqrotate -mol and gdalwarp +proj=moll differ (PSNR $p dB)"
# gdalwarp frames the Hammer projection differently (its own extent), so
# only the size is checked there.
"$bin/eqrotate" -ham -a 1 -f ours.jpg pano.jpg
[ "$(identify -format '%wx%h' ours.jpg)" = 4096x2048 ] || fail "Hammer output size"
echo "verified: identical output at every thread count; same jobs as the peers"

# --- Time -------------------------------------------------------------------
# Best of three wall-clock runs, in seconds.
best_of_three() {
  best=""
  for run in 1 2 3; do
    start=$(date +%s.%N)
    "$@" > /dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || above "$best" "$t"; then best=$t; fi
  done
  printf '%.3f' "$best"
}
ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }
row() { # job, ours, peer, goal
  printf '| %-38s | %7s s | %7s s | %5s | %-7s |\n' "$1" "$2" "$3" "$(ratio "$2" "$3")" "$4"
}

floor=$(best_of_three sh -c 'djpeg pano.jpg | cjpeg -quality 100 > floor.jpg')
warp() { gdalwarp -q -overwrite -t_srs "$1" -r near -ts 4096 2048 -multi -wo NUM_THREADS=ALL_CPUS pano.vrt peer.tif; }

a1=$(best_of_three "$bin/eqrotate" -a 1 $rot -f ours.jpg pano.jpg)
a2=$(best_of_three "$bin/eqrotate" $rot -f ours.jpg pano.jpg)
ham=$(best_of_three "$bin/eqrotate" -ham -a 1 -f ours.jpg pano.jpg)
mol=$(best_of_three "$bin/eqrotate" -mol -a 1 -f ours.jpg pano.jpg)
l2=$(best_of_three "$bin/eqrotate" $lines -f ours.jpg pano.jpg)
tex=$(best_of_three "$bin/eqtexture" wall.txt)
ff_near=$(best_of_three ffmpeg -y -v error -i pano.jpg -vf "v360=e:e:$v360:interp=near" -q:v 2 peer.jpg)
ff_lin=$(best_of_three ffmpeg -y -v error -i pano.jpg -vf "v360=e:e:$v360" -q:v 2 peer.jpg)
ff_flat=$(best_of_three ffmpeg -y -v error -i pano.jpg -vf "v360=e:flat:h_fov=90:v_fov=90:w=2048:h=2048" -q:v 2 peer.jpg)
gw_ham=$(best_of_three warp '+proj=hammer')
gw_mol=$(best_of_three warp '+proj=moll')

echo
echo "4096 x 2048 progressive JPEG, $(nproc) hardware threads, best of three"
echo
echo "| job                                    | ours      | peer      | ratio | goal    |"
echo "|----------------------------------------|-----------|-----------|-------|---------|"
row "eqrotate -a 1 vs v360 near" "$a1" "$ff_near" "<= 0.35"
row "eqrotate -a 2 vs v360 bilinear" "$a2" "$ff_lin" "<= 0.5"
row "eqrotate -ham -a 1 vs gdalwarp near" "$ham" "$gw_ham" "<= 0.3"
row "eqrotate -mol -a 1 vs gdalwarp near" "$mol" "$gw_mol" "<= 0.3"
row "eqrotate -a 1 vs djpeg|cjpeg floor" "$a1" "$floor" "<= 1.5"
row "eqtexture wall vs v360 flat" "$tex" "$ff_flat" "<= 0.5"
row "eqrotate -l2 (search, -a 2) vs floor" "$l2" "$floor" "-"

if [ -n "${BASELINE:-}" ]; then
  echo
  echo "One thread against $BASELINE:"
  echo
  echo "| job                                    | -j 1      | baseline  | ratio |"
  echo "|----------------------------------------|-----------|-----------|-------|"
  for args in "-a 1 $rot" "$rot" "-ham -a 1" "-mol -a 1" "$lines"; do
    ours=$(best_of_three "$bin/eqrotate" -j 1 $args -f ours.jpg pano.jpg)
    base=$(best_of_three "$BASELINE/eqrotate" $args -f ours.jpg pano.jpg)
    printf '| %-38s | %7s s | %7s s | %5s |\n' "eqrotate $(echo "$args" | cut -c1-29)" "$ours" "$base" "$(ratio "$ours" "$base")"
  done
  ours=$(best_of_three sh -c "\"$bin/eqtexture\" -j 1 wall.txt")
  base=$(best_of_three "$BASELINE/eqtexture" wall.txt)
  printf '| %-38s | %7s s | %7s s | %5s |\n' "eqtexture wall" "$ours" "$base" "$(ratio "$ours" "$base")"
fi
