"""The rastrum panorama toolkit on NumPy arrays.

The same cores as the programs eqrotate, eqdepth and eqtexture, and the
image library's readers and writers: results equal the programs' output
files pixel for pixel. Arrays are H x W x C, row 0 the top of the picture.
"""

from rastrum._rastrum import (
    Metadata,
    RastrumWarning,
    __version__,
    extract_textures,
    find_line_angles,
    level,
    read,
    render_depth,
    render_views,
    rotate,
    write,
)

__all__ = [
    "Metadata",
    "RastrumWarning",
    "__version__",
    "extract_textures",
    "find_line_angles",
    "level",
    "read",
    "render_depth",
    "render_views",
    "rotate",
    "write",
]
