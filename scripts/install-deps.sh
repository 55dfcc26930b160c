#!/bin/sh
# Installs the Debian packages this project needs that are not there yet.
#   scripts/install-deps.sh            build and run the programs
#   scripts/install-deps.sh --tests    also the test suite and its real peers
#   scripts/install-deps.sh --fuzz     also clang and libFuzzer
#   scripts/install-deps.sh --python   also the Python package's build (pybind11, NumPy)
#                                      (--tests includes it, with pytest and Dask)
# Nothing is downloaded when everything is already installed.
set -eu

packages="cmake g++ make pkg-config libjpeg-dev libpng-dev libtiff-dev libexiv2-dev libimage-exiftool-perl
          libassimp-dev libopenexr-dev"
for arg in "$@"; do
  case "$arg" in
    --tests)
      packages="$packages libgtest-dev libbenchmark-dev imagemagick python3-pil ghostscript
                libtiff-tools libjpeg-turbo-progs assimp-utils openexr admesh groff man-db netpbm
                python3-dev pybind11-dev python3-numpy python3-pytest python3-distributed" ;;
    --fuzz)
      packages="$packages clang libclang-rt-14-dev" ;;
    --python)
      packages="$packages python3-dev pybind11-dev python3-numpy" ;;
    *) echo "install-deps.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

echo "Installing:$missing"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo="sudo"; else
    echo "install-deps.sh: these packages are missing and I am not root:$missing" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
# shellcheck disable=SC2086
$sudo apt-get install -y --no-install-recommends $missing
