"""The module boundary: names, values, sizes, the export list and argument conversion."""

import pathlib
import re
import subprocess
import sysconfig

import pytest

import veltrane
from veltrane import ffi, lib

from conftest import CODE_NAMES

FUNCTIONS = ["CreateAvatarFromInitials", "GetIconAsBytes", "SaveBitmapAsPng", "ValidateImage"]


def test_module_exposes_ffi_and_lib_only():
    public = {name for name in vars(veltrane) if not name.startswith("__")}
    assert public == {"ffi", "lib"}


def test_lib_carries_the_functions_and_the_codes_in_order():
    assert sorted(dir(lib)) == sorted(FUNCTIONS + CODE_NAMES)
    assert [getattr(lib, name) for name in CODE_NAMES] == list(range(9))
    assert lib.NoError == 5 and type(lib.NoError) is int


@pytest.mark.parametrize(
    "typename, size",
    [
        ("GdiPlusError", 4),
        ("enum _GdiPlusError", 4),
        ("TCHAR", 2),
        ("TBYTE", 2),
        ("LPCTSTR", 8),
        ("PCTSTR", 8),
        ("LPTSTR", 8),
        ("PTSTR", 8),
        ("PTBYTE", 8),
        ("PTCHAR", 8),
    ],
)
def test_typenames_and_sizes(typename, size):
    assert ffi.sizeof(typename) == size


def test_enum_is_a_signed_32_bit_enumeration():
    enum = ffi.typeof("GdiPlusError")
    assert enum.kind == "enum" and enum.cname == "enum _GdiPlusError"
    assert int(ffi.cast("GdiPlusError", -1)) == -1
    assert enum.relements == {name: value for value, name in enumerate(CODE_NAMES)}


def test_module_file_carries_the_full_interpreter_tag():
    path = pathlib.Path(veltrane.__file__)
    assert path.name == "veltrane" + sysconfig.get_config_var("EXT_SUFFIX")
    assert ".abi3." not in path.name and "cpython-311" in path.name


def test_module_exports_only_its_init_function_and_finds_the_platform_by_origin():
    path = veltrane.__file__
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True,
                         check=True).stdout
    exported = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
    assert exported == ["PyInit_veltrane"]
    dyn = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    # $ORIGIN alone from the build; the repaired wheel adds its folder of bundled libraries.
    assert re.search(r"(RUNPATH|RPATH).*\[(\$ORIGIN|\$ORIGIN:\$ORIGIN/veltrane\.libs)\]", dyn)
    assert "libveltrane_platform.so" in dyn


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("only-one",), {}),
        (("a", "b", "c"), {}),
        ((), {}),
        (("a",), {"targetPath": "b"}),
        ((), {"sourcePath": "a", "targetPath": "b"}),
    ],
)
def test_wrong_arguments_raise_type_error_and_touch_nothing(tmp_path, args, kwargs):
    args = tuple(str(tmp_path / a) for a in args)
    with pytest.raises(TypeError):
        lib.SaveBitmapAsPng(*args, **kwargs)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("bad", [b"bytes-path", 42, 3.5, pathlib.Path("x.png")])
def test_non_str_paths_are_refused_by_the_conversion(tmp_path, bad):
    with pytest.raises(TypeError):
        lib.SaveBitmapAsPng(bad, str(tmp_path / "out.png"))
    assert list(tmp_path.iterdir()) == []


def test_text_reaches_the_function_as_utf16_with_surrogate_pairs():
    text = "a\U0001F600"
    cell = ffi.new("TCHAR[]", text)
    assert ffi.sizeof(cell) == 2 * 4  # a, the pair, and the NUL
    units = ffi.cast("uint16_t *", cell)
    assert [units[i] for i in range(4)] == [0x61, 0xD83D, 0xDE00, 0]
