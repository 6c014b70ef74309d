"""Files as people have them: JPEGs whose metadata is damaged, icons and cursors of every size,
depth and mask layout (the AND mask's rows packed, as Pillow writes them), TIFFs that only
libtiff's RGBA reader puts together (old-style JPEG in each of its layouts, uncompressed tiles
of YCbCr) and planes with extra samples. Each loads and converts with the exact pixels,
compared with Pillow's decode where Pillow reads the file and with the pixels the file was
built from where it does not; what is really broken still fails."""

import struct
import subprocess
import sys

import numpy as np
import pytest

import veltrane_tools as vt
from veltrane import lib
from veltrane_tools import icons as vi

from conftest import code_name
from imagetools import (
    dib_entry,
    encoded,
    gradient,
    ico_file,
    jpeg_segments,
    mask_pattern,
    noise,
    ojpeg_tiff,
    pack_samples,
    rgba,
    tiff_file,
)

RNG = np.random.default_rng(23)


def converted(tmp_path, data: bytes) -> np.ndarray | None:
    """Our picture of the bytes as RGBA, after SaveBitmapAsPng; None when the load fails, which
    ValidateImage must then report too."""
    src, dst = tmp_path / "src", tmp_path / "out.png"
    src.write_bytes(data)
    code = code_name(lib.SaveBitmapAsPng(str(src), str(dst)))
    valid = lib.ValidateImage(data, len(data))
    if code != "NoError":
        assert code == "SaveImageFailedError" and valid == 0 and not dst.exists()
        return None
    assert valid == 1
    return rgba(dst)


# --- JPEG: metadata is not the picture -----------------------------------------------------

PICTURE = encoded(gradient(40, 24), "JPEG", quality=90)
THUMBNAIL = encoded(gradient(16, 8), "JPEG", quality=50)


def segment(marker: int, payload: bytes, length: int | None = None) -> bytes:
    """One marker segment; `length` overrides the stated length (payload plus two)."""
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2 if length is None
                                               else length) + payload


def without_app0(jpeg: bytes) -> bytes:
    app0 = segment(0xE0, jpeg_segments(jpeg)[0][1])
    assert jpeg[2:2 + len(app0)] == app0
    return jpeg[:2] + jpeg[2 + len(app0):]


def after_soi(*segments: bytes, base: bytes = PICTURE) -> bytes:
    return base[:2] + b"".join(segments) + base[2:]


def exif(tiff: bytes) -> bytes:
    return b"Exif\0\0" + tiff


def exif_ifd(entries: list[tuple[int, int, int, int]], next_ifd: int = 0) -> bytes:
    """Big-endian IFD entries (tag, type, count, value) after a TIFF header at offset 8."""
    body = struct.pack(">H", len(entries))
    for tag, kind, count, value in entries:
        body += struct.pack(">HHII", tag, kind, count, value)
    return b"MM\0*\0\0\0\x08" + body + struct.pack(">I", next_ifd)


def exif_with_cut_thumbnail() -> bytes:
    # IFD0 names IFD1 at 26, whose thumbnail (JPEGInterchangeFormat) is cut after 40 bytes
    # while its length says the whole.
    ifd1 = struct.pack(">H", 2) + struct.pack(">HHII", 0x201, 4, 1, 56) + \
        struct.pack(">HHII", 0x202, 4, 1, len(THUMBNAIL)) + b"\0\0\0\0"
    return exif(exif_ifd([(0x0112, 3, 1, 6 << 16)], next_ifd=26) + ifd1 + THUMBNAIL[:40])


def app1_ending_early(by: int) -> bytes:
    """An EXIF segment whose length stops `by` bytes before its data does: libjpeg reads the
    rest as stray bytes before the next marker."""
    payload = exif(exif_ifd([(0x010F, 2, 4, 0x43616D00)])) + bytes(range(1, by + 1))
    return segment(0xE1, payload, length=len(payload) + 2 - by)


def app1_running_into_the_next_segments() -> bytes:
    """An APP1 whose length runs on over a comment and three bytes into the segment after it:
    libjpeg reads the rest of that one as stray bytes before the next marker."""
    comment, after = segment(0xFE, b"hello"), segment(0xE1, exif(b"MM\0*"))
    payload = exif(b"MM\0*")
    return after_soi(segment(0xE1, payload, length=len(payload) + 2 + len(comment) + 3),
                     comment, after)


def app1_over_the_tables() -> bytes:
    """An APP1 whose length runs on over the quantization tables after it."""
    tables = b"".join(segment(m, body) for m, body in jpeg_segments(PICTURE) if m == 0xDB)
    at = PICTURE.index(tables)
    payload = exif(b"MM\0*\0\0\0\x08\0\0")
    return (PICTURE[:at] + segment(0xE1, payload, length=len(payload) + 2 + len(tables)) +
            PICTURE[at:])


