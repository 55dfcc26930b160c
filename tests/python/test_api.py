"""rastrum's functions against the programs' output files: the same pixels,
the same metadata, the same messages."""

import os
import shutil
import subprocess
import sys
import threading
import warnings

import numpy as np
import pytest
from PIL import Image

import rastrum
from conftest import SOURCE, exr_depth, panorama, run_program


def magick_rgb16(path):
    """The 16-bit samples of a TIFF file as ImageMagick reads them, upright
    (the depth map's rows are stored bottom first, as its tag says)."""
    raw = subprocess.run(["convert", str(path), "-auto-orient", "-depth", "16", "-endian", "LSB",
                          "rgb:-"], capture_output=True, check=True).stdout
    return np.frombuffer(raw, "<u2")


# ---------------------------------------------------------------------------
# read and write
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("name, channels", [
    ("p.png", 4), ("p3.tif", 3), ("p.tga", 4), ("p3.tga", 3), ("p3.png", 3)])
def test_lossless_formats_round_trip_and_pillow_agrees(tmp_path, name, channels):
    rng = np.random.default_rng(7)
    array = rng.integers(0, 256, (5, 7, channels), dtype=np.uint8)
    path = tmp_path / name
    rastrum.write(path, array)
    back, meta = rastrum.read(path)
    assert back.dtype == np.uint8 and back.flags.c_contiguous
    assert back.shape == (5, 7, 4)
    assert np.array_equal(back[..., :3], array[..., :3])
    alpha = array[..., 3] if channels == 4 else np.full((5, 7), 255)
    assert np.array_equal(back[..., 3], alpha)
    # An independent reader sees the same picture, row 0 the top.
    peer = np.asarray(Image.open(path).convert("RGBA"))
    assert np.array_equal(peer, back)
    assert meta.format == {"png": "png", "tif": "tiff", "tga": "tga"}[name.rsplit(".", 1)[1]]


def test_tiff_alpha_is_read_as_the_programs_read_it(tmp_path):
    # libtiff's RGBA reader, which the programs use, premultiplies
    # unassociated alpha: opaque pixels come back as written.
    array = np.dstack([panorama(6, 4), np.array([[255, 128] * 3] * 4, np.uint8)])
    rastrum.write(tmp_path / "a.tif", array)
    back, _ = rastrum.read(tmp_path / "a.tif")
    assert np.array_equal(back[..., 3], array[..., 3])
    assert np.array_equal(back[:, ::2], array[:, ::2])
    assert np.all(back[:, 1::2, :3] <= array[:, 1::2, :3])


def test_jpeg_decodes_as_pillow_and_quality_chooses_sampling(tmp_path):
    array = panorama(64, 32)
    rastrum.write(tmp_path / "q100.jpg", array)
    rastrum.write(tmp_path / "q95.jpg", array, quality=95)
    back, meta = rastrum.read(tmp_path / "q100.jpg")
    assert back.shape == (32, 64, 3) and meta.format == "jpeg"
    assert np.array_equal(back, np.asarray(Image.open(tmp_path / "q100.jpg")))
    # 4:2:0 at the default quality 100, full chroma at 90 and above.
    assert Image.open(tmp_path / "q100.jpg").layer[1][1:3] == (1, 1)
    assert Image.open(tmp_path / "q95.jpg").layer[0][1:3] == (1, 1)


def test_sixteen_bit_outputs(tmp_path):
    rng = np.random.default_rng(3)
    rgb16 = rng.integers(0, 65536, (4, 6, 3), dtype=np.uint16)
    rastrum.write(tmp_path / "p.ppm", rgb16)
    back, meta = rastrum.read(tmp_path / "p.ppm")
    assert back.dtype == np.uint16 and meta.bits == 16
    assert np.array_equal(back, rgb16)
    grey = rng.integers(0, 65536, (4, 6), dtype=np.uint16)
    rastrum.write(tmp_path / "g.png", grey)
    assert np.array_equal(np.asarray(Image.open(tmp_path / "g.png")), grey)
    rastrum.write(tmp_path / "d.tif", rgb16)
    assert np.array_equal(magick_rgb16(tmp_path / "d.tif").reshape(4, 6, 3), rgb16)


