"""Why a file could not be converted or written, found out after a failed code from the
system and from the file itself: the four functions say only which step failed. Also which
font package would draw a character that no installed font has.

Each finder returns a short clause for the command line ("there is no such file", "the disk
is full: ...") or None when it finds nothing wrong."""

from __future__ import annotations

import errno
import os
import stat
import struct
import subprocess
import unicodedata

MAX_PIXELS = 1 << 28  # the platform library's limit for one picture

# The formats veltrane reads, by their first bytes.
READ = [
    (b"\x89PNG\r\n\x1a\n", "PNG"),
    (b"\xff\xd8\xff", "JPEG"),
    (b"GIF87a", "GIF"),
    (b"GIF89a", "GIF"),
    (b"II*\0", "TIFF"),
    (b"MM\0*", "TIFF"),
    (b"BM", "BMP"),
    (b"\0\0\1\0", "ICO"),
    (b"\0\0\2\0", "CUR"),
]
# Formats it does not read, by their first bytes (or bytes 4 to 12 for the ISO media files).
NOT_READ = [
    (b"%PDF", "PDF"),
    (b"8BPS", "Photoshop (PSD)"),
    (b"\0\0\0\x0cjP  \r\n\x87\n", "JPEG 2000"),
    (b"\xff\x4f\xff\x51", "JPEG 2000"),
    (b"\xff\x0a", "JPEG XL"),
    (b"\0\0\0\x0cJXL \r\n\x87\n", "JPEG XL"),
    (b"qoif", "QOI"),
    (b"icns", "Apple icon (ICNS)"),
    (b"v/1\x01", "OpenEXR"),
    (b"gimp xcf", "GIMP (XCF)"),
    (b"DDS ", "DirectDraw surface (DDS)"),
    (b"II+\0", "BigTIFF"),
    (b"MM\0+", "BigTIFF"),
    (b"PK\x03\x04", "ZIP archive"),
    (b"\x1f\x8b", "gzip archive"),
]
ISO_BRANDS = {b"avif": "AVIF", b"avis": "AVIF", b"heic": "HEIF", b"heix": "HEIF",
              b"mif1": "HEIF", b"msf1": "HEIF", b"jxl ": "JPEG XL"}
READ_NAMES = "PNG, JPEG, GIF, TIFF, BMP, ICO/CUR and WebP"


def os_error(e: OSError) -> str:
    """The OS error in words, with its symbolic name: "Permission denied (EACCES)"."""
    name = errno.errorcode.get(e.errno or 0)
    words = e.strerror or str(e)
    return f"{words} ({name})" if name else words


def format_of(head: bytes) -> tuple[str, bool] | None:
    """The format these first bytes start, and whether veltrane reads it; None when they are
    no image format's."""
    if head[:4] == b"RIFF" and head[8:12] == b"WEBP":
        return "WebP", True
    for magic, name in READ:
        if head.startswith(magic):
            return name, True
    for magic, name in NOT_READ:
        if head.startswith(magic):
            return name, False
    if head[4:8] == b"ftyp" and head[8:12] in ISO_BRANDS:
        return ISO_BRANDS[head[8:12]], False
    text = head.lstrip().lower()
    if text.startswith(b"<svg") or (text.startswith(b"<?xml") and b"<svg" in head.lower()):
        return "SVG", False
    return None


def claimed_pixels(head: bytes, kind: str) -> tuple[int, int] | None:
    """Width and height that a file's header claims, for the formats that state them in their
    first bytes."""
    try:
        if kind == "PNG" and head[12:16] == b"IHDR":
            return struct.unpack(">II", head[16:24])
        if kind == "GIF":
            return struct.unpack("<HH", head[6:10])
        if kind == "BMP" and struct.unpack("<I", head[14:18])[0] >= 40:
            w, h = struct.unpack("<ii", head[18:26])
            return abs(w), abs(h)
    except struct.error:
        pass
    return None


