#!/bin/sh
# Builds the seed corpora of the fuzz harnesses in OUTDIR/<target>/:
#   make-seeds.sh GENERATOR OUTDIR [DATADIR...]
# GENERATOR (make_seeds) writes small files of every layout the readers know;
# then every image file under each DATADIR is copied to the target of its
# format, named by its SHA-1 so that copies of one file count once. Missing
# DATADIRs are skipped with a note; files of 256 KiB or more are left out to
# keep the fuzzers fast.
set -eu
[ $# -ge 2 ] || { echo "usage: make-seeds.sh GENERATOR OUTDIR [DATADIR...]" >&2; exit 2; }
generator=$1
out=$2
shift 2

rm -rf "$out"
mkdir -p "$out"
"$generator" "$out"
# The metadata harness takes the image files found below (none are generated).
mkdir -p "$out/metadata"

for dir in "$@"; do
  if [ ! -d "$dir" ]; then
    echo "make-seeds.sh: $dir not found, its files are not among the seeds"
    continue
  fi
  find "$dir" -type f -size -256k -exec sha1sum {} + | while IFS= read -r line; do
    sum=${line%% *}
    file=${line#*  }
    case $(printf '%s' "$file" | tr 'A-Z' 'a-z') in
      *.tga) target=tga ;;
      *.bmp) target=bmp ;;
      *.ppm|*.pgm|*.pbm|*.pnm|*.pam) target=ppm ;;
      *.jpg|*.jpeg) target=jpeg ;;
      *.png) target=png ;;
      *.tif|*.tiff) target=tiff ;;
      *.model) target=eqdepth_model ;;
      *.obj|*.ply|*.stl|*.gltf|*.glb) target=eqdepth_mesh ;;
      *) continue ;;
    esac
    mkdir -p "$out/$target"
    cp "$file" "$out/$target/$sum"
    # The images of the formats the programs carry metadata for seed the
    # metadata harness too.
    case $target in
      jpeg|png|tiff) mkdir -p "$out/metadata" && cp "$file" "$out/metadata/$sum" ;;
    esac
  done
done

for target in "$out"/*; do
  echo "make-seeds.sh: $(ls "$target" | wc -l) seeds for $(basename "$target")"
done
