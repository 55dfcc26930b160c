#!/bin/sh
# The tour: installs what is missing, builds, and runs the programs on example
# data into out/.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/tour -DCMAKE_BUILD_TYPE=Release -DRASTRUM_BUILD_TESTS=OFF >/dev/null
cmake --build build/tour -j "$jobs"
mkdir -p out
echo "Built. (The programs join the tour as they are completed.)"
