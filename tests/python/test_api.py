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
from conftest import SOURCE, exr_channels, exr_depth, panorama, run_program


def magick_rgb16(path, channels="rgb"):
    """The 16-bit samples of a file as ImageMagick reads them, upright (the
    depth map's rows are stored bottom first, as its tag says)."""
    raw = subprocess.run(["convert", str(path), "-auto-orient", "-depth", "16", "-endian", "LSB",
                          f"{channels}:-"], capture_output=True, check=True).stdout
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
    # Written into a temporary file renamed over the name, not in place: a
    # second name of the old file keeps its bytes; nothing is left beside.
    os.link(path, tmp_path / "old")
    before = path.read_bytes()
    rastrum.write(path, array[::-1].copy())
    assert (tmp_path / "old").read_bytes() == before != path.read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([name, "old"])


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


@pytest.mark.parametrize("name, channels", [("p.png", 4), ("p3.png", 3), ("p.tif", 4)])
def test_sixteen_bit_rgba_round_trips_with_its_metadata(tmp_path, name, channels):
    rng = np.random.default_rng(5)
    samples = rng.integers(0, 65536, (5, 7, channels), dtype=np.uint16)
    meta = rastrum.Metadata()
    meta.mark_equirectangular(7, 5)
    meta.pose = {"heading": 12.0, "pitch": -3.5}
    rastrum.write(tmp_path / name, samples, meta)
    back, again = rastrum.read(tmp_path / name, bits=16)
    assert back.dtype == np.uint16 and back.shape == (5, 7, 4) and again.bits == 16
    assert again.format == ("png" if name.endswith(".png") else "tiff")
    assert np.array_equal(back[..., :3], samples[..., :3])
    alpha = samples[..., 3] if channels == 4 else np.full((5, 7), 65535)
    assert np.array_equal(back[..., 3], alpha)
    assert again.pose == {"heading": 12.0, "pitch": -3.5}
    # ImageMagick reads the same 16-bit samples.
    assert np.array_equal(magick_rgb16(tmp_path / name, "rgba").reshape(5, 7, 4), back)
    # bits=8 (the default) reads it as the programs read it: rounded.
    eight, meta8 = rastrum.read(tmp_path / name)
    assert eight.dtype == np.uint8 and meta8.bits == 8
    rounded = (back.astype(np.uint32) * 255 + 32767) // 65535
    assert np.array_equal(eight, rounded.astype(np.uint8))
    # Written into a temporary file renamed over the name, not in place: a
    # second name of the old file keeps the old bytes, and nothing is left
    # beside it.
    before = (tmp_path / name).read_bytes()
    os.link(tmp_path / name, tmp_path / "old")
    rastrum.write(tmp_path / name, samples[::-1].copy(), meta)
    assert (tmp_path / "old").read_bytes() == before != (tmp_path / name).read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([name, "old"])


def test_read_sixteen_bits_of_an_eight_bit_file_and_a_grey_one(tmp_path):
    rastrum.write(tmp_path / "p8.png", panorama(8, 4))
    eight, meta = rastrum.read(tmp_path / "p8.png", bits=16)
    assert eight.dtype == np.uint8 and meta.bits == 8
    grey = np.arange(32, dtype=np.uint16).reshape(4, 8) * 2000
    rastrum.write(tmp_path / "g.png", grey)
    back, _ = rastrum.read(tmp_path / "g.png", bits=16)
    assert np.array_equal(back[..., :3], np.dstack([grey] * 3))
    # A 16-bit grey TIFF keeps its 16 bits too; one with its planes apart is not
    # what the 16-bit reader takes: 8 bits, as the program warns.
    subprocess.run(["convert", str(tmp_path / "g.png"), "-depth", "16", str(tmp_path / "g.tif")],
                   check=True)
    back, meta = rastrum.read(tmp_path / "g.tif", bits=16)
    assert meta.bits == 16 and np.array_equal(back[..., :3], np.dstack([grey] * 3))
    subprocess.run(["convert", str(tmp_path / "g.png"), "-depth", "16", "-type", "TrueColor",
                    "-interlace", "plane", str(tmp_path / "c.tif")], check=True)
    with pytest.warns(rastrum.RastrumWarning, match="16-bit samples of .*c.tif.* cannot be read"):
        eight, meta = rastrum.read(tmp_path / "c.tif", bits=16)
    assert eight.dtype == np.uint8 and meta.bits == 8
    with pytest.raises(ValueError, match="bits must be 8 or 16"):
        rastrum.read(tmp_path / "g.png", bits=12)


