"""Type stubs of the rastrum package (the extension module rastrum._rastrum)."""

import os
from typing import Dict, Iterable, Literal, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

PathLike = Union[str, "os.PathLike[str]"]
Picture = npt.NDArray[np.uint8]

class RastrumWarning(UserWarning): ...

class Metadata:
    def __init__(self) -> None: ...
    @property
    def format(self) -> str: ...
    @property
    def bits(self) -> int: ...
    @property
    def maximum(self) -> int: ...
    @property
    def pose(self) -> Dict[str, float]: ...
    @pose.setter
    def pose(self, pose: Dict[str, float]) -> None: ...
    @property
    def has_colour_profile(self) -> bool: ...
    def mark_equirectangular(self, width: int, height: int) -> None: ...
    def remove_panorama(self) -> None: ...

def read(path: PathLike) -> Tuple[Union[Picture, npt.NDArray[np.uint16]], Metadata]: ...
def write(
    path: PathLike,
    array: Union[Picture, npt.NDArray[np.uint16]],
    meta: Optional[Metadata] = None,
    quality: Optional[int] = None,
) -> None: ...
def rotate(
    array: Picture,
    rotations: Iterable[Tuple[Literal["x", "y", "z"], float]] = (),
    *,
    width: Optional[int] = None,
    height: Optional[int] = None,
    projection: Literal["equirect", "hammer", "mollweide"] = "equirect",
    antialias: Optional[int] = None,
    kernel: Literal["nearest", "bilinear", "bicubic", "lanczos3", "bspline3",
                    "bspline5", "best"] = "nearest",
    threads: int = 0,
    centre: Optional[Tuple[float, float]] = None,
    line_points: Optional[Sequence[float]] = None,
) -> Picture: ...
def find_line_angles(
    line_points: Sequence[float], *, threads: int = 0
) -> Tuple[float, float, float]: ...
def level(
    path_in: PathLike,
    path_out: PathLike,
    *,
    north: bool = False,
    quality: Optional[int] = None,
    threads: int = 0,
) -> None: ...
def render_depth(
    scene: PathLike,
    *,
    width: int = 2048,
    antialias: int = 1,
    origin: Sequence[float] = (0.0, 0.0, 0.0),
    pan: float = 0.0,
    threads: int = 0,
    metric: bool = True,
    depth_range: Optional[Tuple[float, float]] = None,
    grey_power: float = 1.0,
) -> Tuple[Picture, Union[npt.NDArray[np.float32], npt.NDArray[np.uint16]]]: ...
def extract_textures(
    image: Union[PathLike, Picture, None],
    datafile_text: str,
    *,
    antialias: Optional[int] = None,
    max_dimension: Optional[int] = None,
    magnification: Optional[float] = None,
    format: Optional[Literal["png", "jpeg"]] = None,
    threads: int = 0,
) -> Dict[str, Tuple[Picture, npt.NDArray[np.int32]]]: ...
