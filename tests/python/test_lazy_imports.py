"""The command line and the package import only what a command uses: `veltrane --help`, a
one-file convert and `import veltrane_tools` load none of the heavy modules that other
commands need (rich for the progress bar, regex for initials, hashlib for colours, json for
--json, NumPy never). Their start-up time is measured in benchmarks/bench_startup.py."""

from __future__ import annotations

import subprocess
import sys

import pytest

from imagetools import encoded, gradient

HEAVY = ["rich", "regex", "numpy", "json", "hashlib", "pathlib", "concurrent", "shutil",
         "tempfile", "typing", "logging", "subprocess", "importlib.metadata"]

CHILD = """
import sys
{code}
heavy = {heavy!r}
print(sorted(m for m in sys.modules if m in heavy or m.split(".")[0] in heavy))
"""

RUN_CLI = """
from veltrane_tools import cli
try:
    cli.main({argv!r})
except SystemExit:
    pass
"""


@pytest.mark.parametrize("what", ["import", "--help", "convert one file", "validate"])
def test_a_command_imports_nothing_it_does_not_use(tmp_path, what):
    src, dst = tmp_path / "in.bmp", tmp_path / "out.png"
    src.write_bytes(encoded(gradient(8, 6), "BMP"))
    code = {
        "import": "import veltrane_tools",
        "--help": RUN_CLI.format(argv=["--help"]),
        "convert one file": RUN_CLI.format(argv=["convert", str(src), str(dst)]),
        "validate": RUN_CLI.format(argv=["validate", str(src)]),
    }[what]
    child = subprocess.run([sys.executable, "-c", CHILD.format(code=code, heavy=HEAVY)],
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines()[-1] == "[]"