def app1_hiding_less_than_its_thumbnail() -> bytes:
    # The length ends inside the EXIF block, before the thumbnail's own SOI marker.
    payload = exif(b"MM\0*\0\0\0\x08\0\0\0\0\0\0") + THUMBNAIL
    return after_soi(segment(0xE1, payload, length=20))


# name -> bytes that load, with the same pixels as the picture without the metadata.
JPEG_METADATA = {
    "exif-garbage": lambda: after_soi(segment(0xE1, exif(noise(300, 1)))),
    "exif-offsets-past-the-segment": lambda: after_soi(segment(0xE1, exif(
        exif_ifd([(0x0112, 3, 1, 1 << 16), (0x8769, 4, 1, 0x7FFFFFF0), (0x010F, 2, 900, 5000)],
                 next_ifd=0xFFFFFF00)))),
    "exif-ifd-loop": lambda: after_soi(segment(0xE1, exif(exif_ifd([], next_ifd=8)))),
    "exif-cut-thumbnail": lambda: after_soi(segment(0xE1, exif_with_cut_thumbnail())),
    "exif-thumbnail-with-markers": lambda: after_soi(segment(0xE1, exif(b"II*\0" + THUMBNAIL))),
    "exif-only-signature": lambda: after_soi(segment(0xE1, b"Exif")),
    "exif-empty-segment": lambda: after_soi(segment(0xE1, b"")),
    "exif-length-below-two": lambda: after_soi(segment(0xE1, b"", length=1)),
    "xmp-cut-xml": lambda: after_soi(segment(0xE1, b"http://ns.adobe.com/xap/1.0/\0<x:xmpmeta "
                                             b"xmlns:x='adobe:ns:meta/'><rdf:RDF")),
    "icc-chunk-zero-of-zero": lambda: after_soi(segment(0xE2, b"ICC_PROFILE\0\0\0" +
                                                        noise(200, 2))),
    "icc-chunks-out-of-order": lambda: after_soi(
        segment(0xE2, b"ICC_PROFILE\0\x03\x02" + noise(100, 3)),
        segment(0xE2, b"ICC_PROFILE\0\x03\x02" + noise(100, 4))),
    "icc-profile-header-lies": lambda: after_soi(segment(
        0xE2, b"ICC_PROFILE\0\x01\x01" + struct.pack(">I", 1 << 30) + b"lcms" + noise(120, 5))),
    "photoshop-resource-past-the-end": lambda: after_soi(segment(
        0xED, b"Photoshop 3.0\x008BIM\x04\x04\0\0\xff\xff\xff\xff\x1c\x02")),
    "jfif-thumbnail-missing": lambda: after_soi(
        segment(0xE0, b"JFIF\0\x01\x02\x01\0\x48\0\x48\x10\x10")),
    "jfif-unknown-version": lambda: after_soi(
        segment(0xE0, b"JFIF\0\x02\x01\0\0\x01\0\x01\0\0"), base=without_app0(PICTURE)),
    "jfxx-thumbnail-cut": lambda: after_soi(segment(0xE0, b"JFXX\0\x10" + THUMBNAIL[:30])),
    "app1-ends-early-stray-bytes": lambda: after_soi(app1_ending_early(12)),
    "app1-runs-into-the-next-segments": app1_running_into_the_next_segments,
}

# name -> bytes that libjpeg itself refuses: the APPn length hides what the picture needs or
# uncovers a second picture's markers.
JPEG_BROKEN_STRUCTURE = {
    "app1-length-swallows-the-tables": app1_over_the_tables,
    "app1-length-uncovers-a-thumbnail": app1_hiding_less_than_its_thumbnail,
    "file-cut-inside-app1": lambda: after_soi(segment(0xE1, exif(noise(400, 6))))[:300],
}


def djpeg_reads(data: bytes) -> bool:
    """libjpeg's own verdict: djpeg exits 0, or 2 after warnings, when it decoded the file."""
    result = subprocess.run(["djpeg", "-outfile", "/dev/null"], input=data, capture_output=True)
    return result.returncode in (0, 2)


# Pillow warns about the EXIF blocks it is given to decode.
@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("name", sorted(JPEG_METADATA))
def test_jpeg_metadata_damage_leaves_the_picture(tmp_path, name):
    data = JPEG_METADATA[name]()
    assert djpeg_reads(data)
    ours = converted(tmp_path, data)
    assert ours is not None, "refused"
    np.testing.assert_array_equal(ours, rgba(data))
    np.testing.assert_array_equal(ours, rgba(PICTURE))


