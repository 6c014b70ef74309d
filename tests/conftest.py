import os
import pathlib

import pytest

import veltrane_platform as vp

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
