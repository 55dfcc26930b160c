"""examples/batch_dask.py on a LocalCluster of two workers: a batch killed
half-way and run again ends with every output complete, equal to the
program's own output, and no file done twice."""

import os
import signal
import subprocess
import sys
import time

import pytest

import rastrum
from conftest import SOURCE, panorama, run_program

SCRIPT = SOURCE / "examples" / "batch_dask.py"
COUNT = 8


@pytest.fixture
def posed_folder(tmp_path):
    """Eight small panoramas, each with its own camera pose (one without)."""
    folder = tmp_path / "in"
    folder.mkdir()
    for k in range(COUNT):
        meta = rastrum.Metadata()
        meta.mark_equirectangular(128, 64)
        if k != 3:
            meta.pose = {"heading": 10.0 * k, "pitch": k - 4.0, "roll": 2.5 - k}
        rastrum.write(folder / f"pano{k}.jpg", panorama(128, 64, seed=k), meta, quality=95)
    return folder


def batch(*args, **kwargs):
    return subprocess.Popen([sys.executable, str(SCRIPT), *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True, **kwargs)


def log_lines(log):
    return log.read_text().splitlines() if log.exists() else []


def test_interrupted_batch_completes_on_rerun(tmp_path, posed_folder):
    out = tmp_path / "out"
    log = tmp_path / "batch.log"
    # First run: slowed down by a pause after each file, killed (with its
    # workers) once some files are done.
    first = batch(posed_folder, out, "--workers", 2, "--log", log, "--pause", 0.5)
    deadline = time.monotonic() + 120
    while sum(line.startswith("done") for line in log_lines(log)) < 2:
        assert first.poll() is None, first.communicate()
        assert time.monotonic() < deadline, "the batch made no progress"
        time.sleep(0.05)
    os.killpg(first.pid, signal.SIGKILL)
    first.communicate()
    done_first = {line.split()[1] for line in log_lines(log) if line.startswith("done")}
    assert 2 <= len(done_first) < COUNT
    finished = {p.name: p.stat().st_mtime_ns for p in out.glob("pano*.jpg")}
    assert len(finished) < COUNT

    # Second run: the rest.
    second = batch(posed_folder, out, "--workers", 2, "--log", log)
    stdout, stderr = second.communicate(timeout=180)
    assert second.returncode == 0, stderr
    assert f"done {COUNT - len(finished)}, skipped {len(finished)}, failed 0" in stdout

    # Nothing done twice: one "done" a file over both runs, and the files of
    # the first run untouched.
    done = [line.split()[1] for line in log_lines(log) if line.startswith("done")]
    assert len(done) == len(set(done))
    for name, mtime in finished.items():
        assert (out / name).stat().st_mtime_ns == mtime
    assert sorted(p.name for p in out.iterdir()) == [f"pano{k}.jpg" for k in range(COUNT)]

    # Every output is the file eqrotate -pose writes.
    for k in range(COUNT):
        expected = tmp_path / f"prog{k}.jpg"
        run_program("eqrotate", "-pose", "-f", expected, posed_folder / f"pano{k}.jpg")
        assert (out / f"pano{k}.jpg").read_bytes() == expected.read_bytes(), k


def test_failures_are_retried_counted_and_set_the_status(tmp_path, posed_folder):
    manifest = tmp_path / "list.txt"
    (tmp_path / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n not really")
    manifest.write_text("# two panoramas and a broken file\n"
                        "in/pano0.jpg\nbroken.png\n\nin/pano1.jpg\n")
    attempts = tmp_path / "attempts.log"
    run = batch(manifest, tmp_path / "out", "--mode", "reproject", "--projection", "mollweide",
                "--width", 64, "--format", "png", "--workers", 1, "--attempt-log", attempts,
                # The other tests' workers are forked; these start afresh.
                "--start-method", "spawn")
    stdout, stderr = run.communicate(timeout=180)
    assert run.returncode == 1
    assert "done 2, skipped 0, failed 1" in stdout
    assert "Failed to read png image" in stderr
    # The broken file was tried twice (the retry), each good one once.
    tried = [line.split()[1] for line in attempts.read_text().splitlines()]
    assert sorted(tried) == sorted([str(tmp_path / "broken.png")] * 2 +
                                   [str(posed_folder / f"pano{k}.jpg") for k in (0, 1)])
    run_program("eqrotate", "-mol", "-w", 64, "-f", tmp_path / "prog.png",
                posed_folder / "pano0.jpg")
    got, _ = rastrum.read(tmp_path / "out" / "pano0.png")
    expected, _ = rastrum.read(tmp_path / "prog.png")
    assert (got == expected).all()


def test_inputs_with_one_output_name_are_refused_not_lost(tmp_path, posed_folder):
    # d1/x.jpg and d2/x.jpg would both be out/x.jpg: each is refused with
    # the reason; a file listed twice is made once.
    for k, folder in ((1, "d1"), (2, "d2")):
        (tmp_path / folder).mkdir()
        (tmp_path / folder / "x.jpg").write_bytes((posed_folder / f"pano{k}.jpg").read_bytes())
    manifest = tmp_path / "list.txt"
    manifest.write_text("d1/x.jpg\nin/pano0.jpg\nd2/x.jpg\nin/pano0.jpg\n")
    out = tmp_path / "out"
    run = batch(manifest, out, "--workers", 1)
    stdout, stderr = run.communicate(timeout=180)
    assert run.returncode == 1
    assert "done 1, skipped 0, failed 2" in stdout
    for k, other in ((1, 2), (2, 1)):
        assert (f"{tmp_path / f'd{k}' / 'x.jpg'}: refused: its output {out / 'x.jpg'} is also "
                f"the output of {tmp_path / f'd{other}' / 'x.jpg'}") in stderr
    assert sorted(p.name for p in out.iterdir()) == ["pano0.jpg"]
    run_program("eqrotate", "-pose", "-f", tmp_path / "prog.jpg", posed_folder / "pano0.jpg")
    assert (out / "pano0.jpg").read_bytes() == (tmp_path / "prog.jpg").read_bytes()
