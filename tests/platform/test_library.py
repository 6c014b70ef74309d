"""The platform library as a whole: what it exports, and that the Python declaration of it
(veltrane_tools.platform, from binding/veltrane_platform.cdef) names only what it exports."""

import pathlib
import re
import subprocess

import veltrane
from veltrane_tools import platform as vp


def test_platform_library_exports_only_platform_names():
    path = pathlib.Path(veltrane.__file__).with_name("libveltrane_platform.so")
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True,
                         text=True, check=True).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.strip()]
    allowed = re.compile(r"^(Gdip\w+|Gdiplus\w+|vt_diag_\w+|vt_icon_\w+|IID_\w+|GetIconInfo|"
                         r"DeleteObject|CreateBitmap|CreateIconIndirect|CreateIconFromResourceEx|"
                         r"DestroyIcon|CreateStreamOnHGlobal)$")
    assert names and [n for n in names if not allowed.match(n)] == []
    assert "GdiplusStartup" in names and "GdipSaveImageToFile" in names


def test_every_declared_function_and_variable_is_exported():
    # An ABI-mode declaration is looked up only on first use: a name the library lacks would
    # fail first in whichever tool calls it.
    missing = []
    for name in dir(vp.lib):
        try:
            getattr(vp.lib, name)
        except vp.ffi.error:
            missing.append(name)
    assert "GdiplusStartup" in dir(vp.lib) and missing == []