def test_metadata_carried_and_pose_written(tmp_path):
    meta = rastrum.Metadata()
    meta.mark_equirectangular(64, 32)
    meta.pose = {"heading": 30.0, "pitch": 5.0, "roll": -2.5}
    rastrum.write(tmp_path / "posed.jpg", panorama(64, 32), meta)
    _, again = rastrum.read(tmp_path / "posed.jpg")
    assert again.pose == {"heading": 30.0, "pitch": 5.0, "roll": -2.5}
    tags = subprocess.run(["exiftool", "-s", "-XMP-GPano:all", str(tmp_path / "posed.jpg")],
                          capture_output=True, text=True, check=True).stdout
    assert "ProjectionType" in tags and "equirectangular" in tags
    again.remove_panorama()
    assert again.pose == {}


@pytest.mark.parametrize("call, error, text", [
    (lambda p: rastrum.read(p / "missing.jpg"), OSError, "Failed to open image"),
    (lambda p: rastrum.write(p / "x.bmp", panorama(8, 4)), ValueError, "names no format"),
    (lambda p: rastrum.write(p / "x.jpg", panorama(8, 4), quality=0), ValueError,
     "Bad JPEG quality, must be 1 to 100"),
    (lambda p: rastrum.write(p / "no" / "x.png", panorama(8, 4)), OSError,
     "Failed to create output image"),
    (lambda p: rastrum.write(p / "x.png", panorama(8, 4).astype(np.float32)), TypeError, "uint8"),
    (lambda p: rastrum.write(p / "x.png", np.zeros((4, 8, 2), np.uint8)), ValueError, "H x W x 3"),
])
def test_read_write_errors(tmp_path, call, error, text):
    with pytest.raises(error, match=text):
        call(tmp_path)


def test_corrupt_file_refused_with_message(tmp_path):
    path = tmp_path / "bad.png"
    data = bytearray((SOURCE / "examples" / "room_walls.txt").read_bytes()[:64])
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(data))
    with pytest.raises(OSError, match='libpng error: .*\nFailed to read png image ".*bad.png"'):
        rastrum.read(path)


# ---------------------------------------------------------------------------
# rotate and find_line_angles against eqrotate
# ---------------------------------------------------------------------------

LINE_POINTS = [37.39, -22.83, 38.61, 3.51, -41.37, -12.63, -36.72, 13.33]

ROTATE_CASES = [
    (dict(rotations=[("x", 10.0), ("z", 30.0)]), ["-x", "10", "-z", "30"]),
    (dict(rotations=[("y", -7.25)], antialias=3, width=50, height=30),
     ["-y", "-7.25", "-a", "3", "-w", "50", "-h", "30"]),
    (dict(rotations=[("z", 90.0)], projection="hammer"), ["-z", "90", "-ham"]),
    (dict(projection="mollweide", antialias=1, width=120), ["-mol", "-a", "1", "-w", "120"]),
    (dict(rotations=[("z", 5.0)], centre=(20.0, 11.0)), ["-z", "5", "-cp", "20", "11"]),
    (dict(line_points=LINE_POINTS), ["-l2", *map(str, LINE_POINTS)]),
    (dict(rotations=[("x", 12.0)], kernel="bicubic"), ["-x", "12", "-i", "bicubic"]),
    (dict(rotations=[("z", 20.0)], kernel="best", antialias=2), ["-z", "20", "-i", "best", "-a", "2"]),
    (dict(projection="hammer", kernel="lanczos3"), ["-ham", "-i", "lanczos3"]),
]


def test_rotate_warns_of_a_stretched_panorama_as_eqrotate(tmp_path):
    rastrum.write(tmp_path / "wide.png", panorama(40, 12))
    prog = run_program("eqrotate", "-f", tmp_path / "out.png", tmp_path / "wide.png")
    assert "not twice as wide as high: it is stretched over the whole sphere" in prog.stderr
    with pytest.warns(rastrum.RastrumWarning, match="is 40 x 12, not twice as wide as high"):
        got = rastrum.rotate(panorama(40, 12))
    assert np.array_equal(got, rastrum.read(tmp_path / "out.png")[0][..., :3])


