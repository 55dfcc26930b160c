#!/usr/bin/python3
"""Benchmarks of the Python package against the programs, in one run each.

  bench_python.py BUILD [--batch N] [--size WIDTH] [--parts rotate,gil,batch]

1. A 4096 x 2048 rotate: eqrotate on files (decode, resample, encode)
   against rastrum.rotate on an array in memory, and the call's overhead
   over the core's own resampling (bench_eqrotate, when it is built).
2. The GIL: two threads rendering at once against one thread (render_depth)
   and the same for rotate; about 1.0 means both ran at the same time.
3. A batch of N panoramas levelled by examples/batch_dask.py on a two-worker
   LocalCluster against GNU parallel -j2 of eqrotate -pose.

Every result is checked against the program's before it is timed.
BUILD is a release build with RASTRUM_PYTHON on.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np


def best_of(runs, call):
    """The smallest wall-clock time of runs calls (the machine is shared)."""
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def panorama(width, height, seed):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    smooth = np.stack([x * 255 // width, y * 255 // height,
                       (x + y) * 127 // (width + height)], axis=-1)
    return np.clip(smooth + rng.integers(-8, 9, (height, width, 3)), 0, 255).astype(np.uint8)


def bench_rotate(rastrum, bindir, work, width):
    height = width // 2
    array = panorama(width, height, 1)
    rastrum.write(work / "big.jpg", array)
    array, _ = rastrum.read(work / "big.jpg")
    # About the rotations of bench_eqrotate's resampling (roll 0.2, tilt
    # -0.35, pan 1.1 radians), whose time is the core's below.
    options = ["-y", "11.5", "-x", "-20", "-z", "63"]
    rotations = [("y", 11.5), ("x", -20.0), ("z", 63.0)]

    def program():
        subprocess.run([bindir / "eqrotate", *options, "-f", work / "prog.png", work / "big.jpg"],
                       check=True)

    program()
    expected, _ = rastrum.read(work / "prog.png")
    assert np.array_equal(rastrum.rotate(array, rotations), expected[..., :3]), \
        "rotate differs from eqrotate"
    t_program = best_of(3, program)
    t_call = best_of(9, lambda: rastrum.rotate(array, rotations))
    print(f"rotate {width} x {height}, antialias 2, every thread:")
    print(f"  eqrotate JPEG in, PNG out     {t_program:7.3f} s")
    print(f"  rastrum.rotate array in/out   {t_call:7.3f} s  "
          f"({t_call / t_program:.2f} x the program)")
    core = core_resample_seconds(bindir, width)
    if core is None:
        print("  the core alone: bench_eqrotate not built (-DRASTRUM_BUILD_BENCH=ON)")
    else:
        print(f"  the core alone (bench_eqrotate) {core:5.3f} s  "
              f"(the call's overhead {100 * (t_call - core) / core:+.1f} %)")


def core_resample_seconds(bindir, width):
    """The program's resampling alone on a panorama of the same size, at
    antialias 2 on every thread (bench_eqrotate's BM_Resample/0/2/0, which
    starts from a bitmap in memory), or None when it is not built."""
    if width != 4096:
        return None
    for path in (bindir.parent / "bench" / "bench_eqrotate", bindir / "bench_eqrotate"):
        if path.is_file():
            with tempfile.TemporaryDirectory() as folder:
                out = Path(folder) / "resample.json"
                subprocess.run([path, "--benchmark_filter=^BM_Resample/0/2/0$",
                                "--benchmark_repetitions=9", f"--benchmark_out={out}",
                                "--benchmark_out_format=json"],
                               check=True, stdout=subprocess.DEVNULL)
                times = [b["real_time"] for b in json.loads(out.read_text())["benchmarks"]
                         if b.get("run_type") == "iteration"]
            return min(times) / 1000.0
    return None


def two_at_once(call):
    """Wall time of two calls on two threads at once."""
    threads = [threading.Thread(target=call) for _ in range(2)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - start


def bench_gil(rastrum, source):
    model = source / "examples" / "room.model"
    array = panorama(2048, 1024, 2)

    def render():
        rastrum.render_depth(model, width=1024, antialias=2, threads=1)

    def turn():
        rastrum.rotate(array, [("z", 30.0)], threads=1)

    print("GIL released: two threads at once against one (threads=1 each), best of 3:")
    for name, call in (("render_depth 1024, a 2", render), ("rotate 2048 x 1024", turn)):
        one = best_of(3, call)
        two = min(two_at_once(call) for _ in range(3))
        print(f"  {name:24} one {one:6.3f} s, two at once {two:6.3f} s: {two / one:.2f} x")


def bench_batch(rastrum, bindir, source, work, count):
    folder = work / "batch_in"
    folder.mkdir()
    for k in range(count):
        meta = rastrum.Metadata()
        meta.mark_equirectangular(2048, 1024)
        meta.pose = {"pitch": k % 7 - 3.0, "roll": 1.5 - k % 5}
        rastrum.write(folder / f"p{k:03d}.jpg", panorama(2048, 1024, k), meta, quality=92)
    script = source / "examples" / "batch_dask.py"
    env = dict(os.environ, PYTHONPATH=str(Path(rastrum.__file__).parent.parent))

    def dask_run():
        out = work / "dask_out"
        shutil.rmtree(out, ignore_errors=True)
        subprocess.run([sys.executable, script, folder, out, "--workers", "2"], env=env,
                       check=True, stdout=subprocess.DEVNULL)

    def parallel_run():
        out = work / "parallel_out"
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir()
        files = "\n".join(str(p) for p in sorted(folder.iterdir())) + "\n"
        subprocess.run(["parallel", "-j2", str(bindir / "eqrotate"), "-pose",
                        "-f", str(out) + "/{/}", "{}"], input=files, text=True, check=True,
                       stderr=subprocess.DEVNULL)

    dask_run()
    parallel_run()
    for p in sorted(folder.iterdir()):
        dask_bytes = (work / "dask_out" / p.name).read_bytes()
        assert dask_bytes == (work / "parallel_out" / p.name).read_bytes(), p
    t_dask = best_of(2, dask_run)
    t_parallel = best_of(2, parallel_run)
    print(f"batch of {count} panoramas 2048 x 1024, levelled (-pose), outputs equal:")
    print(f"  GNU parallel -j2 eqrotate     {t_parallel:7.2f} s")
    print(f"  batch_dask.py, 2 workers      {t_dask:7.2f} s  "
          f"({t_dask / t_parallel:.2f} x parallel, "
          f"cluster start-up included)")


def main():
    parser = argparse.ArgumentParser(description="Benchmarks of the Python package")
    parser.add_argument("build", type=Path)
    parser.add_argument("--batch", type=int, default=64)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--parts", default="rotate,gil,batch",
                        help="which benchmarks, comma-separated (default: all three)")
    args = parser.parse_args()
    build = args.build.resolve()
    sys.path.insert(0, str(build / "python"))
    import rastrum
    source = Path(__file__).resolve().parent.parent
    print(f"machine: {os.cpu_count()} hardware threads, shared with other work: figures are noisy")
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        parts = args.parts.split(",")
        if "rotate" in parts:
            bench_rotate(rastrum, build / "bin", work, args.size)
        if "gil" in parts:
            bench_gil(rastrum, source)
        if "batch" in parts:
            bench_batch(rastrum, build / "bin", source, work, args.batch)


if __name__ == "__main__":
    main()
