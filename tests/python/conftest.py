"""Shared fixtures of the Python tests: the programs of the build tree, run
as processes, and small generated panoramas.

CTest sets RASTRUM_BIN (the build's bin folder), RASTRUM_EXR_VALUES (the
EXR reader of the tests) and RASTRUM_SOURCE (the source tree), and puts
the build's python folder on PYTHONPATH.
"""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest


def _env(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set: run the tests through ctest")
    return value


BIN = Path(_env("RASTRUM_BIN"))
EXR_VALUES = _env("RASTRUM_EXR_VALUES")
SOURCE = Path(_env("RASTRUM_SOURCE"))


def run_program(name, *args, cwd=None, check=True):
    """Runs eqrotate, eqdepth or eqtexture; returns the CompletedProcess."""
    result = subprocess.run([str(BIN / name), *map(str, args)], cwd=cwd,
                            capture_output=True, text=True, check=False)
    if check and result.returncode != 0:
        raise AssertionError(f"{name} {args} failed: {result.stderr}")
    return result


def exr_channels(path, *channels):
    """Channels of an EXR file as float32 H x W x C (OpenEXR's reader)."""
    out = subprocess.run([EXR_VALUES, str(path), *channels], capture_output=True,
                         check=True).stdout
    head, _, body = out.partition(b"\n")
    width, height, count = map(int, head.split())
    return np.frombuffer(body, dtype=np.float32).reshape(height, width, count)


def exr_depth(path):
    """The channel Z of an EXR file as float32 H x W (OpenEXR's reader)."""
    return exr_channels(path, "Z")[..., 0]


def panorama(width, height, seed=1):
    """A uint8 H x W x 3 picture of smooth bands and noise: every pixel
    differs from its neighbours, so a shifted sample shows."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    picture = np.stack([(x * 255 // width), (y * 255 // height),
                        rng.integers(0, 256, (height, width))], axis=-1)
    return picture.astype(np.uint8)


@pytest.fixture
def pano_png(tmp_path):
    """A 96 x 48 panorama written as PNG, with its array."""
    import rastrum
    array = panorama(96, 48)
    path = tmp_path / "pano.png"
    rastrum.write(path, array)
    return path, array