@pytest.mark.parametrize("kwargs, options", ROTATE_CASES)
def test_rotate_equals_eqrotate(tmp_path, pano_png, kwargs, options):
    path, array = pano_png
    run_program("eqrotate", *options, "-f", tmp_path / "prog.png", path)
    expected, _ = rastrum.read(tmp_path / "prog.png")
    got = rastrum.rotate(array, **kwargs)
    assert got.dtype == np.uint8 and got.flags.c_contiguous
    if got.shape[2] == 3:
        assert np.all(expected[..., 3] == 255)
        expected = expected[..., :3]
    assert got.shape == expected.shape
    assert np.array_equal(got, expected)


def test_rotate_same_for_every_thread_count_and_four_channels(pano_png):
    _, array = pano_png
    rgba = np.dstack([array, np.full(array.shape[:2], 9, np.uint8)])
    one = rastrum.rotate(array, [("x", 33.0)], threads=1)
    assert np.array_equal(one, rastrum.rotate(array, [("x", 33.0)], threads=3))
    assert np.array_equal(one, rastrum.rotate(rgba, [("x", 33.0)], threads=2))
    # A view with strides is read as it is, not as its buffer.
    flipped = np.ascontiguousarray(array[::-1])[::-1]
    assert np.array_equal(one, rastrum.rotate(flipped, [("x", 33.0)]))


def test_find_line_angles_equals_the_result_line(pano_png):
    path, _ = pano_png
    line = run_program("eqrotate", "-l2", *map(str, LINE_POINTS), "-f",
                       path.with_name("l2.png"), path).stdout.strip()
    roll, tilt, pan = rastrum.find_line_angles(LINE_POINTS)
    assert line == "YROLL-XTILT-ZPAN|%g|%g|%g" % (roll, tilt, pan)


@pytest.mark.parametrize("kwargs, text", [
    (dict(kernel="cubic"), 'unknown kernel "cubic": choose one of nearest, bilinear'),
    (dict(projection="fisheye"), 'choose "equirect", "hammer" or "mollweide"'),
    (dict(width=3), "Bad output image width, must be > 4"),
    (dict(height=2), "Bad output image height, must be > 4"),
    (dict(antialias=3000), "Bad antialiasing level, must be at most 2896"),
    (dict(threads=999), "Bad thread count"),
    (dict(rotations=[("w", 1.0)]), 'unknown rotation axis "w"'),
    (dict(line_points=[1, 2, 3]), "eight numbers"),
    (dict(centre=(1, 1), line_points=LINE_POINTS), "not both"),
])
def test_rotate_refuses_with_message(kwargs, text):
    with pytest.raises(ValueError, match=text):
        rastrum.rotate(panorama(16, 8), **kwargs)


# ---------------------------------------------------------------------------
# level against eqrotate -pose / -north: the whole files are equal
# ---------------------------------------------------------------------------


@pytest.fixture
def posed_jpeg(tmp_path):
    meta = rastrum.Metadata()
    meta.mark_equirectangular(96, 48)
    meta.pose = {"heading": 40.0, "pitch": 6.0, "roll": -3.0}
    path = tmp_path / "posed.jpg"
    rastrum.write(path, panorama(96, 48, seed=5), meta)
    return path


@pytest.mark.parametrize("north, option, out", [
    (False, "-pose", "level.jpg"), (True, "-north", "north.png"), (False, "-pose", "level.tif")])
def test_level_equals_eqrotate(tmp_path, posed_jpeg, north, option, out):
    run_program("eqrotate", option, "-f", tmp_path / ("prog_" + out), posed_jpeg)
    rastrum.level(posed_jpeg, tmp_path / out, north=north)
    assert (tmp_path / out).read_bytes() == (tmp_path / ("prog_" + out)).read_bytes()
    _, meta = rastrum.read(tmp_path / out)
    assert meta.pose["pitch"] == 0 and meta.pose["roll"] == 0
    assert meta.pose["heading"] == (0 if north else 40)


