import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from veltrane_tools import icons as vi
from veltrane_tools import platform as vp

from imagetools import bgra, gradient

SHARED = pathlib.Path(__file__).resolve().parents[2] / "shared"
PNGSUITE = SHARED / "testdata" / "pngsuite"

CODE_NAMES = [
    "BitmapLockBitsFailedError",
    "BitmapUnlockBitsFailedError",
    "GetEncoderFailedError",
    "GetIconInfoFailedError",
    "GraphicsDrawingFailedError",
    "NoError",
    "ReadStreamFailedError",
    "SaveBitmapFailedError",
    "SaveImageFailedError",
]


def run_jobs_in_child(tmp_path: pathlib.Path, cases: dict[str, bytes], script: str,
                      timeout: float) -> tuple[list[str], list[pathlib.Path], dict]:
    """Writes every case to a source file and runs `script` in a fresh interpreter over the
    (source, target) pairs, given the jobs file and the result file as its arguments. The
    child must exit cleanly, print nothing and leave nothing alive. Returns the case names in
    job order, each case's target and the child's result."""
    src_dir, out_dir = tmp_path / "src", tmp_path / "out"
    src_dir.mkdir()
    out_dir.mkdir()
    names = sorted(cases)
    targets = [out_dir / f"{i}.png" for i in range(len(names))]
    for i, name in enumerate(names):
        (src_dir / str(i)).write_bytes(cases[name])
    jobs = [(str(src_dir / str(i)), str(t)) for i, t in enumerate(targets)]
    (tmp_path / "jobs.json").write_text(json.dumps(jobs))
    child = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path / "jobs.json"), str(tmp_path / "result.json")],
        capture_output=True, timeout=timeout, cwd=tmp_path)
    assert child.returncode == 0, (child.returncode, child.stderr.decode(errors="replace"))
    assert child.stdout == b"" and child.stderr == b"", (child.stdout, child.stderr)
    result = json.loads((tmp_path / "result.json").read_text())
    assert result["alive"] == {}
    return names, targets, result


def code_name(code: int) -> str:
    return CODE_NAMES[code] if 0 <= code < len(CODE_NAMES) else f"unknown code {code}"


@pytest.fixture(autouse=True)
def leaves_nothing_alive():
    """Every call releases what it made: no object, session or handle outlives a test."""
    vp.reset()
    yield
    vp.reset()
    alive = {kind: n for kind, n in vp.live_counts().items() if n}
    assert not alive, f"left alive: {alive}"


@pytest.fixture
def pngsuite() -> pathlib.Path:
    if not PNGSUITE.is_dir() and not os.environ.get("CI"):
        pytest.skip("the PngSuite corpus is not beside the project")
    return PNGSUITE


@pytest.fixture
def session():
    """A GDI+ session around the test, for tests that call the platform library directly."""
    with vp.session() as token:
        yield token


@pytest.fixture
def icon_32():
    """A 32 by 32 icon whose colour bitmap has 32 bits a pixel, a gradient with varying alpha."""
    pixels = np.asarray(gradient(32, 32, alpha=True))
    with vi.owned(vi.icon_from_bgra(32, 32, bgra(pixels))) as icon:
        yield icon
