"""Build description of `veltrane_tools._platform_ffi`, the platform library's declarations for
the Python helpers in cffi's out-of-line ABI mode.

The declarations are parsed here, at build time, and written out as a small Python module, so
that importing `veltrane_tools.platform` parses no C. CMake runs this with the output file's
path.
"""

import argparse
import pathlib
import sys

import cffi

HERE = pathlib.Path(__file__).resolve().parent
MODULE = "veltrane_tools._platform_ffi"


def make_ffi() -> cffi.FFI:
    ffi = cffi.FFI()
    ffi.cdef((HERE / "veltrane_platform.cdef").read_text(encoding="utf-8"))
    ffi.set_source(MODULE, None)  # None: ABI mode, the library is opened at run time
    return ffi


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("output", help="path of the _platform_ffi.py to write")
    args = parser.parse_args(argv)
    out = pathlib.Path(args.output)
    if out.name != MODULE.rpartition(".")[2] + ".py":
        parser.error("the module must be named _platform_ffi.py")
    out.parent.mkdir(parents=True, exist_ok=True)
    make_ffi().emit_python_code(str(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
