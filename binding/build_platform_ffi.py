"""Build description of `_veltrane_platform_ffi`, the platform library's declarations for the
Python helpers in cffi's out-of-line ABI mode.

The declarations are parsed here, at build time, and written out as a small Python module, so
that importing `veltrane_platform` parses no C. CMake runs this with the output file's path.
"""

import argparse
import pathlib
import sys

import cffi

HERE = pathlib.Path(__file__).resolve().parent
MODULE = "_veltrane_platform_ffi"


def make_ffi() -> cffi.FFI:
    ffi = cffi.FFI()
    ffi.cdef((HERE / "veltrane_platform.cdef").read_text(encoding="utf-8"))
    ffi.set_source(MODULE, None)  # None: ABI mode, the library is opened at run time
    return ffi


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("output", help=f"path of the {MODULE}.py to write")
    args = parser.parse_args(argv)
    out = pathlib.Path(args.output)
    if out.stem != MODULE:
        parser.error(f"the module must be named {MODULE}.py")
    out.parent.mkdir(parents=True, exist_ok=True)
    make_ffi().emit_python_code(str(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