def test_ppm_sizes_are_checked_before_anything_is_allocated(tmp_path, monkeypatch):
    import resource
    # 120 bytes that declare 30000 x 30000 pixels: 5.4 GB of samples.
    bomb = tmp_path / "bomb.ppm"
    bomb.write_bytes(b"P6\n30000 30000\n65535\n".ljust(120, b"\0"))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(OSError, match="declares 30000 x 30000 pixels .* but holds 120 bytes"):
        rastrum.read(bomb)
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak < 100 * 1024
    # The readers' pixel limit holds for PPM and for the 16-bit readers.
    rastrum.write(tmp_path / "p.ppm", np.zeros((10, 20, 3), np.uint16))
    rastrum.write(tmp_path / "p.png", np.zeros((10, 20, 4), np.uint16))
    monkeypatch.setenv("RASTRUM_MAX_PIXELS", "199")
    for name, fmt in (("p.ppm", "PPM"), ("p.png", "PNG")):
        with pytest.raises(MemoryError, match=f"{fmt} file declares 20 x 10 pixels, more than the "
                                              r"limit of 199 \(RASTRUM_MAX_PIXELS\)"):
            rastrum.read(tmp_path / name, bits=16)
    monkeypatch.setenv("RASTRUM_MAX_PIXELS", "200")
    assert rastrum.read(tmp_path / "p.ppm")[0].shape == (10, 20, 3)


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
    (lambda p: rastrum.write(p / "x.ppm", np.zeros((4, 8, 3), np.uint16), rastrum.Metadata()),
     ValueError, "a PPM file holds no metadata"),
    (lambda p: rastrum.write(p / "x.tif", np.zeros((4, 8), np.uint16)), ValueError,
     r"uint16 pictures are written as \.png \(H x W grey"),
    (lambda p: rastrum.write(p / "x.jpg", panorama(8, 4), quality=95.0), TypeError,
     r"quality must be a whole number \(int\), not float"),
    (lambda p: rastrum.write(p / "x.jpg", panorama(8, 4), meta="tags"), TypeError,
     "incompatible function arguments"),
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
    (dict(rotations=[("z", 20.0)], kernel="best", antialias=2),
     ["-z", "20", "-i", "best", "-a", "2"]),
    (dict(projection="hammer", kernel="lanczos3"), ["-ham", "-i", "lanczos3"]),
]


# Every output projection of -p, each against eqrotate's PNG output.
PROJECTION_CASES = [
    (dict(projection="rect", width=40, height=30, fov=100.0, rotations=[("z", 30.0), ("x", 20.0)]),
     ["-p", "rect", "-w", "40", "-h", "30", "-fov", "100", "-z", "30", "-x", "20"]),
    (dict(projection="cube"), ["-p", "cube"]),
    (dict(projection="cube", layout="6x1", width=16, kernel="bilinear"),
     ["-p", "cube", "-layout", "6x1", "-w", "16", "-i", "bilinear"]),
    (dict(projection="cube", layout="1x6", antialias=1),
     ["-p", "cube", "-layout", "1x6", "-a", "1"]),
    (dict(projection="cube", layout="cross", kernel="bicubic"),
     ["-p", "cube", "-layout", "cross", "-i", "bicubic"]),
    (dict(projection="fisheye", fov=270.0, rotations=[("x", -90.0)]),
     ["-p", "fisheye", "-fov", "270", "-x", "-90"]),
    (dict(projection="stereo", fov=270.0, rotations=[("x", -90.0)], kernel="best"),
     ["-p", "stereo", "-fov", "270", "-x", "-90", "-i", "best"]),
    (dict(projection="cylinder", vfov=100.0, threads=1),
     ["-p", "cylinder", "-vfov", "100", "-j", "1"]),
    (dict(projection="mercator", kernel="lanczos3"), ["-p", "mercator", "-i", "lanczos3"]),
    (dict(projection="hammer", rotations=[("y", 15.0)]), ["-p", "hammer", "-y", "15"]),
]