@pytest.mark.parametrize("name", sorted(JPEG_BROKEN_STRUCTURE))
def test_jpeg_structure_libjpeg_refuses_is_refused(tmp_path, name):
    data = JPEG_BROKEN_STRUCTURE[name]()
    assert not djpeg_reads(data)
    assert converted(tmp_path, data) is None


# --- ICO and CUR: every size, depth and mask layout ----------------------------------------

ICON_SIZES = [(1, 1), (1, 4), (4, 1), (33, 7)]
ICON_DEPTHS = [1, 4, 8, 16, 24, 32]


def dib_icon(width: int, height: int, bpp: int, packed_mask: bool):
    """A DIB entry at any depth with a mask in every row, and the RGBA it shows. Colours are
    chosen so that every reader widens them alike: 16-bit channels are 0 or 31, and a
    32-bit entry has no alpha of its own, so that its mask decides."""
    mask = mask_pattern(width, height)
    alpha = np.where(mask, 0, 255).astype(np.uint8)
    palette = None
    if bpp <= 8:
        palette = [tuple(int(v) for v in c) for c in RNG.integers(0, 256, (1 << bpp, 3))]
        indices = RNG.integers(0, 1 << bpp, (height, width))
        rows = [pack_samples(r, bpp) for r in indices]
        colour = np.array(palette, np.uint8)[indices]
    elif bpp == 16:
        on = RNG.integers(0, 2, (height, width, 3)).astype(np.uint16)
        words = (on[..., 0] * 31 << 10) | (on[..., 1] * 31 << 5) | (on[..., 2] * 31)
        rows = [r.astype("<u2").tobytes() for r in words]
        colour = (on * 255).astype(np.uint8)
    else:
        colour = RNG.integers(0, 256, (height, width, 3)).astype(np.uint8)
        bgr = colour[..., ::-1]
        if bpp == 32:
            bgr = np.dstack([bgr, np.zeros((height, width), np.uint8)])
        rows = [r.tobytes() for r in bgr]
    entry = dib_entry(width, height, bpp, rows, mask, palette, packed_mask=packed_mask)
    return entry, np.dstack([colour, alpha])


def as_cursor(ico: bytes) -> bytes:
    return ico[:2] + b"\x02\x00" + ico[4:]


def pillow_icon(mode: str, size: tuple) -> tuple[bytes, np.ndarray]:
    """Pillow's own .ico writer with DIB entries: packed mask rows, all opaque."""
    image = gradient(*size).convert(mode)
    return (encoded(image, "ICO", sizes=[size], bitmap_format="bmp"),
            np.asarray(image.convert("RGBA")))


def png_entry_icon(mode: str, size: tuple) -> tuple[bytes, np.ndarray]:
    png = encoded(gradient(*size, alpha=mode == "RGBA").convert(mode), "PNG")
    return ico_file([png], sizes=[size]), rgba(png)


def directory_says_256(entry_size: int):
    pixels = RNG.integers(0, 256, (entry_size, entry_size, 4)).astype(np.uint8)
    rows = [r[:, [2, 1, 0, 3]].tobytes() for r in pixels]
    entry = dib_entry(entry_size, entry_size, 32, rows, pixels[..., 3] == 0)
    return ico_file([entry], sizes=[(0, 0)]), pixels


def directory_disagrees():
    # The directory calls the 4 x 1 entry 1 x 4; the entry's own header says what it is.
    entry, expected = dib_icon(4, 1, 8, packed_mask=False)
    return ico_file([entry], sizes=[(1, 4)]), expected


# name -> (.ico bytes, RGBA); each is tried as an icon and as a cursor.
ICONS = {
    **{f"pillow-{mode}-{w}x{h}": (lambda m=mode, s=(w, h): pillow_icon(m, s))
       for mode in ("1", "L", "P", "RGB") for w, h in ((1, 4), (33, 7))},
    **{f"png-entry-{mode}-{w}x{h}": (lambda m=mode, s=(w, h): png_entry_icon(m, s))
       for mode in ("1", "L", "RGBA") for w, h in ((1, 1), (1, 4))},
    "directory-zero-means-256": lambda: directory_says_256(256),
    "directory-disagrees-with-header": directory_disagrees,
}


