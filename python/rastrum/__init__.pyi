"""Type stubs of the rastrum package (the extension module rastrum._rastrum)."""

import os
from typing import Any, Dict, Iterable, List, Literal, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

PathLike = Union[str, "os.PathLike[str]"]
Picture = npt.NDArray[np.uint8]
Picture16 = npt.NDArray[np.uint16]
FaceName = Literal["front", "right", "back", "left", "up", "down"]
Projection = Literal["equirect", "hammer", "mollweide", "rect", "cube", "fisheye", "stereo",
                     "cylinder", "mercator"]
Layout = Literal["3x2", "6x1", "1x6", "cross", "faces"]
Kernel = Literal["nearest", "bilinear", "bicubic", "lanczos3", "bspline3", "bspline5", "best"]
View = Union[Sequence[float], Mapping[str, Any]]
# render_depth's result with normals or ids: "rgb", "depth", "normals",
# "ids" and "id_lines" (Dict[int, str]).
DepthResult = Dict[str, Any]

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
    def mark_equirectangular_part(
        self, full_width: int, full_height: int, width: int, height: int, left: int, top: int
    ) -> None: ...
    def remove_panorama(self) -> None: ...

def read(
    path: PathLike, *, bits: Literal[8, 16] = 8
) -> Tuple[Union[Picture, Picture16], Metadata]: ...
def write(
    path: PathLike,
    array: Union[Picture, Picture16],
    meta: Optional[Metadata] = None,
    quality: Optional[int] = None,
) -> None: ...
def rotate(
    array: Union[Picture, Picture16, Mapping[FaceName, Picture], Sequence[Picture]],
    rotations: Iterable[Tuple[Literal["x", "y", "z"], float]] = (),
    *,
    width: Optional[int] = None,
    height: Optional[int] = None,
    projection: Projection = "equirect",
    antialias: Optional[int] = None,
    kernel: Kernel = "nearest",
    threads: int = 0,
    centre: Optional[Tuple[float, float]] = None,
    line_points: Optional[Sequence[float]] = None,
    fov: Optional[float] = None,
    vfov: Optional[float] = None,
    layout: Layout = "3x2",
    input_projection: Literal["equirect", "cube", "fisheye", "rect"] = "equirect",
    input_layout: Layout = "3x2",
    input_fov: Optional[float] = None,
    crop: bool = False,
    meta: Optional[Metadata] = None,
    cropped_area: Optional[Tuple[int, int, int, int]] = None,
) -> Union[Picture, Picture16, Dict[FaceName, Union[Picture, Picture16]]]: ...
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
    tilt: float = 0.0,
    roll: float = 0.0,
    threads: int = 0,
    metric: bool = True,
    depth_range: Optional[Tuple[float, float]] = None,
    grey_power: float = 1.0,
    normals: bool = False,
    ids: bool = False,
    smooth: bool = False,
) -> Union[Tuple[Picture, Union[npt.NDArray[np.float32], Picture16]], DepthResult]: ...
def render_views(
    scene: PathLike,
    views: Iterable[View],
    *,
    width: int = 2048,
    antialias: int = 1,
    threads: int = 0,
    metric: bool = True,
    depth_range: Optional[Tuple[float, float]] = None,
    grey_power: float = 1.0,
    normals: bool = False,
    ids: bool = False,
    smooth: bool = False,
) -> List[Union[Tuple[Picture, Union[npt.NDArray[np.float32], Picture16]], DepthResult]]: ...
def extract_textures(
    image: Union[PathLike, Picture, None],
    datafile_text: str,
    *,
    antialias: Optional[int] = None,
    max_dimension: Optional[int] = None,
    magnification: Optional[float] = None,
    format: Optional[Literal["png", "jpeg"]] = None,
    kernel: Optional[Kernel] = None,
    threads: int = 0,
) -> Dict[str, Tuple[Picture, npt.NDArray[np.int32]]]: ...
