#!/usr/bin/python3
"""Levels or re-projects a batch of panoramas on a Dask cluster.

One task per file, each calling rastrum in the worker:

  level      eqrotate -pose (or -north with --north): the file levelled by
             the camera pose in its GPano tags, metadata made true.
  reproject  eqrotate -ham / -mol / a plain resampling (--projection,
             --width, --antialias): the picture re-projected, its metadata
             carried (GPano tags of the new size, none for Hammer and
             Mollweide).

Inputs are every panorama in a folder (.jpg, .jpeg, .png, .tif, .tiff, .tga)
or the files listed in a manifest (one path a line, relative to the
manifest's folder; blank lines and lines starting with # are skipped).
Each output has the input's name in the output folder (--format changes its
extension). Inputs whose outputs would have one name (d1/x.jpg and d2/x.jpg,
or x.jpg and x.png with --format png) are refused before anything starts:
each counts as failed, with the reason, and the others are made (a file
listed twice is made once). An output that already exists and reads back
whole is skipped;
every output is written under a temporary name in the output folder and
renamed when complete, so an interrupted batch leaves no partial file under
a final name and a re-run does the rest. A failed task is retried once.
The batch ends with a table of the files done, skipped and failed and exits
with status 1 if any failed.

  batch_dask.py INPUT OUTDIR                       # LocalCluster, 2 workers
  batch_dask.py --workers 8 manifest.txt /data/out
  batch_dask.py --scheduler tcp://HOST:8786 /shared/in /shared/out

With --scheduler the workers must see INPUT and OUTDIR at the same paths
(a shared folder) and have rastrum installed.
"""

import argparse
import os
import socket
import sys
import time
from pathlib import Path

PANORAMA_EXTENSIONS = {".jpg", ".jpeg", ".png", ".tif", ".tiff", ".tga"}


def list_inputs(source):
    """The input files of a folder or a manifest, in a stable order."""
    source = Path(source)
    if source.is_dir():
        return sorted(p for p in source.iterdir()
                      if p.is_file() and p.suffix.lower() in PANORAMA_EXTENSIONS)
    files = []
    for line in source.read_text().splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            path = Path(line)
            files.append(path if path.is_absolute() else source.parent / path)
    return files


def output_path(path, outdir, extension):
    """The output of one input: its name in outdir, maybe another extension."""
    name = Path(path).name
    if extension:
        name = Path(name).stem + "." + extension.lstrip(".")
    return Path(outdir) / name


def plan(inputs, outdir, extension):
    """Pairs each input with its output, in the order given: (tasks,
    refused). An input listed more than once is one task. Inputs whose
    outputs would share a name are refused, each as (input, reason): one
    task a name, so that no result is written over another's."""
    by_output = {}
    for path in inputs:
        same = by_output.setdefault(output_path(path, outdir, extension), [])
        if all(os.path.realpath(path) != os.path.realpath(other) for other in same):
            same.append(path)
    tasks, refused = [], []
    for out, paths in by_output.items():
        if len(paths) == 1:
            tasks.append((paths[0], out))
            continue
        for path in paths:
            others = ", ".join(str(p) for p in paths if p is not path)
            refused.append((path, f"its output {out} is also the output of {others}"))
    return tasks, refused


def is_complete(path):
    """True when the output exists and decodes whole."""
    import rastrum
    if not path.is_file() or path.stat().st_size == 0:
        return False
    try:
        rastrum.read(path)
    except (OSError, ValueError):
        return False
    return True


def temporary_name(final):
    """A name beside the final one, with its extension (it chooses the
    format), unique to this process."""
    return final.with_name(f".{final.stem}.part-{os.getpid()}{final.suffix}")


def process_file(path, out, job):
    """One task: makes out from path unless it is complete. Returns
    ("done" or "skipped", out, seconds); raises on failure (Dask retries)."""
    import warnings

    import rastrum
    start = time.monotonic()
    out = Path(out)
    if job.get("attempt_log"):
        # One line each time a task starts, retries included.
        with open(job["attempt_log"], "a") as log:
            log.write(f"attempt {path} {socket.gethostname()} {os.getpid()}\n")
    if is_complete(out):
        return "skipped", str(out), 0.0
    # Parts left by an interrupted run of this output, and the temporary
    # files the writer makes beside a part before renaming it.
    for pattern in (f".{out.stem}.part-*{out.suffix}", f".{out.stem}.part-*{out.suffix}.tmp-*"):
        for stale in out.parent.glob(pattern):
            stale.unlink(missing_ok=True)
    part = temporary_name(out)
    try:
        with warnings.catch_warnings():
            # A file without a pose is written unturned; the warning says so
            # in the worker's log, the batch goes on.
            warnings.simplefilter("always", rastrum.RastrumWarning)
            if job["mode"] == "level":
                rastrum.level(path, part, north=job["north"], quality=job["quality"])
            else:
                reproject(path, part, job)
        os.replace(part, out)
    finally:
        part.unlink(missing_ok=True)
    if job.get("pause"):
        time.sleep(job["pause"])
    return "done", str(out), time.monotonic() - start


