"""Build description of the `veltrane` module.

Run with --emit DIR to write the generated source for CMake (the normal build), or with
--compile to let CFFI compile the module in place (Windows, where the system libraries are
linked).
"""

import argparse
import pathlib
import re
import sys

import cffi

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent

# The eight typenames that unicode mode adds; off Windows they sit over 16-bit text.
UNICODE_TYPENAMES = """
typedef char16_t TBYTE;
typedef char16_t TCHAR;
typedef const char16_t *LPCTSTR;
typedef const char16_t *PCTSTR;
typedef char16_t *LPTSTR;
typedef char16_t *PTSTR;
typedef TBYTE *PTBYTE;
typedef TCHAR *PTCHAR;
"""


def declarations(windows: bool) -> str:
    text = (HERE / "veltrane.cdef").read_text(encoding="utf-8")
    if windows:
        return text
    text = re.sub(r"\bwchar_t\b", "char16_t", text)
    text = re.sub(r"\bunsigned long\b", "uint32_t", text)
    return text


def make_ffi(windows: bool) -> cffi.FFI:
    ffi = cffi.FFI()
    if windows:
        ffi.set_unicode(True)
        ffi.cdef(declarations(True))
        ffi.set_source(
            "veltrane",
            '#include "veltrane.h"',
            source_extension=".cpp",
            sources=[str(p) for p in sorted((ROOT / "imaging").glob("*.cpp"))],
            include_dirs=[str(ROOT / "imaging")],
            libraries=["gdiplus", "user32", "gdi32", "ole32"],
            define_macros=[("_CFFI_NO_LIMITED_API", None)],
        )
    else:
        ffi.cdef(UNICODE_TYPENAMES + declarations(False))
        preamble = (
            "#define UNICODE 1\n#define _UNICODE 1\n"
            '#include "veltrane.h"\n'
            + UNICODE_TYPENAMES
        )
        # Compiled as C++ so the result enumeration keeps its signed int base.
        ffi.set_source("veltrane", preamble, source_extension=".cpp")
    return ffi


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--emit", metavar="DIR", help="write veltrane.cpp into DIR")
    group.add_argument("--compile", action="store_true", help="compile the module here")
    args = parser.parse_args(argv)
    windows = sys.platform == "win32"
    ffi = make_ffi(windows)
    if args.emit:
        out = pathlib.Path(args.emit)
        out.mkdir(parents=True, exist_ok=True)
        ffi.emit_c_code(str(out / "veltrane.cpp"))
    else:
        ffi.compile(verbose=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
