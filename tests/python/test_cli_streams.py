"""Where the veltrane command's words go and how it ends: results on standard output, the
progress bar, warnings and errors on standard error; a reader that goes away early (`| head`)
ends it quietly; --json errors (argparse's too) are JSON; --version; Ctrl-C in the middle of
a convert stops after the files in hand and says what was and was not written."""

from __future__ import annotations

import importlib.metadata
import json
import os
import pathlib
import pty
import signal
import subprocess
import time

import pytest
from PIL import Image

from imagetools import encoded, gradient
from test_cli import VELTRANE, run, text

BAR = "━"


@pytest.fixture
def good_and_broken(tmp_path) -> list[pathlib.Path]:
    good, broken = tmp_path / "good.bmp", tmp_path / "broken.png"
    good.write_bytes(encoded(gradient(20, 10), "BMP"))
    broken.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(40))
    return [good, broken]


def test_results_go_to_stdout_and_failures_to_stderr(tmp_path, good_and_broken):
    out, err = text(run("convert", *good_and_broken, "-o", tmp_path / "out"))
    assert out.splitlines()[0] == (f"converted {good_and_broken[0]} -> "
                                   f"{tmp_path / 'out' / 'good.png'}")
    assert out.splitlines()[1].startswith("1 of 2 converted, 1 failed")
    assert "failed" not in out.splitlines()[0] and len(out.splitlines()) == 2
    assert err.startswith(f"failed {good_and_broken[1]}: it is a damaged PNG file")
    assert "converted" not in err


def test_the_progress_bar_goes_to_stderr_and_the_lines_stay_on_stdout(tmp_path, good_and_broken):
    # Standard error on a terminal, standard output into a pipe (as in `veltrane ... > log`).
    master, slave = pty.openpty()
    env = {**os.environ, "TERM": "xterm-256color", "COLUMNS": "120"}
    proc = subprocess.Popen([str(VELTRANE), "convert", *map(str, good_and_broken), "-o",
                             str(tmp_path / "out")], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=slave, env=env)
    os.close(slave)
    stdout = proc.stdout.read().decode()
    shown = []
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        shown.append(chunk)
    os.close(master)
    assert proc.wait(timeout=60) == 1
    terminal = b"".join(shown).decode(errors="replace")
    assert BAR in terminal and "2/2" in terminal and f"failed {good_and_broken[1]}" in terminal
    assert BAR not in stdout and "\x1b[" not in stdout
    assert stdout.splitlines()[0].startswith("converted ")


def test_a_reader_that_goes_away_ends_the_command_quietly(tmp_path):
    # `veltrane validate a.png - b.png | head -1`: the first line is read, the reader goes
    # away, then standard input lets the command write its next line into a closed pipe.
    png = tmp_path / "a.png"
    png.write_bytes(encoded(gradient(8, 8), "PNG"))
    proc = subprocess.Popen([str(VELTRANE), "validate", str(png), "-", str(png)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    assert proc.stdout.readline().startswith(b"valid ")
    proc.stdout.close()
    proc.stdin.write(png.read_bytes())
    proc.stdin.close()
    assert proc.wait(timeout=60) == 141
    assert proc.stderr.read() == b""  # no BrokenPipeError, no traceback


@pytest.mark.parametrize("args, words", [
    (["convert", "--json"], "the following arguments are required: PATH"),
    (["--json", "nonsense"], "invalid choice: 'nonsense'"),
    (["avatar", "a.png", "--initials", "AB", "--size", "big", "--json"],
     "argument --size: invalid int value: 'big'"),
    (["avatar", "a.png", "--json"], "one of the arguments --initials --name is required"),
    (["validate", "--json", "--frobnicate", "x"], "unrecognized arguments: --frobnicate"),
])
def test_json_errors_of_the_command_line_are_json(tmp_path, args, words):
    done = run(*args, cwd=tmp_path)
    assert done.returncode == 2
    doc = json.loads(done.stdout)
    assert doc["ok"] is False and words in doc["error"] and doc["usage"].startswith("usage:")
    assert list(tmp_path.iterdir()) == []


def test_version_is_the_installed_one():
    done = run("--version")
    assert done.returncode == 0
    assert text(done)[0] == f"veltrane {importlib.metadata.version('veltrane')}\n"


def test_ctrl_c_in_a_convert_stops_and_says_what_was_written(tmp_path):
    # Forty names of one large picture, one thread: each takes long enough to interrupt.
    folder = tmp_path / "in"
    folder.mkdir()
    picture = folder / "p00.jpg"
    rng_pixels = bytes((i * 7919) % 251 for i in range(1200 * 1200 * 3))
    Image.frombytes("RGB", (1200, 1200), rng_pixels).save(picture, quality=95)
    for i in range(1, 40):
        os.link(picture, folder / f"p{i:02}.jpg")
    out = tmp_path / "out"
    proc = subprocess.Popen([str(VELTRANE), "convert", str(folder), "-o", str(out), "-j", "1",
                             "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # The first PNG in place: the conversion is under way.
    while not any(p.suffix == ".png" for p in out.glob("*")) and proc.poll() is None:
        time.sleep(0.005)
    proc.send_signal(signal.SIGINT)
    stdout, stderr = proc.communicate(timeout=120)
    assert proc.returncode == 130, stderr
    doc = json.loads(stdout)
    written = [f for f in doc["files"] if f["ok"]]
    skipped = [f for f in doc["files"] if f.get("not_converted")]
    assert doc["interrupted"] is True and doc["failed"] == 0
    assert doc["converted"] == len(written) >= 1 and doc["not_converted"] == len(skipped) >= 1
    assert len(written) + len(skipped) == 40
    # What it says is what is on disk: whole PNGs for the written, nothing for the rest.
    assert sorted(p.name for p in out.iterdir()) == sorted(pathlib.Path(f["target"]).name
                                                           for f in written)
    for f in written:
        with Image.open(f["target"]) as im:
            im.load()
            assert im.size == (1200, 1200)


def test_ctrl_c_summary_in_words(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    picture = folder / "p00.jpg"
    Image.frombytes("RGB", (1000, 1000), bytes((i * 31) % 253 for i in range(3 * 10**6))).save(
        picture, quality=95)
    for i in range(1, 30):
        os.link(picture, folder / f"p{i:02}.jpg")
    out = tmp_path / "out"
    proc = subprocess.Popen([str(VELTRANE), "convert", str(folder), "-o", str(out), "-j", "1"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = proc.stdout.readline().decode()
    assert first.startswith("converted ")
    proc.send_signal(signal.SIGINT)
    rest, stderr = proc.communicate(timeout=120)
    lines = (first + rest.decode()).splitlines()
    assert proc.returncode == 130
    converted = [line for line in lines if line.startswith("converted ")]
    summary = lines[-1]
    assert summary.startswith(f"interrupted: {len(converted)} of 30 converted, 0 failed, in ")
    assert summary.endswith(f", {30 - len(converted)} not converted")
    assert len(list(out.iterdir())) == len(converted)
    assert b"interrupted; nothing was written for the" in stderr
