"""Conveniences around veltrane's four functions: what the result codes mean, avatar initials
and colours from a person's name, icon bytes as a Python ``bytes``, and image sizes.

    import veltrane_tools as vt
    from veltrane import lib

    code = lib.SaveBitmapAsPng("photo.jpg", "photo.png")
    if code != lib.NoError:
        print(vt.code_name(code), "-", vt.describe(code))

    name = "Ada Lovelace"
    initials = vt.initials_from_name(name)            # "AL"
    lib.CreateAvatarFromInitials("ada.png", initials, "DejaVu Sans",
                                 vt.fitting_font_size(initials, 128), 128,
                                 list(vt.color_from_name(name)))

Nothing here prints or keeps state; every function is safe to call from several threads.
"""

from __future__ import annotations

import hashlib
import sys
import unicodedata
from typing import Any, Final, NamedTuple

import regex

from veltrane import ffi, lib

__all__ = [
    "CODES", "CodeInfo", "PALETTE", "VeltraneError", "code_name", "color_from_name",
    "contrast_ratio", "describe", "fitting_font_size", "graphemes", "icon_bytes", "image_size",
    "initials_from_name", "parse_color", "to_hex",
]


class CodeInfo(NamedTuple):
    name: str
    meaning: str


#: Every ``GdiPlusError`` value with its name and a one-sentence meaning, by value.
CODES: Final[dict[int, CodeInfo]] = {
    lib.BitmapLockBitsFailedError: CodeInfo(
        "BitmapLockBitsFailedError", "Locking the icon's bitmap to read its pixels failed."),
    lib.BitmapUnlockBitsFailedError: CodeInfo(
        "BitmapUnlockBitsFailedError", "Unlocking the icon's bitmap after reading it failed."),
    lib.GetEncoderFailedError: CodeInfo(
        "GetEncoderFailedError", "No image encoder was found for the wanted MIME type."),
    lib.GetIconInfoFailedError: CodeInfo(
        "GetIconInfoFailedError",
        "The bitmaps behind the icon handle could not be had (it is not a live icon)."),
    lib.GraphicsDrawingFailedError: CodeInfo(
        "GraphicsDrawingFailedError",
        "Drawing the avatar failed (a size below 1, a font size no family accepts, or no text)."),
    lib.NoError: CodeInfo("NoError", "The operation succeeded."),
    lib.ReadStreamFailedError: CodeInfo(
        "ReadStreamFailedError", "Reading the encoded bytes back out of memory failed."),
    lib.SaveBitmapFailedError: CodeInfo(
        "SaveBitmapFailedError",
        "Encoding the icon failed, or the avatar file could not be written."),
    lib.SaveImageFailedError: CodeInfo(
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
    """A veltrane function returned a code other than ``NoError``; ``code`` holds it."""

    def __init__(self, code: int, function: str) -> None:
        self.code = code
        self.name = code_name(code)
        self.function = function
        super().__init__(f"{function} failed with {self.name} ({code}): {describe(code)}")


# ---- Avatar initials -------------------------------------------------------------------

_GRAPHEME = regex.compile(r"\X")
# A grapheme that can start initials: a letter, a digit or a symbol such as an emoji; leading
# punctuation ("(Bob)", "'Ali") and marks are skipped.
_INITIAL_START = regex.compile(r"[\p{L}\p{N}\p{So}\p{Sk}\p{Extended_Pictographic}\p{RI}]")
_JOINS_FORWARD = regex.compile(r"[\p{Joining_Type=Dual_Joining}\p{Joining_Type=Join_Causing}]")
_JOINS_BACK = regex.compile(
    r"[\p{Joining_Type=Dual_Joining}\p{Joining_Type=Right_Joining}\p{Joining_Type=Join_Causing}]")
_ZWNJ = "\u200c"


def graphemes(text: str) -> list[str]:
    """The text's user-perceived characters (extended grapheme clusters)."""
    return [str(g) for g in _GRAPHEME.findall(text)]


def _first_initial(word: str) -> str:
    for g in graphemes(word):
        if _INITIAL_START.match(g):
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
    if _JOINS_FORWARD.match(first[-1]) and _JOINS_BACK.match(last[0]):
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
    if regex.match(r"[\p{Extended_Pictographic}\p{RI}]", grapheme):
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


def icon_bytes(hicon: Any, mime: str = "image/png") -> bytes:
    """The icon encoded by the encoder of exactly that MIME type, as ``bytes``.

    `hicon` is an icon handle as an int (as veltrane_icons makes them) or a ``void *`` cdata.
    Raises VeltraneError, with the code, when GetIconAsBytes does not return NoError.

    The encoded bytes are copied out of the buffer GetIconAsBytes hands over; veltrane offers
    no way to free that buffer, so each successful call (and each ReadStreamFailedError) keeps
    one buffer of the encoded size allocated until the process ends.
    """
    handle = hicon if isinstance(hicon, ffi.CData) else ffi.cast("void *", hicon)
    cell = ffi.new("void **")
    length = ffi.new(_LENGTH_CELL)
    code = lib.GetIconAsBytes(mime, handle, cell, length)
    if code != lib.NoError:
        raise VeltraneError(code, "GetIconAsBytes")
    return ffi.buffer(cell[0], length[0])[:]


# ---- Image sizes -----------------------------------------------------------------------

_MAX_STREAM_WRITE = 1 << 30


def _platform_size(data: bytes) -> tuple[int, int] | None:
    """Width and height of encoded bytes, asked of the platform library with the calls that
    ValidateImage makes: a memory stream, a load from it, the two sizes."""
    import veltrane_platform as vp  # off Windows only; imported on first use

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
    return _platform_size(bytes(data) if not isinstance(data, bytes) else data)