@pytest.mark.parametrize("cursor", [False, True], ids=["ico", "cur"])
@pytest.mark.parametrize("packed_mask", [False, True], ids=["padded-mask", "packed-mask"])
@pytest.mark.parametrize("bpp", ICON_DEPTHS)
@pytest.mark.parametrize("size", ICON_SIZES, ids=[f"{w}x{h}" for w, h in ICON_SIZES])
def test_icon_entries_of_every_size_depth_and_mask(tmp_path, size, bpp, packed_mask, cursor):
    entry, expected = dib_icon(*size, bpp, packed_mask)
    data = ico_file([entry], cursor=cursor, sizes=[size])
    ours = converted(tmp_path, data)
    assert ours is not None, "refused"
    np.testing.assert_array_equal(ours, expected)


@pytest.mark.parametrize("cursor", [False, True], ids=["ico", "cur"])
@pytest.mark.parametrize("name", sorted(ICONS))
def test_icons_as_writers_make_them(tmp_path, name, cursor):
    data, expected = ICONS[name]()
    ours = converted(tmp_path, as_cursor(data) if cursor else data)
    assert ours is not None, "refused"
    np.testing.assert_array_equal(ours, expected)


@pytest.mark.parametrize("bpp", ICON_DEPTHS)
def test_icon_handles_from_entries_with_packed_masks(tmp_path, bpp):
    """The handles that icon building makes show the same pixels as the loader."""
    entry, expected = dib_icon(33, 7, bpp, packed_mask=True)
    path = tmp_path / "packed.cur"
    path.write_bytes(ico_file([entry], cursor=True, hotspots=[(2, 3)]))
    icon = vi.icon_from_file(str(path), 0)
    with vi.owned(icon):
        png = vt.icon_bytes(icon, "image/png")
    np.testing.assert_array_equal(rgba(png), expected)


def short_mask(bpp: int) -> bytes:
    entry, _ = dib_icon(33, 7, bpp, packed_mask=True)
    return ico_file([entry[:-1]])


def colour_bits_cut() -> bytes:
    # Header, colour table and the first of seven rows of 36 bytes.
    entry, _ = dib_icon(33, 7, 8, packed_mask=False)
    return ico_file([entry[:40 + 4 * 256 + 36]])


# name -> bytes whose entry lacks part of its data: still refused.
ICONS_BROKEN = {
    "mask-one-byte-short-1bpp": lambda: short_mask(1),
    "mask-one-byte-short-8bpp": lambda: short_mask(8),
    "mask-one-byte-short-24bpp": lambda: short_mask(24),
    "colour-bits-cut": colour_bits_cut,
}


@pytest.mark.parametrize("name", sorted(ICONS_BROKEN))
def test_icon_entries_missing_data_are_refused(tmp_path, name):
    assert converted(tmp_path, ICONS_BROKEN[name]()) is None


# --- TIFF: whatever libtiff's RGBA reader puts together ------------------------------------

JPEG_420 = encoded(gradient(37, 21), "JPEG", quality=90, subsampling="4:2:0")
JPEG_422 = encoded(gradient(37, 21), "JPEG", quality=90, subsampling="4:2:2")
JPEG_444 = encoded(gradient(37, 21), "JPEG", quality=90, subsampling="4:4:4")
JPEG_GRAY = encoded(gradient(37, 21, "L"), "JPEG", quality=90)
SAMPLES = RNG.integers(0, 256, (21, 37, 4)).astype(np.uint8)
# Alpha 0 or 255 only, so that premultiplied samples come back exactly.
OPACITY = RNG.integers(0, 2, (21, 37)).astype(np.uint8) * 255
YCBCR, RGB, MINISBLACK = 6, 2, 1
UNSPECIFIED, ASSOCIATED = 0, 1


def ycbcr_gray_tiles():
    # Cb = Cr = 128: every YCbCr conversion gives Y itself, in tiles three across, two down.
    y = SAMPLES[..., 0]
    samples = np.dstack([y, np.full_like(y, 128), np.full_like(y, 128)])
    return (tiff_file(samples, YCBCR, tile=(16, 16), tags={530: [1, 1]}),
            np.dstack([y, y, y, np.full_like(y, 255)]))


def planes_unspecified_extra():
    return (tiff_file(SAMPLES, RGB, extra=(UNSPECIFIED,), planar=2, rows_per_strip=8),
            np.dstack([SAMPLES[..., :3], np.full(SAMPLES.shape[:2], 255, np.uint8)]))


def gray_planes_unspecified_extra():
    g = SAMPLES[..., 0]
    return (tiff_file(SAMPLES[..., :2], MINISBLACK, extra=(UNSPECIFIED,), planar=2),
            np.dstack([g, g, g, np.full_like(g, 255)]))


