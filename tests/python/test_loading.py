"""When the extension or the platform library cannot be loaded, importing veltrane_tools says
which library is missing and which package brings it, not the dynamic loader's bare file
name."""

from __future__ import annotations

import pathlib
import shutil
import subprocess
import sys

import pytest

import veltrane
from veltrane_tools import _loading

# Messages as glibc's dynamic loader words them, and what the explanation must name.
MESSAGES = [
    ("libgif.so.7: cannot open shared object file: No such file or directory",
     ["libgif.so.7", "apt-get install libgif7", "dnf install giflib"]),
    ("libpangocairo-1.0.so.0: cannot open shared object file: No such file or directory",
     ["libpangocairo-1.0.so.0", "libpangocairo-1.0-0", "pango"]),
    ("/x/libveltrane_platform.so: libjpeg.so.62: cannot open shared object file: No such file",
     ["libjpeg.so.62", "libjpeg62-turbo", "libjpeg-turbo"]),
    ("libstdc++.so.6: cannot open shared object file: No such file or directory",
     ["libstdc++.so.6", "libstdc++6"]),
    ("libveltrane_platform.so: cannot open shared object file: No such file or directory",
     ["platform library", "reinstall veltrane"]),
    ("libtiff-5a2b9c1d.so.6.0.0: cannot open shared object file: No such file or directory",
     ["bundled with veltrane", "reinstall veltrane"]),
    ("/lib/x86_64-linux-gnu/libc.so.6: version `GLIBC_2.36' not found (required by "
     "/site/veltrane.so)", ["glibc 2.36 or newer", "/site/veltrane.so"]),
    ("libunheard.so.3: cannot open shared object file: No such file or directory",
     ["libunheard.so.3", "install the package that provides it"]),
]


@pytest.mark.parametrize("message, words", MESSAGES, ids=[m[1][0] for m in MESSAGES])
def test_the_explanation_names_the_library_and_its_package(message, words):
    text = _loading.explain(message, "the veltrane extension")
    assert text.startswith("cannot load the veltrane extension: ")
    for word in words:
        assert word in text
    assert text.endswith(message)  # the loader's own words stay for whoever needs them


CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
try:
    import veltrane_tools
except ImportError as e:
    print(type(e).__name__, e, sep=": ")
else:
    print("imported", veltrane_tools.__file__)
"""


def test_an_extension_without_its_platform_library_says_so(tmp_path):
    # The extension alone, without the library its rpath of $ORIGIN finds beside it.
    shutil.copy(veltrane.__file__, tmp_path / pathlib.Path(veltrane.__file__).name)
    child = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path)], capture_output=True,
                           text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith("ImportError: cannot load the veltrane extension: "
                                   "veltrane's platform library libveltrane_platform.so is not "
                                   "beside the extension; reinstall veltrane."), child.stdout
