"""Loading the extension and the platform library, and saying in words why it failed: the
dynamic loader's own message names a file (``libgif.so.7: cannot open shared object file``),
not the package that brings it."""

from __future__ import annotations

from types import ModuleType

# The libraries that veltrane and its platform library load, by the start of their file names:
# the Debian and the Fedora package that installs each.
PACKAGES: dict[str, tuple[str, str]] = {
    "libspng.so": ("libspng0", "libspng"),
    "libdeflate.so": ("libdeflate0", "libdeflate"),
    "libjpeg.so": ("libjpeg62-turbo", "libjpeg-turbo"),
    "libtiff.so": ("libtiff6", "libtiff"),
    "libimagequant.so": ("libimagequant0", "libimagequant"),
    "libwebp.so": ("libwebp7", "libwebp"),
    "libwebpdemux.so": ("libwebpdemux2", "libwebp"),
    "libsharpyuv.so": ("libsharpyuv0", "libwebp"),
    "libgif.so": ("libgif7", "giflib"),
    "libcairo.so": ("libcairo2", "cairo"),
    "libpango-1.0.so": ("libpango-1.0-0", "pango"),
    "libpangocairo-1.0.so": ("libpangocairo-1.0-0", "pango"),
    "libpangoft2-1.0.so": ("libpangoft2-1.0-0", "pango"),
    "libharfbuzz.so": ("libharfbuzz0b", "harfbuzz"),
    "libfribidi.so": ("libfribidi0", "fribidi"),
    "libfontconfig.so": ("libfontconfig1", "fontconfig"),
    "libfreetype.so": ("libfreetype6", "freetype"),
    "libglib-2.0.so": ("libglib2.0-0", "glib2"),
    "libgobject-2.0.so": ("libglib2.0-0", "glib2"),
    "libgio-2.0.so": ("libglib2.0-0", "glib2"),
    "libpixman-1.so": ("libpixman-1-0", "pixman"),
    "libpng16.so": ("libpng16-16", "libpng"),
    "libz.so": ("zlib1g", "zlib"),
    "libexpat.so": ("libexpat1", "expat"),
    "libstdc++.so": ("libstdc++6", "libstdc++"),
    "libgcc_s.so": ("libgcc-s1", "libgcc"),
}

_MISSING = r"([^\s:/]+\.so(?:\.[\w.]+)?): cannot open shared object file"
_VERSION = r"version `([^']+)' not found \(required by ([^)]+)\)"
# auditwheel renames the libraries it bundles: libgif-1a2b3c4d.so.7.2.0
_BUNDLED = r"^(lib[\w.+-]*?)-[0-9a-f]{8}(\.so.*)$"


def explain(message: str, what: str = "veltrane") -> str:
    """One paragraph saying why loading `what` failed and what to install, from the dynamic
    loader's message."""
    import re

    missing = re.search(_MISSING, message)
    if missing:
        name = missing.group(1)
        bundled = re.match(_BUNDLED, name)
        if bundled:
            return (f"cannot load {what}: {name}, a library bundled with veltrane, is missing "
                    f"from its installation; reinstall veltrane (pip install --force-reinstall "
                    f"veltrane). The loader said: {message}")
        if name.startswith("libveltrane_platform"):
            return (f"cannot load {what}: veltrane's platform library {name} is not beside the "
                    f"extension; reinstall veltrane. The loader said: {message}")
        for prefix, (debian, fedora) in PACKAGES.items():
            if name.startswith(prefix):
                return (f"cannot load {what}: the system library {name} is missing; install it "
                        f"(Debian and Ubuntu: apt-get install {debian}; Fedora: dnf install "
                        f"{fedora}), or install veltrane's wheel, which bundles it. The loader "
                        f"said: {message}")
        return (f"cannot load {what}: the library {name} is missing; install the package that "
                f"provides it. The loader said: {message}")
    version = re.search(_VERSION, message)
    if version:
        symbol, needer = version.groups()
        if symbol.startswith("GLIBC_"):
            return (f"cannot load {what}: it needs the C library glibc {symbol[6:]} or newer "
                    f"({needer} asks for {symbol}); this system's glibc is older. The loader "
                    f"said: {message}")
        return (f"cannot load {what}: {needer} needs {symbol}, which this system's libraries "
                f"lack. The loader said: {message}")
    return f"cannot load {what}: {message}"


def import_extension() -> ModuleType:
    """The extension module, or an ImportError that names the missing library and its
    package."""
    try:
        import veltrane
    except ModuleNotFoundError:
        raise  # not installed at all: Python's own message says so
    except ImportError as e:
        raise ImportError(explain(str(e), "the veltrane extension")) from e
    return veltrane