def test_rotate_warns_of_a_stretched_panorama_as_eqrotate(tmp_path):
    rastrum.write(tmp_path / "wide.png", panorama(40, 12))
    prog = run_program("eqrotate", "-f", tmp_path / "out.png", tmp_path / "wide.png")
    assert "not twice as wide as high: it is stretched over the whole sphere" in prog.stderr
    with pytest.warns(rastrum.RastrumWarning, match="is 40 x 12, not twice as wide as high"):
        got = rastrum.rotate(panorama(40, 12))
    assert np.array_equal(got, rastrum.read(tmp_path / "out.png")[0][..., :3])


@pytest.mark.parametrize("kwargs, options", ROTATE_CASES + PROJECTION_CASES)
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


def test_nearest_reads_every_layout_in_place(pano_png):
    # The nearest run reads the caller's array through its strides and
    # writes the result in place: any view gives what its contiguous copy
    # gives (a reversed view goes through a bitmap), with and without alpha.
    _, array = pano_png
    wide = np.dstack([array, array])
    views = {
        "fortran": np.asfortranarray(array),
        "columns of a wider buffer": wide[:, :, 1:4],
        "every other column": np.repeat(array, 2, axis=1)[:, ::2],
        "reversed": np.ascontiguousarray(array[::-1, ::-1])[::-1, ::-1],
        "rgba": np.dstack([array, np.full(array.shape[:2], 3, np.uint8)]),
    }
    for projection in ("equirect", "hammer"):
        for name, view in views.items():
            expected = rastrum.rotate(np.ascontiguousarray(view), [("z", 25.0), ("y", 10.0)],
                                      projection=projection, antialias=3)
            got = rastrum.rotate(view, [("z", 25.0), ("y", 10.0)], projection=projection,
                                 antialias=3)
            assert got.flags.c_contiguous and got.shape == expected.shape, name
            assert np.array_equal(got, expected), (projection, name)


def test_large_pictures_convert_the_same_on_every_thread_count():
    # Above 256 K pixels the conversions between array and bitmap are shared
    # among the call's threads: an identity run (bilinear, one sub-sample at
    # each pixel centre) gives the picture back, whatever the threads and
    # the array's layout.
    array = panorama(1024, 512, seed=9)
    strided = np.ascontiguousarray(array[::-1])[::-1]
    rgba = np.dstack([array, np.full(array.shape[:2], 7, np.uint8)])
    for given in (array, strided, rgba):
        for threads in (1, 3, 0):
            got = rastrum.rotate(given, kernel="bilinear", threads=threads)
            assert np.array_equal(got, array), threads


def test_find_line_angles_equals_the_result_line(pano_png):
    path, _ = pano_png
    line = run_program("eqrotate", "-l2", *map(str, LINE_POINTS), "-f",
                       path.with_name("l2.png"), path).stdout.strip()
    roll, tilt, pan = rastrum.find_line_angles(LINE_POINTS)
    assert line == "YROLL-XTILT-ZPAN|%g|%g|%g" % (roll, tilt, pan)


def read_faces(tmp_path, name):
    return {face: rastrum.read(tmp_path / f"{name}_{face}.png")[0]
            for face in ("front", "right", "back", "left", "up", "down")}


