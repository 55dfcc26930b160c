#!/bin/sh
# Benchmarks of the Python package (bench/bench_python.py): the call's
# overhead on a 4096 x 2048 rotate, the GIL released (two threads against
# one) and a Dask batch of 64 panoramas against GNU parallel. Installs GNU
# parallel when it is missing; BUILD is a release build (default
# build/release) with RASTRUM_PYTHON on, and RASTRUM_BUILD_BENCH on for the
# core's own time beside the call's.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/release}
[ $# -gt 0 ] && shift
if ! command -v parallel >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get install -y --no-install-recommends parallel
fi
exec /usr/bin/python3 bench/bench_python.py "$build" "$@"
