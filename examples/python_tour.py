#!/usr/bin/python3
"""The tour's Python example: the programs' work on NumPy arrays.

  python_tour.py OUTDIR

Renders examples/room.model into arrays (colour, depth in metres, the
surface normals and the model line of every pixel), turns the rendering by
90 degrees in memory, looks at it through a perspective view, cuts the
front wall out of it, and writes OUTDIR/room_pan90_py.png and
OUTDIR/wall_front_py.png.
"""

import sys
from pathlib import Path

import numpy as np

import rastrum

EXAMPLES = Path(__file__).resolve().parent


def main(outdir):
    outdir = Path(outdir)
    room = rastrum.render_depth(EXAMPLES / "room.model", width=1024, antialias=2,
                                normals=True, ids=True)
    rgb, depth = room["rgb"], room["depth"]
    hit = np.isfinite(depth)
    print(f"rastrum {rastrum.__version__}: rendered {rgb.shape[1]} x {rgb.shape[0]}, "
          f"depth {depth[hit].min():.2f} to {depth[hit].max():.2f} m, "
          f"{np.count_nonzero(~hit)} pixels see nothing")
    # The pixels whose surface faces straight up, and the model line most
    # of them show (the id table gives each id's line).
    up = room["normals"][..., 2] > 0.999
    ids, counts = np.unique(room["ids"][up], return_counts=True)
    line = room["id_lines"][int(ids[np.argmax(counts)])]
    print(f"{np.count_nonzero(up)} pixels see a surface facing up, most of them "
          f"model line {line!r}")
    turned = rastrum.rotate(rgb, [("z", 90.0)])
    rastrum.write(outdir / "room_pan90_py.png", turned)
    view = rastrum.rotate(rgb, [("z", 90.0), ("x", -10.0)], projection="rect", fov=80.0,
                          width=640, height=360, kernel="bicubic")
    print(f"a perspective view of {view.shape[1]} x {view.shape[0]}, 80 degrees wide, "
          f"{np.count_nonzero(view[..., 3] == 255)} pixels covered")
    walls = (EXAMPLES / "room_walls.txt").read_text()
    texture, vertices = rastrum.extract_textures(rgb, walls, max_dimension=512)["wall_front_quad"]
    rastrum.write(outdir / "wall_front_py.png", texture)
    print(f"front wall: {texture.shape[1]} x {texture.shape[0]} texture, "
          f"corners at {vertices.tolist()}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