def test_rotate_to_and_from_cube_faces_equals_eqrotate(tmp_path, pano_png):
    path, array = pano_png
    run_program("eqrotate", "-p", "cube", "-layout", "faces", "-x", "10", "-f",
                tmp_path / "f.png", path)
    expected = read_faces(tmp_path, "f")
    faces = rastrum.rotate(array, [("x", 10.0)], projection="cube", layout="faces")
    assert list(faces) == ["front", "right", "back", "left", "up", "down"]
    for name, face in faces.items():
        assert np.array_equal(face, expected[name]), name
    # Back to the sphere from the six files, and from the arrays as a dict
    # and as a sequence in the order of their names.
    run_program("eqrotate", "-in", "cube", "-inlayout", "faces", "-i", "bicubic", "-f",
                tmp_path / "back.png", tmp_path / "f_front.png")
    back, _ = rastrum.read(tmp_path / "back.png")
    for given in (expected, list(expected.values())):
        got = rastrum.rotate(given, input_projection="cube", input_layout="faces",
                             kernel="bicubic")
        assert np.array_equal(got, back)


@pytest.mark.parametrize("make, back", [
    (["-p", "cube", "-layout", "cross"], ["-in", "cube", "-inlayout", "cross"]),
    (["-p", "cube", "-layout", "1x6", "-w", "20"],
     ["-in", "cube", "-inlayout", "1x6", "-w", "64"]),
    (["-p", "fisheye", "-fov", "200"], ["-in", "fisheye", "-infov", "200", "-x", "5"]),
    (["-p", "rect", "-w", "48", "-h", "36"], ["-in", "rect", "-infov", "90", "-p", "hammer"]),
])
def test_rotate_inputs_of_each_projection_equal_eqrotate(tmp_path, pano_png, make, back):
    path, _ = pano_png
    run_program("eqrotate", *make, "-f", tmp_path / "made.png", path)
    made, _ = rastrum.read(tmp_path / "made.png")
    run_program("eqrotate", *back, "-f", tmp_path / "prog.png", tmp_path / "made.png")
    expected, _ = rastrum.read(tmp_path / "prog.png")
    options = dict(zip(back[::2], back[1::2]))
    kwargs = dict(input_projection=options["-in"])
    if "-inlayout" in options:
        kwargs["input_layout"] = options["-inlayout"]
    if "-infov" in options:
        kwargs["input_fov"] = float(options["-infov"])
    if "-w" in options:
        kwargs["width"] = int(options["-w"])
    if "-x" in options:
        kwargs["rotations"] = [("x", float(options["-x"]))]
    if "-p" in options:
        kwargs["projection"] = options["-p"]
    got = rastrum.rotate(made, **kwargs)
    assert np.array_equal(got, expected)


def test_rotate_places_a_partial_panorama_as_eqrotate(tmp_path):
    # A band of a 192 x 96 panorama: 120 x 30 pixels from (40, 30).
    whole = panorama(192, 96, seed=4)
    part = np.ascontiguousarray(whole[30:60, 40:160])
    meta = rastrum.Metadata()
    meta.mark_equirectangular_part(192, 96, 120, 30, 40, 30)
    rastrum.write(tmp_path / "part.png", part, meta)
    for options, kwargs in [([], {}), (["-w", "96"], dict(width=96)),
                            (["-crop", "-z", "10"], dict(crop=True, rotations=[("z", 10.0)]))]:
        run_program("eqrotate", *options, "-f", tmp_path / "prog.png", tmp_path / "part.png")
        expected, _ = rastrum.read(tmp_path / "prog.png")
        by_meta = rastrum.rotate(part, meta=meta, **kwargs)
        by_area = rastrum.rotate(part, cropped_area=(192, 96, 40, 30), **kwargs)
        assert by_meta.shape[2] == 4 and np.array_equal(by_meta, expected), options
        assert np.array_equal(by_area, expected), options
    # Placed where it belongs: the band's rows come back in place, the rest
    # is transparent.
    placed = rastrum.rotate(part, meta=meta)
    assert np.all(placed[:30, :, 3] == 0) and np.all(placed[60:, :, 3] == 0)
    assert np.array_equal(placed[30:60, 40:160, :3], part)


