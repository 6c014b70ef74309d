"""Python helpers around veltrane's four functions: safe forms of them that check their
arguments and raise on failure, what the result codes mean, avatar initials and colours from a
person's name, icon bytes as a Python ``bytes``, and image sizes.

    import pathlib
    import veltrane_tools as vt

    try:
        vt.convert("photo.jpg", "photo.png")
        name = "Ada Lovelace"
        vt.avatar("ada.png", vt.initials_from_name(name), size=128,
                  rgb=vt.color_from_name(name))
    except vt.VeltraneError as e:
        print(e.name, "-", e.meaning)
    ok = vt.validate(pathlib.Path("upload.bin").read_bytes())

The submodules: ``veltrane_tools.icons`` makes icon handles off Windows,
``veltrane_tools.platform`` reaches the platform library, ``veltrane_tools.cli`` is the
``veltrane`` command.

Nothing here prints or keeps state; every function is safe to call from several threads.
"""

from __future__ import annotations

import collections
import operator
import os
import sys
import unicodedata

from veltrane_tools import _loading

# typing is for type checkers only: importing it costs the command line's start-up time.
if False:  # noqa: SIM108
    from typing import Any, Final

_ext = _loading.import_extension()
_ffi, _lib = _ext.ffi, _ext.lib

__all__ = [
    "CODES", "CodeInfo", "PALETTE", "VeltraneError", "avatar", "code_name", "color_from_name",
    "contrast_ratio", "convert", "describe", "fitting_font_size", "graphemes", "icon_bytes",
    "image_size", "initials_from_name", "parse_color", "to_hex", "validate",
]


#: A result code's enumerator name and one-sentence meaning.
CodeInfo = collections.namedtuple("CodeInfo", ["name", "meaning"])


#: Every ``GdiPlusError`` value with its name and a one-sentence meaning, by value.
CODES: Final[dict[int, CodeInfo]] = {
    _lib.BitmapLockBitsFailedError: CodeInfo(
        "BitmapLockBitsFailedError", "Locking the icon's bitmap to read its pixels failed."),
    _lib.BitmapUnlockBitsFailedError: CodeInfo(
        "BitmapUnlockBitsFailedError", "Unlocking the icon's bitmap after reading it failed."),
    _lib.GetEncoderFailedError: CodeInfo(
        "GetEncoderFailedError", "No image encoder was found for the wanted MIME type."),
    _lib.GetIconInfoFailedError: CodeInfo(
        "GetIconInfoFailedError",
        "The bitmaps behind the icon handle could not be had (it is not a live icon)."),
    _lib.GraphicsDrawingFailedError: CodeInfo(
        "GraphicsDrawingFailedError",
        "Drawing the avatar failed (a size below 1, a font size no family accepts, or no text)."),
    _lib.NoError: CodeInfo("NoError", "The operation succeeded."),
    _lib.ReadStreamFailedError: CodeInfo(
        "ReadStreamFailedError", "Reading the encoded bytes back out of memory failed."),
    _lib.SaveBitmapFailedError: CodeInfo(
        "SaveBitmapFailedError",
        "Encoding the icon failed, or the avatar file could not be written."),
    _lib.SaveImageFailedError: CodeInfo(
        "SaveImageFailedError",
        "The source image did not load, or the PNG file could not be written."),
}


def code_name(code: int) -> str:
    """The enumerator's name for a result code, e.g. ``"NoError"`` for 5."""
    info = CODES.get(code)
    return info.name if info else f"unknown code {code}"


def describe(code: int) -> str:
    """One sentence saying what a result code means."""
    info = CODES.get(code)
    return info.meaning if info else f"{code} is not one of veltrane's result codes."


class VeltraneError(Exception):
    """A veltrane function returned a code other than ``NoError``: ``code`` holds it, ``name``
    its enumerator's name and ``meaning`` the sentence that says what it means."""

    def __init__(self, code: int, function: str) -> None:
        self.code = code
        self.name = code_name(code)
        self.meaning = describe(code)
        self.function = function
        super().__init__(f"{function} failed with {self.name} ({code}): {self.meaning}")


# ---- The four functions, safely --------------------------------------------------------

# The functions take 32-bit lengths and C ints.
_MAX_LENGTH: Final = 2**32 - 1
_INT_MIN: Final = -(2**31)
_INT_MAX: Final = 2**31 - 1


def _path(value: Any, what: str) -> str:
    """A path as the text the functions take: str, bytes or os.PathLike; the file system's
    bytes that are not UTF-8 travel as os.fsdecode's surrogate escapes."""
    text = os.fsdecode(os.fspath(value))
    if "\0" in text:
        # The functions read up to the first NUL: another file than the one named.
        raise ValueError(f"{what} holds a NUL character: {value!r}")
    return text


