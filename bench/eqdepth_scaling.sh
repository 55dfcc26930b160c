#!/bin/sh
# eqdepth's render on generated rooms of about 500 to 1 000 000 triangles at
# 2048x1024, antialias 1: Mrays/s of the band scan it replaced, of the
# render on one thread and on all threads, and of Embree on one thread
# casting the same rays, and of the one-thread render with the scalar ray
# kernel; the set-up time and memory per triangle of the render's tiles.
# The program checks the images against each other before it prints a
# figure (see bench/bench_eqdepth.cpp).
#
#   bench/eqdepth_scaling.sh [width [largest triangle count for the band scan]]
#
# Installs Embree 3 (libembree-dev, used by this benchmark alone) when it is
# missing and apt-get can, builds the benchmark in build/bench and runs it.
# The band scan is left out above 200000 triangles by default: at a million
# it takes minutes. The whole run takes a few minutes on two cores.
set -eu
cd "$(dirname "$0")/.."
if ! dpkg -s libembree-dev >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    apt-get install -y libembree-dev >/dev/null || echo "eqdepth_scaling.sh: no Embree; running without it" >&2
  elif command -v sudo >/dev/null; then
    sudo apt-get install -y libembree-dev >/dev/null || echo "eqdepth_scaling.sh: no Embree; running without it" >&2
  fi
fi
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DRASTRUM_BUILD_BENCH=ON -DRASTRUM_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j2 --target bench_eqdepth >/dev/null
exec build/bench/bin/bench_eqdepth "${1:-2048}" "${2:-200000}"