def test_rotate_keeps_sixteen_bits_as_eqrotate(tmp_path):
    rng = np.random.default_rng(11)
    rgb16 = rng.integers(0, 65536, (32, 64, 3), dtype=np.uint16)
    rastrum.write(tmp_path / "p16.png", rgb16)
    run_program("eqrotate", "-x", "10", "-i", "bicubic", "-f", tmp_path / "prog.png",
                tmp_path / "p16.png")
    expected, meta = rastrum.read(tmp_path / "prog.png", bits=16)
    assert expected.dtype == np.uint16 and meta.bits == 16
    got = rastrum.rotate(rgb16, [("x", 10.0)], kernel="bicubic")
    assert got.dtype == np.uint16 and got.shape == (32, 64, 3)
    assert np.array_equal(got, expected[..., :3]) and np.all(expected[..., 3] == 65535)
    for options, kwargs in ((["-ham", "-a", "3"], dict(projection="hammer", antialias=3)),
                            (["-z", "30"], dict(rotations=[("z", 30.0)]))):
        run_program("eqrotate", *options, "-f", tmp_path / "plain.png", tmp_path / "p16.png")
        expected, _ = rastrum.read(tmp_path / "plain.png", bits=16)
        got = rastrum.rotate(rgb16, **kwargs)
        assert got.dtype == np.uint16
        assert np.array_equal(got, expected[..., :got.shape[2]]), options
    run_program("eqrotate", "-p", "fisheye", "-f", tmp_path / "fish.png", tmp_path / "p16.png")
    fish = rastrum.rotate(rgb16, projection="fisheye")
    assert np.array_equal(fish, rastrum.read(tmp_path / "fish.png", bits=16)[0])


@pytest.mark.parametrize("kwargs, options", [
    (dict(projection="rect", fov=200.0), ["-p", "rect", "-fov", "200"]),
    (dict(projection="mercator", vfov=180.0), ["-p", "mercator", "-vfov", "180"]),
    (dict(input_projection="fisheye", input_fov=400.0), ["-in", "fisheye", "-infov", "400"]),
    (dict(input_projection="cube"), ["-in", "cube"]),
])
def test_rotate_projection_errors_carry_the_programs_message(tmp_path, kwargs, options):
    rastrum.write(tmp_path / "odd.png", panorama(31, 20))
    prog = run_program("eqrotate", *options, "-f", tmp_path / "x.png", tmp_path / "odd.png",
                       check=False)
    assert prog.returncode != 0
    with pytest.raises(ValueError) as raised:
        rastrum.rotate(panorama(31, 20), **kwargs)
    # The program's message, naming the array instead of the file.
    message = prog.stderr.rstrip("\n").replace(str(tmp_path / "odd.png"), "<array>")
    assert str(raised.value) == message


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(kernel="cubic"), ValueError, 'unknown kernel "cubic": choose one of nearest, bilinear'),
    (dict(projection="globe"), ValueError, 'unknown projection "globe": choose one of equirect, '
     'hammer, mollweide, rect, cube, fisheye'),
    (dict(layout="2x3"), ValueError, 'unknown layout "2x3": choose one of 3x2, 6x1, 1x6, cross'),
    (dict(input_projection="hammer"), ValueError, "choose one of equirect, cube, fisheye, rect"),
    (dict(fov=-3.0), ValueError, "Bad field of view fov, must be a positive number of degrees"),
    (dict(input_projection="cube", input_layout="faces"), TypeError, "dict of six arrays"),
    (dict(meta=rastrum.Metadata(), cropped_area=(4, 2, 0, 0)), ValueError, "not both"),
    (dict(cropped_area=(32, 16, 0.5, 0)), ValueError, "whole numbers of pixels"),
    (dict(input_projection="rect", cropped_area=(32, 16, 0, 0)), ValueError,
     'input projection must be "equirect"'),
    (dict(rotations=[("x", "ten")]), TypeError, "a rotation's degrees must be a number, not str"),
    (dict(rotations=[5]), TypeError, "a rotation is a pair"),
    (dict(width=12.5), TypeError, r"width must be a whole number \(int\), not float"),
    (dict(centre=("a", 1)), TypeError, "centre's items must be a number"),
    (dict(meta="tags"), TypeError, "meta must be a rastrum.Metadata"),
])
def test_rotate_refuses_arguments_with_the_right_exception(kwargs, error, text):
    with pytest.raises(error, match=text):
        rastrum.rotate(panorama(16, 8), **kwargs)