def _text(value: Any, what: str) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    if "\0" in value:
        raise ValueError(f"{what} holds a NUL character: {value!r}")
    return value


def _c_int(value: Any, what: str) -> int:
    number = operator.index(value)
    if not _INT_MIN <= number <= _INT_MAX:
        raise ValueError(f"{what} must fit in a C int: {number}")
    return number


def _rgb(value: Any) -> list[int]:
    """Exactly three ints from 0 to 255: the function reads three, whatever it is given."""
    try:
        parts = list(value)
    except TypeError:
        raise TypeError(f"rgb must be three ints, not {type(value).__name__}") from None
    if len(parts) != 3:
        raise ValueError(f"rgb must be three ints (red, green, blue), got {len(parts)}")
    out = []
    for part in parts:
        if isinstance(part, bool):
            raise TypeError("rgb must be three ints, not bool")
        number = operator.index(part)
        if not 0 <= number <= 255:
            raise ValueError(f"each of rgb's three ints must be 0 to 255, got {number}")
        out.append(number)
    return out


def _bytes_view(data: Any) -> memoryview:
    """The bytes of any bytes-like object, one after another (TypeError for anything else)."""
    view = memoryview(data)
    return view.cast("B") if view.c_contiguous else memoryview(view.tobytes())


def validate(data: Any) -> bool:
    """True when the bytes hold a whole picture that loads with both sizes non-zero
    (ValidateImage). `data` is any bytes-like object (bytes, bytearray, memoryview, an array,
    mmap); the length is taken from it. ValueError for 4 GiB or more, which ValidateImage's
    32-bit length cannot say."""
    view = _bytes_view(data)
    if view.nbytes > _MAX_LENGTH:
        raise ValueError(f"ValidateImage takes at most {_MAX_LENGTH} bytes, got {view.nbytes}")
    # The buffer is held for the call: a bytearray cannot be resized under it meanwhile.
    with _ffi.from_buffer(view) as buf:
        return bool(_lib.ValidateImage(buf, view.nbytes) == 1)


def convert(source: str | bytes | os.PathLike[str] | os.PathLike[bytes],
            target: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
    """Reads an image file in any format veltrane decodes and writes it as PNG
    (SaveBitmapAsPng). Raises VeltraneError with the code when it fails; a failed conversion
    leaves the target as it was."""
    code = _lib.SaveBitmapAsPng(_path(source, "source"), _path(target, "target"))
    if code != _lib.NoError:
        raise VeltraneError(code, "SaveBitmapAsPng")


def avatar(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], initials: str,
           font: str | None = None, font_size: int | None = None, size: int = 128,
           rgb: Any = None) -> None:
    """Draws white `initials` on a disc of colour `rgb` (three ints 0 to 255; default: a colour
    from the initials) in a `size`-pixel square PNG (CreateAvatarFromInitials). `font` names an
    installed family (default: the system's sans-serif), `font_size` is the em size in pixels
    (default: one that fits). Raises VeltraneError with the code when it fails."""
    text = _text(initials, "initials")
    family = _ffi.NULL if font is None else _text(font, "font")
    side = _c_int(size, "size")
    em = fitting_font_size(text, max(side, 1)) if font_size is None else _c_int(font_size,
                                                                                 "font_size")
    colour = list(color_from_name(text)) if rgb is None else _rgb(rgb)
    code = _lib.CreateAvatarFromInitials(_path(path, "path"), text, family, em, side, colour)
    if code != _lib.NoError:
        raise VeltraneError(code, "CreateAvatarFromInitials")


# ---- Avatar initials -------------------------------------------------------------------

class _Patterns:
    """The regex patterns, compiled on first use: importing regex costs more than a command
    that never looks at text should pay."""

    def __init__(self) -> None:
        import regex

        self.grapheme = regex.compile(r"\X")
        # A grapheme that can start initials: a letter, a digit or a symbol such as an emoji;
        # leading punctuation ("(Bob)", "'Ali") and marks are skipped.
        self.initial_start = regex.compile(
            r"[\p{L}\p{N}\p{So}\p{Sk}\p{Extended_Pictographic}\p{RI}]")
        self.joins_forward = regex.compile(
            r"[\p{Joining_Type=Dual_Joining}\p{Joining_Type=Join_Causing}]")
        self.joins_back = regex.compile(r"[\p{Joining_Type=Dual_Joining}"
                                        r"\p{Joining_Type=Right_Joining}"
                                        r"\p{Joining_Type=Join_Causing}]")
        self.pictographic = regex.compile(r"[\p{Extended_Pictographic}\p{RI}]")


_patterns: _Patterns | None = None


def _re() -> _Patterns:
    global _patterns
    if _patterns is None:
        _patterns = _Patterns()  # two threads may both compile; either result serves
    return _patterns


_ZWNJ = "\u200c"