def source_problem(path: str, loads) -> str | None:
    """What keeps `path` from being read as a picture; `loads(bytes)` says whether veltrane
    loads bytes whole."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        if os.path.islink(path):
            return "it is a symbolic link to a file that does not exist"
        return "there is no such file"
    except OSError as e:
        return f"it cannot be looked at: {os_error(e)}"
    if stat.S_ISDIR(st.st_mode):
        return "it is a folder, not a file"
    if not stat.S_ISREG(st.st_mode):
        return "it is not an ordinary file (a device, a pipe or a socket)"
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if st.st_size == 0:
                return "it is empty"
            kind = format_of(head)
            if kind is None:
                return f"it is not a picture: it does not start as any image format does " \
                       f"(veltrane reads {READ_NAMES})"
            name, read = kind
            if not read:
                return f"it is in the {name} format, which veltrane does not read (it " \
                       f"reads {READ_NAMES})"
            size = claimed_pixels(head, name)
            if size and size[0] * size[1] > MAX_PIXELS:
                return f"it is a {name} picture of {size[0]}x{size[1]} pixels, more than " \
                       f"veltrane's limit of 2^28 ({MAX_PIXELS:,}) pixels"
            f.seek(0)
            data = f.read()
    except OSError as e:
        return f"it cannot be read: {os_error(e)}"
    if not loads(data):
        return f"it is a damaged {name} file: it starts as {name} does but does not load " \
               f"whole (cut short or broken inside)"
    return None


def target_problem(path: str, needed: int) -> str | None:
    """What keeps a file of about `needed` bytes from being written at `path`."""
    folder = os.path.dirname(path) or "."
    if os.path.isdir(path):
        return f"the target {path} is a folder"
    try:
        st = os.stat(folder)
    except FileNotFoundError:
        return f"the folder {folder} does not exist"
    except OSError as e:
        return f"the folder {folder} cannot be looked at: {os_error(e)}"
    if not stat.S_ISDIR(st.st_mode):
        return f"{folder} is not a folder"
    # Make a file there as the save does, and ask for its space.
    try:
        fd = os.open(folder, os.O_TMPFILE | os.O_WRONLY, 0o600)
    except OSError as e:
        if e.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
            return _write_refused(folder, e)
        probe = os.path.join(folder, f".veltrane-probe-{os.getpid()}")
        try:
            fd = os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        except OSError as e2:
            return _write_refused(folder, e2)
        os.unlink(probe)
    try:
        os.posix_fallocate(fd, 0, max(needed, 1))
    except OSError as e:
        if e.errno in (errno.ENOSPC, errno.EDQUOT, errno.EFBIG):
            return _write_refused(folder, e)
    finally:
        os.close(fd)
    if os.path.exists(path) and not os.access(path, os.W_OK) and not os.access(folder, os.W_OK):
        return f"the file {path} cannot be replaced: {os.strerror(errno.EACCES)} (EACCES)"
    return None


def _write_refused(folder: str, e: OSError) -> str:
    if e.errno in (errno.ENOSPC, errno.EDQUOT):
        free = ""
        try:
            vfs = os.statvfs(folder)
            free = f", {vfs.f_bavail * vfs.f_frsize:,} bytes free"
        except OSError:
            pass
        return f"the disk is full: no room in {folder}{free} ({os_error(e)})"
    return f"cannot write in the folder {folder}: {os_error(e)}"


# ---- Characters that no installed font has ---------------------------------------------

# Debian's font packages by the first word of a character's Unicode name.
FONT_PACKAGES = {
    **dict.fromkeys(["LATIN", "GREEK", "CYRILLIC"], "fonts-dejavu-core"),
    **dict.fromkeys(["CJK", "HIRAGANA", "KATAKANA", "HANGUL", "BOPOMOFO", "IDEOGRAPHIC",
                     "KANGXI", "HALFWIDTH", "FULLWIDTH"], "fonts-noto-cjk"),
}
EMOJI_PACKAGE = "fonts-noto-color-emoji"
OTHER_PACKAGE = "fonts-noto-core"  # Noto's fonts for most of the world's other scripts
_NAME_ENDS = {"CAPITAL", "SMALL", "LETTER", "DIGIT", "SIGN", "SYLLABLE", "CHARACTER",
              "IDEOGRAPH", "IDEOGRAPH-", "HIEROGLYPH", "NUMBER", "VOWEL", "CONSONANT", "MARK",
              "SYMBOL", "UNIFIED", "COMPATIBILITY", "NUMERAL", "FRACTION", "PUNCTUATION"}


def script_of(char: str) -> str | None:
    """A character's script, as the first words of its Unicode name ("Vithkuqi", "Cjk")."""
    try:
        words = unicodedata.name(char).split()
    except ValueError:
        return None
    kept = []
    for word in words:
        if word in _NAME_ENDS or word.split("-")[0] in _NAME_ENDS:
            break
        kept.append(word)
    return " ".join(kept or words[:1]).title()


def _installed(package: str) -> bool | None:
    try:
        done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                              capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return None  # not a Debian system: nothing to say about its packages
    return done.returncode == 0 and "ok installed" in done.stdout


def font_advice(grapheme: str, pictographic: bool) -> str:
    """What would draw this grapheme: the font package that covers its script."""
    char = grapheme[0]
    code = f"U+{ord(char):04X}"
    category = unicodedata.category(char)
    if category == "Co":
        return f"{grapheme!r} ({code}) is a private-use character: only a font made for it " \
               f"has it"
    if category == "Cn":
        return f"{grapheme!r} ({code}) is not an assigned Unicode character: no font has it"
    script = script_of(char) or code
    if pictographic:
        package, what = EMOJI_PACKAGE, "emoji"
    else:
        package = FONT_PACKAGES.get(script.split()[0].upper(), OTHER_PACKAGE)
        what = f"the {script} script"
    installed = _installed(package)
    if installed:
        return f"{grapheme!r} ({code}, {what}) is in no installed font, and {package} is " \
               f"installed: the script is newer than its fonts; install a font that covers " \
               f"{what}"
    return f"{grapheme!r} ({code}, {what}) is in no installed font; install {package} " \
           f"(Debian and Ubuntu) or another font that covers {what}"