def test_rotate_refuses_faces_of_different_sizes():
    faces = {name: panorama(8, 8) for name in ("front", "right", "back", "left", "up", "down")}
    faces["up"] = panorama(6, 6)
    with pytest.raises(ValueError, match='the face "up" is 6 x 6: the six faces must be square, '
                                         'all 8 x 8 as "front"'):
        rastrum.rotate(faces, input_projection="cube", input_layout="faces")
    del faces["up"]
    with pytest.raises(ValueError, match="dict of six arrays"):
        rastrum.rotate(faces, input_projection="cube", input_layout="faces")


@pytest.mark.parametrize("kwargs, text", [
    (dict(kernel="cubic"), 'unknown kernel "cubic": choose one of nearest, bilinear'),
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


@pytest.mark.parametrize("north, options, out, quality", [
    (False, ["-pose"], "level.jpg", None), (True, ["-north"], "north.png", None),
    (False, ["-pose"], "level.tif", None), (True, ["-north", "-q", "70"], "north70.jpg", 70),
    (False, ["-pose", "-q", "95"], "level95.jpg", 95)])
def test_level_equals_eqrotate(tmp_path, posed_jpeg, north, options, out, quality):
    run_program("eqrotate", *options, "-f", tmp_path / ("prog_" + out), posed_jpeg)
    rastrum.level(posed_jpeg, tmp_path / out, north=north, quality=quality)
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

    # A name that names no format is a bad argument, refused before the
    # input is read.
    for name in ("o.bmp", "out", "o.jpg.txt"):
        with pytest.raises(ValueError, match=f'"{tmp_path / name}" names no format'):
            rastrum.level(missing, tmp_path / name)
    with pytest.raises(ValueError, match="Bad JPEG quality"):
        rastrum.level(path, tmp_path / "q.jpg", quality=101)
    with pytest.raises(TypeError, match="quality must be a whole number"):
        rastrum.level(path, tmp_path / "q.jpg", quality="high")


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
    (dict(width=64, tilt=20.0, roll=-7.5, depth_range=(0.5, 4.0), grey_power=2.0),
     ["-w", "64", "-tilt", "20", "-roll", "-7.5", "-r", "0.5", "4", "-g", "2"]),
    (dict(width=64, antialias=3, origin=(1, 1, 0), grey_power=0.5),
     ["-w", "64", "-a", "3", "-o", "1", "1", "0", "-g", "0.5"]),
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
    # The grey depth map: the TIFF's 16-bit samples, over the range and
    # exponent of -r and -g.
    text_rgb, grey = rastrum.render_depth(ROOM, metric=False, **kwargs)
    assert np.array_equal(text_rgb, rgb)
    samples = magick_rgb16(tmp_path / "prog.tif").reshape(*grey.shape, 3)
    assert np.array_equal(grey, samples[..., 0])


@pytest.fixture
def mesh_scene(tmp_path):
    """A room with a mesh of vertex normals (smooth ones lean left) and a
    vertex-coloured mesh: the meshes' own colours, normals and ids."""
    (tmp_path / "wall.obj").write_text("v -2 2 -2\nv 2 2 -2\nv 2 2 2\nv -2 2 2\nvn -1 -1 0\n"
                                       "f 1//1 2//1 3//1\nf 1//1 3//1 4//1\n")
    (tmp_path / "side.ply").write_text(
        "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
        "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
        "element face 2\nproperty list uchar int vertex_indices\nend_header\n"
        "-1.5 -2 -2 255 0 0\n-1.5 2 -2 0 0 255\n-1.5 2 2 0 0 255\n-1.5 -2 2 255 0 0\n"
        "3 0 1 2\n3 0 2 3\n")
    model = tmp_path / "scene.model"
    model.write_text(ROOM + "mesh wall.obj -sx 2 -ty 0.5 -c 0.3 0.6 0.9\nmesh side.ply\n")
    return model


@pytest.mark.parametrize("smooth", [False, True])
def test_render_depth_normals_and_ids_equal_eqdepth(tmp_path, mesh_scene, smooth):
    options = ["-w", "96", "-a", "2", "-tilt", "10", "-roll", "5", "-normals", "-ids", "-m"]
    run_program("eqdepth", *options, *(["-smooth"] if smooth else []), "-f", tmp_path / "prog",
                mesh_scene)
    result = rastrum.render_depth(mesh_scene, width=96, antialias=2, tilt=10.0, roll=5.0,
                                  normals=True, ids=True, smooth=smooth)
    assert sorted(result) == ["depth", "id_lines", "ids", "normals", "rgb"]
    # The meshes' vertex colours, as the program shades them.
    rastrum.write(tmp_path / "py.jpg", result["rgb"])
    assert np.array_equal(rastrum.read(tmp_path / "py.jpg")[0],
                          rastrum.read(tmp_path / "prog.jpg")[0])
    depth = exr_depth(tmp_path / "prog_depth.exr")
    assert np.array_equal(result["depth"].view(np.uint32), depth.view(np.uint32))
    normals = exr_channels(tmp_path / "prog_normal.exr", "R", "G", "B")
    assert result["normals"].dtype == np.float32 and result["normals"].shape == (48, 96, 3)
    assert np.array_equal(result["normals"].view(np.uint32), normals.view(np.uint32))
    ids = np.asarray(Image.open(tmp_path / "prog_id.png"))
    assert result["ids"].dtype == np.uint16
    assert np.array_equal(result["ids"], ids) and {1, 2, 3, 5, 6} <= set(np.unique(ids))
    lines = (tmp_path / "prog_id.txt").read_text().splitlines()
    assert [f"{k} {v}" for k, v in result["id_lines"].items()] == lines
    assert result["id_lines"][5] == f"5 mesh {tmp_path / 'wall.obj'}"
    # -smooth takes the file's vertex normals: the wall's differ.
    other = rastrum.render_depth(mesh_scene, width=96, antialias=2, tilt=10.0, roll=5.0,
                                 normals=True, smooth=not smooth)
    wall = result["ids"] == 5
    assert not np.array_equal(other["normals"][wall], result["normals"][wall])
    assert np.array_equal(other["normals"][~wall], result["normals"][~wall])


def test_render_views_equal_a_views_file(tmp_path, mesh_scene):
    views = tmp_path / "scene.views"
    views.write_text("v0 0 0 0\nv1 0.5 -0.5 0.2 30\nv2 -0.5 0 0 -45 15 -10\n")
    run_program("eqdepth", "-w", "64", "-m", "-normals", "-views", views, mesh_scene,
                cwd=tmp_path)
    got = rastrum.render_views(mesh_scene, [(0, 0, 0), (0.5, -0.5, 0.2, 30),
                                            dict(origin=(-0.5, 0, 0), pan=-45, tilt=15, roll=-10)],
                               width=64, normals=True)
    assert len(got) == 3
    for k, result in enumerate(got):
        depth = exr_depth(tmp_path / f"v{k}_depth.exr")
        assert np.array_equal(result["depth"].view(np.uint32), depth.view(np.uint32)), k
        normals = exr_channels(tmp_path / f"v{k}_normal.exr", "R", "G", "B")
        assert np.array_equal(result["normals"], normals), k
        rastrum.write(tmp_path / "py.jpg", result["rgb"])
        assert np.array_equal(rastrum.read(tmp_path / "py.jpg")[0],
                              rastrum.read(tmp_path / f"v{k}.jpg")[0]), k
    # Without extras each view is (rgb, depth), the grey map's range found
    # anew for each view as the program finds it.
    run_program("eqdepth", "-w", "64", "-views", views, mesh_scene, cwd=tmp_path)
    plain = rastrum.render_views(mesh_scene, [(0, 0, 0), (0.5, -0.5, 0.2, 30)], width=64,
                                 metric=False)
    for k, (rgb, grey) in enumerate(plain):
        samples = magick_rgb16(tmp_path / f"v{k}.tif").reshape(*grey.shape, 3)
        assert np.array_equal(grey, samples[..., 0]), k


@pytest.mark.parametrize("views, error, text", [
    ([(0, 0)], ValueError, "3 to 6 numbers, not 2"),
    ([dict(pan=3)], ValueError, 'needs its "origin"'),
    ([dict(origin=(0, 0, 0), yaw=3)], ValueError, 'not "yaw"'),
    (["v0 0 0 0"], TypeError, "must be a sequence of numbers"),
    ([(0, 0, float("nan"))], ValueError, "finite numbers"),
])
def test_render_views_refuses_bad_views(views, error, text):
    with pytest.raises(error, match=text):
        rastrum.render_views(ROOM, views, width=16)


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


def test_a_load_that_ends_the_process_still_shows_its_message(tmp_path):
    # A COLLADA node instancing itself, its id spelt with an entity so that
    # only the loader's stack guard stops it: the process ends there, and
    # the message must reach the real standard error, not the capture.
    (tmp_path / "self.dae").write_text(
        '<?xml version="1.0"?>\n<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" '
        'version="1.4.1"><library_nodes><node id="&#97;"><instance_node url="#a"/></node>'
        '</library_nodes><library_visual_scenes><visual_scene id="s"><node>'
        '<instance_node url="#a"/></node></visual_scene></library_visual_scenes>'
        '<scene><instance_visual_scene url="#s"/></scene></COLLADA>\n')
    (tmp_path / "m.model").write_text("mesh self.dae\n")
    code = "import sys, rastrum; rastrum.render_depth(sys.argv[1], width=16)"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", code, str(tmp_path / "m.model")],
                         capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 255
    mesh = tmp_path / "self.dae"
    assert f'Failed to read mesh "{mesh}": the loader ran out of stack on it' in run.stderr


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


@pytest.mark.parametrize("fmt, kernel", [("png", None), ("jpeg", None), ("png", "bicubic"),
                                         ("jpeg", "best")])
def test_extract_textures_equals_eqtexture(tmp_path, fmt, kernel):
    walls = (SOURCE / "examples" / "room_walls.txt").read_text()
    model = SOURCE / "examples" / "room.model"
    rgb, _ = rastrum.render_depth(model, width=256)
    rastrum.write(tmp_path / "room.png", rgb)
    run_program("eqtexture", "-s", "room.png", "-w", "96", "-f", fmt,
                *(["-i", kernel] if kernel else []), SOURCE / "examples" / "room_walls.txt",
                cwd=tmp_path)
    from_file = rastrum.extract_textures(tmp_path / "room.png", walls, max_dimension=96,
                                         format=fmt, kernel=kernel)
    from_array = rastrum.extract_textures(rgb, walls, max_dimension=96, format=fmt, threads=1,
                                          kernel=kernel)
    if kernel:
        nearest = rastrum.extract_textures(rgb, walls, max_dimension=96, format=fmt)
        assert any(not np.array_equal(nearest[n][0], from_array[n][0]) for n in nearest)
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
    prog = run_program("eqtexture", "-i", "cubic", tmp_path / "broken.txt", check=False)
    with pytest.raises(ValueError) as raised:
        rastrum.extract_textures(panorama(32, 16), "", kernel="cubic")
    assert prog.returncode != 0 and prog.stderr.startswith(str(raised.value) + "\n")
    with pytest.raises(TypeError, match="antialias must be a whole number"):
        rastrum.extract_textures(panorama(32, 16), "", antialias="2")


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