def graphemes(text: str) -> list[str]:
    """The text's user-perceived characters (extended grapheme clusters)."""
    return [str(g) for g in _re().grapheme.findall(text)]


def _first_initial(word: str) -> str:
    for g in graphemes(word):
        if _re().initial_start.match(g):
            upper = g.upper()
            # "ß".upper() is "SS": an initial stays one grapheme.
            return upper if len(graphemes(upper)) == 1 else g
    return ""


def initials_from_name(name: str) -> str:
    """The initials of a name: the first grapheme of the first word and of the last word,
    upper-cased where the script has case, in NFC form.

    - Words are split at white space; middle words are skipped ("John Ronald Reuel Tolkien"
      gives "JT"). Leading punctuation of a word is skipped; a word of punctuation only is
      not a word.
    - One word gives one grapheme: "Madonna" gives "M", and so do names written without
      spaces, as CJK names usually are: "山田太郎" gives "山" (there is no reliable way to split
      family and given name), while "山田 太郎" gives "山太".
    - Graphemes, not code units: "Émile" with a combining accent gives "É", an emoji with a
      skin-tone modifier or a ZWJ sequence stays whole, "क्षमा" gives "क्ष".
    - Right-to-left names keep logical order (the first word's initial first); the text
      drawing lays them out right to left. Between two letters of a joining script (Arabic,
      Syriac, ...) a zero-width non-joiner keeps them as separate letters rather than one
      joined word.
    - A name with no letters, digits or symbols gives "".
    """
    words = [w for w in (_first_initial(w) for w in name.split()) if w]
    if not words:
        return ""
    if len(words) == 1:
        return unicodedata.normalize("NFC", words[0])
    first, last = words[0], words[-1]
    if _re().joins_forward.match(first[-1]) and _re().joins_back.match(last[0]):
        first += _ZWNJ
    return unicodedata.normalize("NFC", first + last)


# ---- Avatar colours --------------------------------------------------------------------

#: Disc colours on which white text has a WCAG contrast of at least 4.5:1 (all are 5:1 or
#: better, leaving room for anti-aliased edges).
PALETTE: Final[tuple[tuple[int, int, int], ...]] = (
    (0xC6, 0x28, 0x28),  # red
    (0xAD, 0x14, 0x57),  # pink
    (0x88, 0x0E, 0x4F),  # plum
    (0x6A, 0x1B, 0x9A),  # purple
    (0x45, 0x27, 0xA0),  # deep purple
    (0x28, 0x35, 0x93),  # indigo
    (0x15, 0x65, 0xC0),  # blue
    (0x01, 0x57, 0x9B),  # sea blue
    (0x00, 0x60, 0x64),  # cyan
    (0x00, 0x69, 0x5C),  # teal
    (0x2E, 0x7D, 0x32),  # green
    (0x33, 0x69, 0x1E),  # leaf green
    (0x7A, 0x5C, 0x00),  # ochre
    (0xBF, 0x36, 0x0C),  # deep orange
    (0x79, 0x55, 0x48),  # brown
    (0x45, 0x5A, 0x64),  # blue grey
)


