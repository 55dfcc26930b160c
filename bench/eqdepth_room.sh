#!/bin/sh
# Times eqdepth on the example room (examples/room.model, about 3800
# triangles) at 2048x1024 and 4096x2048, antialias 1 and 2, and reports rays
# per second of the render alone (the "Run time" of debug mode).
#
#   bench/eqdepth_room.sh [path/to/eqdepth]     (default build/release/bin/eqdepth)
#
# Before timing it checks that the program sees the room where it is: the
# probe straight ahead meets the window at 4.99 m, straight down the rug at
# 1.495 m. The four runs take about a minute on one core.
set -eu
cd "$(dirname "$0")/.."
exe=${1:-build/release/bin/eqdepth}
model=examples/room.model
[ -x "$exe" ] || { echo "eqdepth_room.sh: no program at $exe (build it first)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

probe() {
  "$exe" -p "$1" "$2" "$model" 2>&1 | sed -n 's/^   Intersection depth: //p'
}
ahead=$(probe 0 0)
down=$(probe 0 -90)
if [ "$ahead" != "4.99" ] || [ "$down" != "1.495" ]; then
  echo "eqdepth_room.sh: wrong probe results (ahead '$ahead', down '$down'); not timing" >&2
  exit 1
fi

printf '%-10s %-3s %12s %10s %14s\n' size aa rays seconds rays/second
for size in 2048 4096; do
  for aa in 1 2; do
    out=$("$exe" -d -w "$size" -a "$aa" -f "$work/room" "$model" 2>&1) || {
      echo "eqdepth_room.sh: eqdepth failed:" >&2; echo "$out" >&2; exit 1; }
    secs=$(echo "$out" | sed -n 's/^Run time: \([0-9.]*\) sec$/\1/p')
    [ -n "$secs" ] || { echo "eqdepth_room.sh: no run time in: $out" >&2; exit 1; }
    [ -s "$work/room.jpg" ] && [ -s "$work/room.tif" ] || { echo "eqdepth_room.sh: outputs missing" >&2; exit 1; }
    height=$((size / 2))
    rays=$((size * height * aa * aa))
    printf '%-10s %-3s %12d %10s %14s\n' "${size}x$height" "$aa" "$rays" "$secs" \
      "$(awk -v r="$rays" -v s="$secs" 'BEGIN { if (s > 0) printf "%.0f", r / s; else print "-" }')"
  done
done