def reproject(path, out, job):
    """Re-projects one panorama as eqrotate -ham / -mol / -w does."""
    import rastrum
    picture, meta = rastrum.read(path)
    result = rastrum.rotate(picture, width=job["width"], projection=job["projection"],
                            antialias=job["antialias"])
    if job["projection"] == "equirect":
        meta.mark_equirectangular(result.shape[1], result.shape[0])
    else:
        meta.remove_panorama()
    jpeg = out.suffix.lower() in (".jpg", ".jpeg")
    rastrum.write(out, result, meta, quality=job["quality"] if jpeg else None)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("input", help="a folder of panoramas or a manifest of paths")
    parser.add_argument("outdir", help="the folder of the outputs (created)")
    parser.add_argument("--mode", choices=["level", "reproject"], default="level")
    parser.add_argument("--north", action="store_true",
                        help="level: also turn north to the centre")
    parser.add_argument("--projection", choices=["equirect", "hammer", "mollweide"],
                        default="equirect", help="reproject: the output projection")
    parser.add_argument("--width", type=int, default=None, help="reproject: the output width")
    parser.add_argument("--antialias", type=int, default=2, help="reproject: sub-samples a side")
    parser.add_argument("--quality", type=int, default=None,
                        help="JPEG quality of the outputs, 1 to 100")
    parser.add_argument("--format", default=None,
                        help="output extension (png, tif, jpg...); default: the input's")
    parser.add_argument("--scheduler", default=None,
                        help="address of a running scheduler, tcp://HOST:8786")
    parser.add_argument("--workers", type=int, default=2,
                        help="LocalCluster: worker processes (default 2)")
    parser.add_argument("--threads-per-worker", type=int, default=1,
                        help="LocalCluster: threads a worker")
    parser.add_argument("--log", default=None, help="append one line a finished file to this file")
    parser.add_argument("--attempt-log", default=None,
                        help="the workers append one line each time a task starts, retries "
                             "included (a path they all see)")
    parser.add_argument("--pause", type=float, default=0.0,
                        help="seconds each task waits after its file "
                             "(to try interrupting a batch)")
    parser.add_argument("--start-method", choices=["fork", "spawn", "forkserver"], default="fork",
                        help="LocalCluster: how the worker processes start (default fork: "
                             "they begin with this process's modules, not importing "
                             "them again)")
    return parser.parse_args(argv)


def print_table(rows):
    """The final table: one line a file, then the counts."""
    width = max([len("file")] + [len(r[1]) for r in rows])
    print(f"{'status':8} {'file':{width}} seconds")
    for status, name, seconds in rows:
        print(f"{status:8} {name:{width}} {seconds:7.2f}")
    counts = {s: sum(1 for r in rows if r[0] == s) for s in ("done", "skipped", "failed")}
    print(f"done {counts['done']}, skipped {counts['skipped']}, failed {counts['failed']}")
    return counts


def main(argv=None):
    args = parse_arguments(argv)
    import dask
    from dask.distributed import Client, LocalCluster, as_completed

    outdir = Path(args.outdir)
    tasks, refused = plan(list_inputs(args.input), outdir, args.format)
    outdir.mkdir(parents=True, exist_ok=True)
    job = {"mode": args.mode, "north": args.north, "projection": args.projection,
           "width": args.width, "antialias": args.antialias, "quality": args.quality,
           "pause": args.pause,
           "attempt_log": os.path.abspath(args.attempt_log) if args.attempt_log else None}
    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
    else:
        # A forked worker starts in a tenth of the time of a spawned one,
        # which imports Python, Dask and NumPy again: on a batch of a few
        # seconds that start-up is a fifth of the run. Nothing of rastrum
        # is loaded here yet, so no thread of its own is forked.
        # The setting stays for the run, so that a worker the nanny
        # restarts starts the same way.
        dask.config.set({"distributed.worker.multiprocessing-method": args.start_method})
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=args.threads_per_worker,
                               processes=True, dashboard_address=None)
        client = Client(cluster)
    log = open(args.log, "a", buffering=1) if args.log else None
    rows = []
    for path, reason in refused:
        print(f"{path}: refused: {reason}", file=sys.stderr)
        rows.append(("failed", str(path), 0.0))
        if log:
            log.write(f"failed {path} {time.time():.3f}\n")
    try:
        futures = {}
        for path, out in tasks:
            # The key names the output, which plan() made unique: two
            # inputs never share a task.
            future = client.submit(process_file, str(path), str(out), job, retries=1,
                                   key=f"rastrum-{args.mode}-{out}", pure=False)
            futures[future] = path
        for future in as_completed(futures):
            name = str(futures[future])
            try:
                status, _, seconds = future.result()
            except Exception as error:  # the task failed twice
                status, seconds = "failed", 0.0
                print(f"{name}: {type(error).__name__}: {error}", file=sys.stderr)
            rows.append((status, name, seconds))
            if log:
                log.write(f"{status} {name} {time.time():.3f}\n")
    finally:
        if log:
            log.close()
        client.close()
        if cluster is not None:
            cluster.close()
    rows.sort(key=lambda r: r[1])
    counts = print_table(rows)
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
