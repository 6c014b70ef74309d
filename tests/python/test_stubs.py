"""The type stubs of the installed modules, checked with mypy: typed use passes, misuse is
caught, the modules match their stubs and the module's stub describes `lib` exactly."""

from __future__ import annotations

import ast
import os
import pathlib
import subprocess
import sys
import textwrap

import veltrane
from veltrane import ffi, lib

from conftest import CODE_NAMES

SITE = pathlib.Path(veltrane.__file__).resolve().parent

TYPED_USE = '''
from __future__ import annotations

import pathlib

import veltrane_tools as vt
from veltrane_tools import icons
from veltrane import ffi, lib


def convert(src: str, dst: str) -> str:
    code: int = lib.SaveBitmapAsPng(src, dst)
    return "ok" if code == lib.NoError else vt.describe(code)


def avatar(path: str, name: str) -> bool:
    initials: str = vt.initials_from_name(name)
    rgb: tuple[int, int, int] = vt.color_from_name(name)
    size = vt.fitting_font_size(initials, 128)
    return lib.CreateAvatarFromInitials(path, initials, ffi.NULL, size, 128,
                                        list(rgb)) == lib.NoError


def icon(path: str) -> bytes:
    handle: int = icons.icon_from_file(path, 32)
    try:
        return vt.icon_bytes(handle, "image/png")
    except vt.VeltraneError as e:
        return vt.code_name(e.code).encode()
    finally:
        icons.destroy_icon(handle)


def valid(data: bytes) -> tuple[int, int] | None:
    return vt.image_size(data) if lib.ValidateImage(data, len(data)) == 1 else None


def safe(path: str, data: bytes) -> bool:
    vt.convert(pathlib.Path(path), path + ".png")
    vt.avatar(path, "AB", None, 20, 48, (1, 2, 3))
    return vt.validate(memoryview(data)) and vt.validate(bytearray(data))


cell = ffi.new("void **")
length = ffi.new("uint32_t *")
code = lib.GetIconAsBytes("image/png", ffi.cast("void *", 1), cell, length)
'''

TYPED_MISUSE = '''
import veltrane_tools as vt
from veltrane import lib

lib.SaveBitmapAsPng(1, "b.png")
lib.ValidateImage(b"x")
lib.NoSuchFunction()
name: int = vt.initials_from_name("Ada")
vt.icon_bytes(1, mime=2)
vt.validate("text")
vt.avatar("a.png", "AB", rgb="#336699")
vt.convert(1, "b.png")
'''


def _mypy_env() -> dict[str, str]:
    # Under the sanitizers mypy's own compiled modules keep memory at exit; the leak check is
    # for veltrane's code, which the in-process tests cover.
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


def _mypy(tmp_path: pathlib.Path, source: str) -> subprocess.CompletedProcess:
    (tmp_path / "use.py").write_text(textwrap.dedent(source))
    # Run in an empty folder so no project configuration or source tree shadows the
    # installed modules and their stubs.
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "use.py"], cwd=tmp_path, capture_output=True, text=True,
                          env=_mypy_env())


def test_mypy_finds_the_installed_stubs_and_passes_typed_use(tmp_path):
    run = _mypy(tmp_path, TYPED_USE)
    assert run.returncode == 0, run.stdout + run.stderr


def test_mypy_catches_misuse_through_the_stubs(tmp_path):
    run = _mypy(tmp_path, TYPED_MISUSE)
    assert run.returncode == 1
    errors = [line for line in run.stdout.splitlines() if ": error:" in line]
    # One error for each wrong line: the stubs are read, not taken as Any.
    assert sorted(int(line.split(":")[1]) for line in errors) == [5, 6, 7, 8, 9, 10, 11, 12], \
        run.stdout


def test_python_modules_match_their_stubs():
    # stubtest walks the package: icons, cli and platform are checked with it.
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "veltrane_tools"],
                         capture_output=True, text=True, env=_mypy_env())
    assert run.returncode == 0, run.stdout + run.stderr


def test_the_module_stub_describes_lib_exactly():
    # stubtest cannot look inside cffi's Lib object; this reads the stub and compares.
    tree = ast.parse((SITE / "veltrane-stubs" / "__init__.pyi").read_text())
    lib_class = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "_Lib")
    constants = {n.target.id: ast.literal_eval(n.value) for n in lib_class.body
                 if isinstance(n, ast.AnnAssign)}
    functions = {n.name: [a.arg for a in n.args.posonlyargs] for n in lib_class.body
                 if isinstance(n, ast.FunctionDef)}
    assert constants == {name: getattr(lib, name) for name in CODE_NAMES}
    assert sorted(functions) == sorted(set(dir(lib)) - set(CODE_NAMES))
    for name, params in functions.items():
        assert len(params) == len(ffi.typeof(getattr(lib, name)).args), name
    module_names = {t.id for n in tree.body if isinstance(n, ast.AnnAssign)
                    and not n.target.id.startswith("_")
                    for t in [n.target] if isinstance(t, ast.Name)}
    assert module_names == {"ffi", "lib"}