def test_level_warns_and_fails_with_the_programs_messages(tmp_path, pano_png):
    path, _ = pano_png
    prog = run_program("eqrotate", "-pose", "-f", tmp_path / "prog.png", path)
    with pytest.warns(rastrum.RastrumWarning) as record:
        rastrum.level(path, tmp_path / "lev.png")
    assert str(record[0].message) == prog.stderr.rstrip("\n")
    assert "holds no camera pose" in prog.stderr

    missing = tmp_path / "missing.jpg"
    prog = run_program("eqrotate", "-pose", "-f", tmp_path / "x.jpg", missing, check=False)
    with pytest.raises(OSError) as raised:
        rastrum.level(missing, tmp_path / "x.jpg")
    assert str(raised.value) == prog.stderr.rstrip("\n")
    assert str(raised.value) == (
        f'Failed to open spherical image "{missing}": No such file or directory')


# ---------------------------------------------------------------------------
# render_depth against eqdepth
# ---------------------------------------------------------------------------

ROOM = """\
cuboid -sx 6 -sy 6 -sz 3 -tz 0.5 -c 0.8 0.7 0.6
sphere -sx 0.5 -sy 0.5 -sz 0.5 -ty 2 -c 1 0 0
cone -sx 0.4 -sy 0.4 -sz 1 -tx 1.5 -ty -1 -c 0 0.5 1
plane -sx 1 -sy 1 -tx -2 -tz -1 -c 0.2 0.9 0.2
"""


@pytest.mark.parametrize("kwargs, options", [
    (dict(width=128, antialias=2, pan=30.0), ["-w", "128", "-a", "2", "-z", "30"]),
    (dict(width=96, origin=(0.5, -0.25, 0.1), threads=1),
     ["-w", "96", "-o", "0.5", "-0.25", "0.1", "-j", "1"]),
])
def test_render_depth_equals_eqdepth(tmp_path, kwargs, options):
    model = tmp_path / "room.model"
    model.write_text(ROOM)
    run_program("eqdepth", *options, "-m", "-f", tmp_path / "prog", model)
    rgb, depth = rastrum.render_depth(model, **kwargs)
    # Colour: the JPEG written from the array is the program's JPEG.
    rastrum.write(tmp_path / "py.jpg", rgb)
    assert np.array_equal(rastrum.read(tmp_path / "py.jpg")[0],
                          rastrum.read(tmp_path / "prog.jpg")[0])
    # Metric depth: bit for bit the EXR's floats, +inf where nothing was hit.
    assert depth.dtype == np.float32
    expected = exr_depth(tmp_path / "prog_depth.exr")
    assert np.array_equal(depth.view(np.uint32), expected.view(np.uint32))
    # The grey depth map: the TIFF's 16-bit samples.
    text_rgb, grey = rastrum.render_depth(ROOM, metric=False, **kwargs)
    assert np.array_equal(text_rgb, rgb)
    samples = magick_rgb16(tmp_path / "prog.tif").reshape(*grey.shape, 3)
    assert np.array_equal(grey, samples[..., 0])


def test_render_depth_misses_are_infinite_and_errors_carry_the_message(tmp_path):
    _, depth = rastrum.render_depth("sphere -ty 3 -c 1 1 1\n", width=32)
    assert np.isinf(depth).any() and np.isfinite(depth).any()
    model = tmp_path / "bad.model"
    model.write_text("mesh missing.obj\n")
    prog = run_program("eqdepth", "-w", "32", "-f", tmp_path / "x", model, check=False)
    with pytest.raises(ValueError) as raised:
        rastrum.render_depth(model, width=32)
    assert prog.returncode != 0 and str(raised.value) == prog.stderr.rstrip("\n")
    with pytest.raises(OSError, match="Failed to open geometry file"):
        rastrum.render_depth(tmp_path / "none.model")
    with pytest.raises(ValueError, match="The image width must be at least 4 pixels"):
        rastrum.render_depth(ROOM, width=3)