def planes_associated_alpha():
    alpha = OPACITY
    colour = np.where(alpha[..., None] > 0, SAMPLES[..., :3], 0).astype(np.uint8)
    return (tiff_file(np.dstack([colour, alpha]), RGB, extra=(ASSOCIATED,), planar=2,
                      tile=(16, 16)),
            np.dstack([colour, alpha]))


def jpeg_pixels(jpeg: bytes):
    return lambda layout: (ojpeg_tiff(jpeg, layout), rgba(jpeg))


def pillow_of_tiff(jpeg: bytes):
    def make(layout):
        data = ojpeg_tiff(jpeg, layout)
        return data, rgba(data)
    return make


OJPEG_LAYOUTS = ["interchange", "strip", "interchange-only", "tables"]

# name -> (bytes, RGBA). Old-style JPEG: with chroma at full resolution, or gray, the
# picture is the JPEG's own; subsampled chroma is upsampled by libtiff as Pillow reads it.
TIFFS = {
    **{f"ojpeg-444-{layout}": (lambda lay=layout: jpeg_pixels(JPEG_444)(lay))
       for layout in OJPEG_LAYOUTS},
    **{f"ojpeg-gray-{layout}": (lambda lay=layout: jpeg_pixels(JPEG_GRAY)(lay))
       for layout in OJPEG_LAYOUTS},
    **{f"ojpeg-420-{layout}": (lambda lay=layout: pillow_of_tiff(JPEG_420)(lay))
       for layout in OJPEG_LAYOUTS},
    "ojpeg-422-tables": lambda: pillow_of_tiff(JPEG_422)("tables"),
    "ycbcr-uncompressed-tiles": ycbcr_gray_tiles,
    "planes-unspecified-extra-sample": planes_unspecified_extra,
    "gray-planes-unspecified-extra-sample": gray_planes_unspecified_extra,
    "planes-associated-alpha-tiles": planes_associated_alpha,
}


@pytest.mark.parametrize("name", sorted(TIFFS))
def test_tiff_layouts_libtiff_reads(tmp_path, name):
    data, expected = TIFFS[name]()
    ours = converted(tmp_path, data)
    assert ours is not None, "refused"
    np.testing.assert_array_equal(ours, expected)


def scan_cut(jpeg: bytes) -> bytes:
    sos = jpeg.index(b"\xff\xda")
    return jpeg[:sos + 60]


def scan_with_marker(jpeg: bytes) -> bytes:
    # A restart marker where the picture has none: libjpeg stops the scan there.
    at = jpeg.index(b"\xff\xda") + 40
    return jpeg[:at] + b"\xff\xd3" + jpeg[at + 2:]


def without_tables(jpeg: bytes) -> bytes:
    return jpeg[:2] + b"".join(segment(m, body) for m, body in jpeg_segments(jpeg)
                               if m not in (0xDB, 0xC4, 0xDA, 0)) + jpeg[jpeg.index(b"\xff\xda"):]


def ojpeg_strip_count_too_long() -> bytes:
    data = bytearray(ojpeg_tiff(JPEG_420, "strip"))
    at = data.index(struct.pack("<HHI", 279, 4, 1))
    data[at + 8:at + 12] = struct.pack("<I", len(JPEG_420) + 1000)
    return bytes(data)


# name -> old-style JPEG files whose JPEG data is broken: refused as libtiff reports it.
TIFFS_BROKEN = {
    **{f"ojpeg-scan-cut-{layout}": (lambda lay=layout: ojpeg_tiff(scan_cut(JPEG_420), lay))
       for layout in ("interchange", "strip", "interchange-only")},
    "ojpeg-marker-in-scan": lambda: ojpeg_tiff(scan_with_marker(JPEG_420), "strip"),
    "ojpeg-no-tables": lambda: ojpeg_tiff(without_tables(JPEG_420), "interchange"),
    "ojpeg-strip-past-the-end": ojpeg_strip_count_too_long,
}


@pytest.mark.parametrize("name", sorted(TIFFS_BROKEN))
def test_tiff_broken_old_style_jpeg_is_refused(tmp_path, name):
    assert converted(tmp_path, TIFFS_BROKEN[name]()) is None


def test_old_style_jpeg_loads_quietly(tmp_path):
    """libtiff calls old-style JPEG deprecated every time it sets up the codec: nothing of it
    reaches standard error, and the warning does not fail the load."""
    script = ("import sys; from veltrane import lib; data = open(sys.argv[1], 'rb').read();"
              "print(lib.ValidateImage(data, len(data)), end='')")
    path = tmp_path / "old.tif"
    path.write_bytes(ojpeg_tiff(JPEG_420, "tables"))
    child = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True)
    assert (child.returncode, child.stdout, child.stderr) == (0, b"1", b"")