def _relative_luminance(rgb: tuple[int, int, int]) -> float:
    def channel(c: int) -> float:
        s = c / 255
        return s / 12.92 if s <= 0.04045 else ((s + 0.055) / 1.055) ** 2.4

    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast_ratio(a: tuple[int, int, int], b: tuple[int, int, int] = (255, 255, 255)) -> float:
    """The WCAG contrast ratio of two sRGB colours, from 1 to 21 (default: against white)."""
    la, lb = sorted((_relative_luminance(a), _relative_luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def color_from_name(name: str) -> tuple[int, int, int]:
    """A palette colour for a name, the same on every run and machine: the name is taken in
    NFC form, case-folded, with its white space collapsed, and hashed with SHA-256."""
    import hashlib  # loads OpenSSL: only when a colour is asked for

    key = " ".join(unicodedata.normalize("NFC", name).casefold().split())
    digest = hashlib.sha256(key.encode("utf-8", "surrogatepass")).digest()
    return PALETTE[int.from_bytes(digest[:8], "big") % len(PALETTE)]


def parse_color(text: str) -> tuple[int, int, int]:
    """``"#336699"``, ``"336699"`` or ``"#369"`` as (red, green, blue); ValueError otherwise."""
    digits = text.strip().removeprefix("#")
    if len(digits) == 3:
        digits = "".join(d * 2 for d in digits)
    if len(digits) != 6 or any(d not in "0123456789abcdefABCDEF" for d in digits):
        raise ValueError(f"not a colour: {text!r} (expected #RRGGBB or #RGB)")
    return (int(digits[0:2], 16), int(digits[2:4], 16), int(digits[4:6], 16))


def to_hex(rgb: tuple[int, int, int]) -> str:
    return "#{:02X}{:02X}{:02X}".format(*rgb)


def _advance(grapheme: str) -> float:
    """A generous estimate of a grapheme's width in ems."""
    if _re().pictographic.match(grapheme):
        return 1.3
    if unicodedata.east_asian_width(grapheme[0]) in ("W", "F"):
        return 1.0
    return 0.9  # wide Latin capitals ("W", "M") are about this wide


def fitting_font_size(initials: str, avatar_size: int) -> int:
    """An em size in pixels at which the initials fit inside the disc of an avatar of
    `avatar_size` pixels, with a margin: about 40% of the size for two Latin letters, less
    for wide CJK characters, emoji or longer text, at most half the size."""
    width = sum(_advance(g) for g in graphemes(initials) if g != _ZWNJ) or 1.0
    # The text's box (width by about one em) inside 85% of the disc's diameter.
    fit = 0.85 * avatar_size / (width * width + 1.0) ** 0.5
    return max(1, int(min(fit, 0.5 * avatar_size)))


# ---- Icons -----------------------------------------------------------------------------

# GetIconAsBytes's 32-bit count: "unsigned long" on Windows, uint32_t elsewhere.
_LENGTH_CELL = "unsigned long *" if sys.platform == "win32" else "uint32_t *"


def _free_icon_bytes(pointer: Any) -> None:
    if sys.platform == "win32":
        # The buffer comes from the extension's C++ runtime, which offers no way to free it
        # from here: it stays allocated.
        return
    from veltrane_tools import platform

    platform.lib.vt_icon_bytes_free(pointer)


def icon_bytes(hicon: Any, mime: str = "image/png") -> bytes:
    """The icon encoded by the encoder of exactly that MIME type, as ``bytes``.

    `hicon` is an icon handle as an int (as veltrane_tools.icons makes them) or a ``void *``
    cdata. Raises VeltraneError, with the code, when GetIconAsBytes does not return NoError.

    The encoded bytes are copied out of the buffer that GetIconAsBytes hands over, and the
    buffer is released with the platform library's vt_icon_bytes_free (off Windows; on Windows
    it stays allocated)."""
    text = _text(mime, "mime")
    handle = hicon if isinstance(hicon, _ffi.CData) else _ffi.cast("void *", hicon)
    cell = _ffi.new("void **")
    length = _ffi.new(_LENGTH_CELL)
    code = _lib.GetIconAsBytes(text, handle, cell, length)
    try:
        if code != _lib.NoError:
            raise VeltraneError(code, "GetIconAsBytes")
        return _ffi.buffer(cell[0], length[0])[:]
    finally:
        # Handed over on success, and also on ReadStreamFailedError; otherwise never written.
        if cell[0] != _ffi.NULL:
            _free_icon_bytes(cell[0])


# ---- Image sizes -----------------------------------------------------------------------

_MAX_STREAM_WRITE = 1 << 30


def _platform_size(data: memoryview) -> tuple[int, int] | None:
    """Width and height of encoded bytes, asked of the platform library with the calls that
    ValidateImage makes: a memory stream, a load from it, the two sizes."""
    from veltrane_tools import platform as vp  # off Windows only; imported on first use

    f, p = vp.ffi, vp.lib
    try:
        with vp.session():
            cell = f.new("IStream **")
            if p.CreateStreamOnHGlobal(f.NULL, 1, cell) < 0 or cell[0] == f.NULL:
                return None
            stream = cell[0]
            try:
                view = f.from_buffer(data)
                done = 0
                while done < len(data):
                    n = min(len(data) - done, _MAX_STREAM_WRITE)
                    written = f.new("uint32_t *")
                    if stream.lpVtbl.Write(stream, view + done, n, written) < 0 \
                            or written[0] != n:
                        return None
                    done += n
                image = f.new("void **")
                if p.GdipLoadImageFromStream(stream, image) != 0:
                    return None
                try:
                    width, height = f.new("uint32_t *"), f.new("uint32_t *")
                    if p.GdipGetImageWidth(image[0], width) != 0 \
                            or p.GdipGetImageHeight(image[0], height) != 0:
                        return None
                    return (int(width[0]), int(height[0]))
                finally:
                    p.GdipDisposeImage(image[0])
            finally:
                stream.lpVtbl.Release(stream)
    except vp.PlatformError:
        return None


def image_size(data: bytes) -> tuple[int, int] | None:
    """(width, height) of the picture that these encoded bytes hold, as the platform library
    loads it, or None when they hold no picture it loads. Off Windows only (the platform
    library is veltrane's own there): NotImplementedError on Windows."""
    if sys.platform == "win32":
        raise NotImplementedError("image sizes come from veltrane's platform library, "
                                  "which Windows builds do not have")
    return _platform_size(_bytes_view(data))