def test_two_threads_render_at_once_with_the_same_result():
    results = [None, None]

    def render(k):
        results[k] = rastrum.render_depth(ROOM, width=256, antialias=2, threads=1)

    threads = [threading.Thread(target=render, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert np.array_equal(results[0][0], results[1][0])
    assert np.array_equal(results[0][1], results[1][1])


# ---------------------------------------------------------------------------
# extract_textures against eqtexture
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("fmt", ["png", "jpeg"])
def test_extract_textures_equals_eqtexture(tmp_path, fmt):
    walls = (SOURCE / "examples" / "room_walls.txt").read_text()
    model = SOURCE / "examples" / "room.model"
    rgb, _ = rastrum.render_depth(model, width=256)
    rastrum.write(tmp_path / "room.png", rgb)
    run_program("eqtexture", "-s", "room.png", "-w", "96", "-f", fmt,
                SOURCE / "examples" / "room_walls.txt", cwd=tmp_path)
    from_file = rastrum.extract_textures(tmp_path / "room.png", walls, max_dimension=96,
                                         format=fmt)
    from_array = rastrum.extract_textures(rgb, walls, max_dimension=96, format=fmt, threads=1)
    assert sorted(from_file) == sorted(from_array)
    assert "wall_front_quad" in from_file and "picture_triangle" in from_file
    for name, (texture, vertices) in from_file.items():
        assert np.array_equal(texture, from_array[name][0])
        lines = (tmp_path / f"{name}.txt").read_text().split()
        assert vertices.tolist() == np.array(lines, dtype=int).reshape(-1, 2).tolist()
        if fmt == "png":
            assert np.array_equal(texture, rastrum.read(tmp_path / f"{name}.png")[0])
        else:
            rastrum.write(tmp_path / "py.jpg", texture)
            assert np.array_equal(rastrum.read(tmp_path / "py.jpg")[0],
                                  rastrum.read(tmp_path / f"{name}.jpg")[0])


def test_extract_textures_errors(tmp_path):
    broken = "wall_quad 4 0 1 0 1 1 0\n"
    (tmp_path / "broken.txt").write_text(broken)
    prog = run_program("eqtexture", "-s", "none.png", tmp_path / "broken.txt", check=False)
    with pytest.raises(ValueError) as raised:
        rastrum.extract_textures(panorama(32, 16), broken)
    assert prog.returncode != 0 and str(raised.value) == prog.stderr.rstrip("\n")
    with pytest.raises(OSError, match='Error reading equirectangular image ".*none.png"'):
        rastrum.extract_textures(tmp_path / "none.png", "")
    with pytest.raises(ValueError, match='unknown texture format "gif"'):
        rastrum.extract_textures(panorama(32, 16), "", format="gif")


def test_every_function_has_a_docstring():
    for name in rastrum.__all__:
        if name != "__version__":
            assert len(getattr(rastrum, name).__doc__ or "") > 80, name
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert rastrum.__version__.count(".") == 2


def test_installed_package_imports_from_the_prefix(tmp_path):
    staged = tmp_path / "staged"
    subprocess.run(["cmake", "--install", os.environ["RASTRUM_BINARY_DIR"],
                    "--prefix", str(staged)], capture_output=True, check=True)
    prefix = tmp_path / "moved"
    shutil.move(staged, prefix)
    package = prefix / os.environ["RASTRUM_PYTHON_INSTALL_DIR"] / "rastrum"
    assert sorted(p.name for p in package.iterdir() if not p.name.startswith("_rastrum")) == [
        "__init__.py", "__init__.pyi", "py.typed"]
    env = dict(os.environ, PYTHONPATH=str(package.parent))
    code = "import rastrum; print(rastrum.__file__, rastrum.__version__)"
    out = subprocess.run([sys.executable, "-c", code], env=env, cwd=tmp_path,
                         capture_output=True, text=True, check=True).stdout.split()
    assert out == [str(package / "__init__.py"), rastrum.__version__]
