#!/bin/sh
# Builds the project twice (optimised, and with AddressSanitizer + UBSan) and
# runs every test in both builds, then fuzzes every reader and parser for 30 s
# in a third build (clang, libFuzzer). Installs what is missing first.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests --fuzz

jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs"

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Release -DRASTRUM_SANITIZE=ON -DCMAKE_CXX_FLAGS=-g
cmake --build build/sanitize -j "$jobs"

ctest --test-dir build/release --output-on-failure -j "$jobs"
ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

fuzz/run-all.sh 30
echo "All tests passed (release and sanitizer builds); fuzzing found nothing."
