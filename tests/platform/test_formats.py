"""Every decoder through SaveBitmapAsPng, on sources from several writers (Pillow, libjpeg-turbo's
cjpeg, and files built field by field), checked against Pillow's decode or against the pixels
the file was built from; the pixel format each decoder reports; what the PNG keeps."""

import io
import pathlib
import subprocess

import numpy as np
import pytest
from PIL import Image

from veltrane import lib
from veltrane_tools import platform as vp

from conftest import code_name
from imagetools import (
    dib_entry,
    encoded,
    gif_file,
    gradient,
    ico_file,
    png_ihdr,
    png_samples,
    rgba,
    tiff_file,
)
from platformtools import PIXEL_FORMATS

RNG = np.random.default_rng(7)
NOISE = RNG.integers(0, 256, (13, 21, 4)).astype(np.uint8)   # every bit of every sample varies
WORDS = RNG.integers(0, 65536, (13, 21, 4)).astype(np.uint16)
INDICES = RNG.integers(0, 4, (9, 14)).astype(np.uint8)
PALETTE4 = [(10, 20, 30), (200, 0, 0), (0, 200, 0), (0, 0, 200)]
COLOURMAP16 = [(i * 4111 % 65536, i * 9001 % 65536, 65535 - i * 4111) for i in range(16)]

# TIFF field values.
MINISWHITE, MINISBLACK, RGB, PALETTE, SEPARATED, YCBCR = 0, 1, 2, 3, 5, 6
UNSPECIFIED, ASSOCIATED, UNASSOCIATED = 0, 1, 2
DEFLATE, LZMA, PACKBITS = 8, 34925, 32773


def convert(src, dst) -> str:
    return code_name(lib.SaveBitmapAsPng(str(src), str(dst)))


def saved(image: Image.Image, fmt: str, frames=(), **options) -> bytes:
    buf = io.BytesIO()
    image.save(buf, fmt, save_all=bool(frames), append_images=list(frames), **options)
    return buf.getvalue()


def cjpeg(image: Image.Image, *options: str) -> bytes:
    """A JPEG from libjpeg-turbo's own command-line encoder."""
    ppm = encoded(image, "PPM")
    return subprocess.run(["cjpeg", *options], input=ppm, capture_output=True, check=True).stdout


def jpeg_with_orientation(value: int) -> bytes:
    exif = Image.Exif()
    exif[0x0112] = value
    return encoded(gradient(40, 20), "JPEG", quality=95, exif=exif.tobytes())


def premultiplied(pixels: np.ndarray) -> np.ndarray:
    out = pixels.copy()
    out[..., :3] = (pixels[..., :3].astype(int) * pixels[..., 3:] // 255).astype(np.uint8)
    return out



def dib_icon_entry(bpp: int) -> tuple[bytes, np.ndarray]:
    """A DIB entry of 13 x 9 at a palette depth with an AND mask, and the RGBA it shows."""
    w, h = 13, 9
    colours = [(i * 37 % 256, 255 - i * 23 % 256, i * 91 % 256) for i in range(1 << bpp)]
    idx = RNG.integers(0, 1 << bpp, (h, w)).astype(np.uint8)
    mask = RNG.integers(0, 2, (h, w)).astype(bool)
    rows = []
    for r in idx:
        bits = np.unpackbits(r[:, None], axis=1)[:, 8 - bpp:].ravel()
        rows.append(np.packbits(bits).tobytes())
    expected = np.array([[colours[i] + (0 if m else 255,) for i, m in zip(r, mr, strict=True)]
                         for r, mr in zip(idx, mask, strict=True)], np.uint8)
    return dib_entry(w, h, bpp, rows, mask, colours), expected


def dib32_entry(w: int, h: int, pixels: np.ndarray) -> bytes:
    rows = [row[:, [2, 1, 0, 3]].tobytes() for row in pixels]
    return dib_entry(w, h, 32, rows, pixels[..., 3] == 0)


# name -> bytes; Pillow's decode of the bytes is the expected picture, exactly.
LOSSLESS = {
    # GIF: Pillow's writer
    "gif-palette": lambda: encoded(gradient(33, 17, "P"), "GIF", interlace=False),
    "gif-interlaced": lambda: encoded(gradient(33, 17, "P"), "GIF", interlace=True),
    "gif-transparent": lambda: encoded(gradient(33, 17, "P"), "GIF", transparency=3),
    "gif-animated-first-frame": lambda: saved(gradient(20, 10, "P"), "GIF",
                                              [gradient(20, 10).rotate(180).convert("P")]),
    "gif-1x1": lambda: encoded(gradient(1, 1, "P"), "GIF"),
    "gif-1xN": lambda: encoded(gradient(1, 40, "P"), "GIF"),
    "gif-4097x3": lambda: encoded(gradient(4097, 3, "P"), "GIF"),
    # GIF: built block by block
    "gif-no-palette": lambda: gif_file((14, 9), [dict(indices=INDICES * 60)]),
    "gif-local-palette": lambda: gif_file(
        (14, 9), [dict(indices=INDICES, palette=[(1, 2, 3), (40, 50, 60), (7, 8, 9), (250, 1, 2)])],
        palette=PALETTE4),
    "gif87a-interlaced": lambda: gif_file((14, 9), [dict(indices=INDICES, interlace=True)],
                                          palette=PALETTE4, version=b"GIF87a"),
    "gif-frame-inside-screen": lambda: gif_file(
        (20, 15), [dict(indices=INDICES, left=3, top=4)], palette=PALETTE4, background=2),
    "gif-frame-inside-screen-transparent": lambda: gif_file(
        (20, 15), [dict(indices=INDICES, left=3, top=4, transparent=1)], palette=PALETTE4),
    "gif-frame-past-screen": lambda: gif_file((8, 5), [dict(indices=INDICES, left=2, top=1)],
                                              palette=PALETTE4),
    "gif-indices-past-palette": lambda: gif_file((14, 9), [dict(indices=INDICES + 3)],
                                                 palette=PALETTE4),
    "gif-transparent-index-past-palette": lambda: gif_file(
        (16, 11), [dict(indices=INDICES, left=1, top=1, transparent=9)], palette=PALETTE4),
    # TIFF: Pillow's writer (libtiff for the compressed ones)
    "tiff-rgb": lambda: encoded(gradient(33, 17), "TIFF"),
    "tiff-rgba": lambda: encoded(gradient(33, 17, alpha=True), "TIFF"),
    "tiff-gray": lambda: encoded(gradient(33, 17, "L"), "TIFF"),
    "tiff-gray-alpha": lambda: encoded(gradient(33, 17, "LA"), "TIFF"),
    "tiff-palette": lambda: encoded(gradient(33, 17, "P"), "TIFF"),
    "tiff-bilevel": lambda: encoded(gradient(35, 9, "1"), "TIFF"),
    "tiff-gray16": lambda: encoded(Image.fromarray(WORDS[..., 0]), "TIFF"),
    "tiff-cmyk": lambda: encoded(gradient(33, 17, "CMYK"), "TIFF"),
    "tiff-lzw": lambda: encoded(gradient(33, 17, alpha=True), "TIFF", compression="tiff_lzw"),
    "tiff-deflate": lambda: encoded(gradient(33, 17), "TIFF", compression="tiff_adobe_deflate"),
    "tiff-packbits": lambda: encoded(gradient(33, 17, "P"), "TIFF", compression="packbits"),
    "tiff-ccitt-rle": lambda: encoded(gradient(35, 9, "1"), "TIFF", compression="tiff_ccitt"),
    "tiff-group3": lambda: encoded(gradient(35, 9, "1"), "TIFF", compression="group3"),
    "tiff-group4": lambda: encoded(gradient(35, 9, "1"), "TIFF", compression="group4"),
    "tiff-bigtiff": lambda: encoded(gradient(33, 17), "TIFF", big_tiff=True),
    "tiff-first-page": lambda: saved(gradient(20, 10), "TIFF", [gradient(30, 5, "L")]),
    "tiff-1x1": lambda: encoded(gradient(1, 1), "TIFF"),
    "tiff-1xN": lambda: encoded(gradient(1, 40, "L"), "TIFF", compression="tiff_lzw"),
    "tiff-4097x3": lambda: encoded(gradient(4097, 3), "TIFF", compression="tiff_adobe_deflate"),
    # TIFF: built tag by tag
    "tiff-rgb16": lambda: tiff_file(WORDS[..., :3], RGB, bits=16),
    "tiff-rgb16-big-endian": lambda: tiff_file(WORDS[..., :3], RGB, bits=16, big_endian=True),
    "tiff-rgba16": lambda: tiff_file(WORDS, RGB, bits=16, extra=(UNASSOCIATED,)),
    "tiff-gray16-big-endian": lambda: tiff_file(WORDS[..., 0], MINISBLACK, bits=16,
                                                big_endian=True),
    "tiff-cmyk16": lambda: tiff_file(WORDS, SEPARATED, bits=16),
    "tiff-rgba-planes": lambda: tiff_file(NOISE, RGB, extra=(UNASSOCIATED,), planar=2,
                                          rows_per_strip=5),
    "tiff-rgba-no-extrasamples": lambda: tiff_file(NOISE, RGB),
    "tiff-rgb-unspecified-extra": lambda: tiff_file(NOISE, RGB, extra=(UNSPECIFIED,)),
    "tiff-tiles-deflate": lambda: tiff_file(NOISE[..., :3], RGB, tile=(16, 16),
                                            compression=DEFLATE),
    "tiff-tiles-planes-predictor": lambda: tiff_file(NOISE, RGB, extra=(UNASSOCIATED,),
                                                     tile=(16, 16), planar=2, compression=DEFLATE,
                                                     predictor=2),
    "tiff-tiles-gray16-predictor": lambda: tiff_file(WORDS[..., 0], MINISBLACK, bits=16,
                                                     tile=(16, 32), compression=DEFLATE,
                                                     predictor=2),
    "tiff-lzma": lambda: tiff_file(NOISE[..., :3], RGB, compression=LZMA, rows_per_strip=4),
    "tiff-packbits-big-endian": lambda: tiff_file(NOISE[..., :3], RGB, compression=PACKBITS,
                                                  big_endian=True, rows_per_strip=3),
    "tiff-gray2": lambda: tiff_file(INDICES, MINISBLACK, bits=2),
    "tiff-gray2-min-is-white": lambda: tiff_file(INDICES, MINISWHITE, bits=2),
    "tiff-gray4": lambda: tiff_file(INDICES * 5, MINISBLACK, bits=4),
    "tiff-gray8-min-is-white": lambda: tiff_file(NOISE[..., 0], MINISWHITE),
    "tiff-bilevel-min-is-white": lambda: tiff_file(INDICES % 2, MINISWHITE, bits=1),
    "tiff-palette2": lambda: tiff_file(INDICES, PALETTE, bits=2, colormap=COLOURMAP16[:4]),
    "tiff-palette4": lambda: tiff_file(INDICES * 5, PALETTE, bits=4, colormap=COLOURMAP16),
    # WebP
    "webp-lossless": lambda: encoded(gradient(33, 17), "WEBP", lossless=True),
    "webp-lossless-alpha": lambda: encoded(gradient(33, 17, alpha=True), "WEBP", lossless=True),
    "webp-animated-first-frame": lambda: saved(gradient(20, 10, alpha=True), "WEBP",
                                               [gradient(20, 10).rotate(180)], lossless=True),
    "webp-1x1": lambda: encoded(gradient(1, 1, alpha=True), "WEBP", lossless=True),
    "webp-1xN": lambda: encoded(gradient(1, 40), "WEBP", lossless=True),
    "webp-4097x3": lambda: encoded(gradient(4097, 3), "WEBP", lossless=True),
    # ICO: Pillow's writer, PNG and DIB entries; the largest entry is the picture
    "ico-png-entries": lambda: encoded(gradient(48, 48, alpha=True), "ICO",
                                       sizes=[(16, 16), (48, 48), (32, 32)]),
    "ico-dib-entries": lambda: encoded(gradient(48, 48, alpha=True), "ICO",
                                       sizes=[(16, 16), (48, 48), (32, 32)], bitmap_format="bmp"),
    # APNG: the default image, whether or not it is the first frame
    "apng-first-frame-is-default": lambda: saved(
        gradient(20, 10, alpha=True), "PNG", [gradient(20, 10).convert("RGBA").rotate(180)]),
    "apng-default-image-apart": lambda: saved(
        gradient(20, 10, alpha=True), "PNG", [gradient(20, 10).convert("RGBA").rotate(180)],
        default_image=True),
}

# name -> (bytes, largest channel difference allowed, largest mean difference allowed)
CLOSE = {
    # libtiff and Pillow turn YCbCr into RGB with their own rounding.
    "tiff-ycbcr": (lambda: tiff_file(NOISE[..., :3], YCBCR, tags={530: [1, 1]}), 2, 1.0),
    "tiff-jpeg": (lambda: encoded(gradient(33, 17), "TIFF", compression="jpeg"), 24, 1.5),
    # Straight alpha from premultiplied samples: we round, Pillow truncates.
    "tiff-associated-alpha": (lambda: tiff_file(premultiplied(NOISE), RGB, extra=(ASSOCIATED,)),
                              1, 0.5),
    "webp-lossy": (lambda: encoded(gradient(61, 37), "WEBP", quality=80), 24, 1.5),
    "webp-lossy-alpha": (lambda: encoded(gradient(61, 37, alpha=True), "WEBP", quality=80),
                         24, 1.5),
    "cjpeg-arithmetic": (lambda: cjpeg(gradient(61, 37), "-arithmetic"), 24, 1.5),
    "cjpeg-progressive": (lambda: cjpeg(gradient(61, 37), "-progressive"), 24, 1.5),
    "cjpeg-restart-every-row": (lambda: cjpeg(gradient(61, 37), "-restart", "1"), 24, 1.5),
    "cjpeg-grayscale": (lambda: cjpeg(gradient(61, 37), "-grayscale"), 24, 1.5),
    "cjpeg-444-optimized": (lambda: cjpeg(gradient(61, 37), "-sample", "1x1", "-optimize"),
                            24, 1.5),
}


def _gray12():
    samples = (WORDS[..., 0] >> 4).astype(np.uint16)
    expected16 = (samples.astype(np.uint32) * 65535 + 2047) // 4095
    return tiff_file(samples, MINISBLACK, bits=12), expected16[..., None].astype(np.uint16)


def _orientation_3():
    return tiff_file(NOISE[..., :3], RGB, tags={274: [3]}), NOISE[..., :3]


def _ico_deepest_of_equal_sizes():
    # Two 13 x 9 entries: a 4-bit one first, then the 8-bit one that must win.
    small, _ = dib_icon_entry(1)
    low, _ = dib_icon_entry(4)
    high, expected = dib_icon_entry(8)
    return ico_file([small, low, high], sizes=[(13, 9)] * 3), expected


def _ico_directory_lies():
    # The directory calls the 32 x 24 entry 8 x 8 and the 13 x 9 one 64 x 64.
    pixels = NOISE[:12].repeat(2, 0)[:, :16].repeat(2, 1)
    pixels = np.ascontiguousarray(pixels[:24, :32])
    small, _ = dib_icon_entry(8)
    return ico_file([dib32_entry(32, 24, pixels), small], sizes=[(8, 8), (64, 64)]), pixels


def _cur_file():
    pixels = NOISE.copy()
    pixels[0, :, 3] = 0
    return ico_file([dib32_entry(21, 13, pixels)], cursor=True, hotspots=[(3, 4)]), pixels


def _cur_png_entry():
    pixels = gradient(24, 16, alpha=True)
    return ico_file([encoded(pixels, "PNG")], cursor=True, hotspots=[(1, 1)]), np.asarray(pixels)


def _cur_paletted():
    entry, expected = dib_icon_entry(4)
    return ico_file([entry], cursor=True, hotspots=[(5, 5)]), expected


def _gray_alpha_planes():
    g, a = NOISE[..., 0], NOISE[..., 1]
    return (tiff_file(NOISE[..., :2], MINISBLACK, extra=(UNASSOCIATED,), planar=2),
            np.dstack([g, g, g, a]))


# name -> (bytes, expected samples); 16-bit expectations are compared at 16 bits.
BUILT = {
    "tiff-gray-alpha-planes": _gray_alpha_planes,
    "tiff-gray12-scaled-to-16": _gray12,
    "tiff-orientation-not-applied": _orientation_3,
    "ico-deepest-of-equal-sizes": _ico_deepest_of_equal_sizes,
    "ico-directory-sizes-ignored": _ico_directory_lies,
    "ico-1bit-entry": lambda: (lambda e: (ico_file([e[0]]), e[1]))(dib_icon_entry(1)),
    "cur-32bit-entry": _cur_file,
    "cur-png-entry": _cur_png_entry,
    "cur-4bit-entry": _cur_paletted,
}


@pytest.mark.parametrize("name", sorted(LOSSLESS))
def test_lossless_sources_match_pillow_exactly(tmp_path, name):
    src = tmp_path / "src"
    src.write_bytes(LOSSLESS[name]())
    dst = tmp_path / "out.png"
    assert convert(src, dst) == "NoError"
    ours, theirs = rgba(dst), rgba(src)
    assert ours.shape == theirs.shape
    np.testing.assert_array_equal(ours, theirs)


@pytest.mark.parametrize("name", sorted(CLOSE))
def test_lossy_sources_match_pillow_closely(tmp_path, name):
    make, largest, mean = CLOSE[name]
    src = tmp_path / "src"
    src.write_bytes(make())
    dst = tmp_path / "out.png"
    assert convert(src, dst) == "NoError"
    ours, theirs = rgba(dst).astype(int), rgba(src).astype(int)
    assert ours.shape == theirs.shape
    diff = np.abs(ours - theirs)
    assert diff.max() <= largest and diff.mean() <= mean, (diff.max(), diff.mean())


@pytest.mark.parametrize("name", sorted(BUILT))
def test_built_sources_show_the_pixels_they_were_built_from(tmp_path, name):
    data, expected = BUILT[name]()
    src = tmp_path / "src"
    src.write_bytes(data)
    dst = tmp_path / "out.png"
    assert convert(src, dst) == "NoError"
    if expected.dtype == np.uint16:
        np.testing.assert_array_equal(png_samples(dst), expected)
        return
    ours = rgba(dst)
    if expected.shape[2] == 3:
        assert (ours[..., 3] == 255).all()
        ours = ours[..., :3]
    np.testing.assert_array_equal(ours, expected)


def test_jpeg_orientation_is_not_applied(tmp_path):
    src = tmp_path / "rotated.jpg"
    src.write_bytes(jpeg_with_orientation(6))
    dst = tmp_path / "out.png"
    assert convert(src, dst) == "NoError"
    assert (png_ihdr(dst)["width"], png_ihdr(dst)["height"]) == (40, 20)
    diff = np.abs(rgba(dst).astype(int) - rgba(src).astype(int))
    assert diff.max() <= 24 and diff.mean() <= 1.5


def natural_format(path: pathlib.Path) -> str:
    """The pixel format the platform's own loader gives the file (GdipGetImagePixelFormat)."""
    ffi, gdip = vp.ffi, vp.lib
    with vp.session():
        image = ffi.new("void **")
        status = gdip.GdipLoadImageFromFile(str(path), image)
        assert status == 0, vp.status_name(status)
        try:
            fmt = ffi.new("int32_t *")
            assert gdip.GdipGetImagePixelFormat(image[0], fmt) == 0
        finally:
            assert gdip.GdipDisposeImage(image[0]) == 0
    names = {v: k for k, v in PIXEL_FORMATS.items()}
    return names.get(fmt[0], hex(fmt[0]))


GRAY, TRUECOLOUR, INDEXED, TRUECOLOUR_ALPHA = 0, 2, 3, 6

# name -> (bytes, natural pixel format, PNG colour type written, PNG bit depth written). A file
# gets the smallest layout that holds the pixels; these small pictures have few colours, and
# a small picture of few colours takes the smaller of a palette and RGB.
KINDS = {
    "png-gray": (lambda: encoded(gradient(9, 5, "L"), "PNG"), "8bppIndexed", GRAY, 8),
    "png-rgb": (lambda: encoded(gradient(9, 5), "PNG"), "24bppRGB", TRUECOLOUR, 8),
    "bmp-palette": (lambda: encoded(gradient(9, 5, "P"), "BMP"), "8bppIndexed", INDEXED, 8),
    "jpeg-gray": (lambda: encoded(gradient(9, 5, "L"), "JPEG"), "8bppIndexed", GRAY, 8),
    "jpeg-colour": (lambda: encoded(gradient(9, 5), "JPEG"), "24bppRGB", TRUECOLOUR, 8),
    "gif-palette": (lambda: encoded(gradient(9, 5, "P"), "GIF"), "8bppIndexed", INDEXED, 8),
    "gif-transparent": (lambda: encoded(gradient(9, 5, "P"), "GIF", transparency=0),
                        "8bppIndexed", INDEXED, 8),
    "gif-no-palette": (lambda: gif_file((14, 9), [dict(indices=INDICES * 60)]),
                       "8bppIndexed", INDEXED, 2),
    "tiff-bilevel": (lambda: encoded(gradient(9, 5, "1"), "TIFF", compression="group4"),
                     "1bppIndexed", GRAY, 1),
    "tiff-bilevel-min-is-white": (lambda: tiff_file(INDICES % 2, MINISWHITE, bits=1),
                                  "1bppIndexed", GRAY, 1),
    "tiff-gray4": (lambda: tiff_file(INDICES, MINISBLACK, bits=4), "4bppIndexed", INDEXED, 2),
    "tiff-gray": (lambda: encoded(gradient(9, 5, "L"), "TIFF"), "8bppIndexed", GRAY, 8),
    "tiff-gray16": (lambda: encoded(Image.fromarray(WORDS[..., 0]), "TIFF"),
                    "16bppGrayScale", GRAY, 16),
    "tiff-palette4": (lambda: tiff_file(INDICES, PALETTE, bits=4, colormap=COLOURMAP16),
                      "4bppIndexed", INDEXED, 2),
    "tiff-palette8": (lambda: encoded(gradient(9, 5, "P"), "TIFF"), "8bppIndexed", INDEXED, 8),
    "tiff-rgb": (lambda: encoded(gradient(9, 5), "TIFF"), "24bppRGB", TRUECOLOUR, 8),
    "tiff-rgba": (lambda: encoded(gradient(9, 5, alpha=True), "TIFF"),
                  "32bppARGB", TRUECOLOUR_ALPHA, 8),
    "tiff-rgb16": (lambda: tiff_file(WORDS[..., :3], RGB, bits=16), "48bppRGB", TRUECOLOUR, 16),
    "tiff-rgba16": (lambda: tiff_file(WORDS, RGB, bits=16, extra=(UNASSOCIATED,)),
                    "64bppARGB", TRUECOLOUR_ALPHA, 16),
    "tiff-cmyk": (lambda: encoded(gradient(9, 5, "CMYK"), "TIFF"), "24bppRGB", TRUECOLOUR, 8),
    "tiff-ycbcr": (lambda: tiff_file(NOISE[..., :3], YCBCR, tags={530: [1, 1]}),
                   "24bppRGB", TRUECOLOUR, 8),
    "tiff-jpeg": (lambda: encoded(gradient(9, 5), "TIFF", compression="jpeg"),
                  "24bppRGB", TRUECOLOUR, 8),
    "webp-lossy": (lambda: encoded(gradient(9, 5), "WEBP"), "24bppRGB", TRUECOLOUR, 8),
    "webp-lossless-alpha": (lambda: encoded(gradient(9, 5, alpha=True), "WEBP", lossless=True),
                            "32bppARGB", TRUECOLOUR_ALPHA, 8),
    "webp-animated": (lambda: saved(gradient(9, 5), "WEBP", [gradient(9, 5, "L")]),
                      "24bppRGB", TRUECOLOUR, 8),
    "ico-png-palette-entry": (lambda: ico_file([encoded(gradient(9, 5, "P"), "PNG")]),
                              "8bppIndexed", INDEXED, 8),
    "ico-png-rgba-entry": (lambda: ico_file([encoded(gradient(9, 5, alpha=True), "PNG")]),
                           "32bppARGB", TRUECOLOUR_ALPHA, 8),
    "ico-dib-entry": (lambda: ico_file([dib_icon_entry(4)[0]]), "32bppARGB", INDEXED, 8),
    "cur-dib-entry": (lambda: ico_file([dib_icon_entry(8)[0]], cursor=True),
                      "32bppARGB", TRUECOLOUR_ALPHA, 8),
}


@pytest.mark.parametrize("name", sorted(KINDS))
def test_natural_pixel_format_and_the_png_it_becomes(tmp_path, name):
    make, fmt, colour, depth = KINDS[name]
    src = tmp_path / "src"
    src.write_bytes(make())
    assert natural_format(src) == fmt
    dst = tmp_path / "out.png"
    assert convert(src, dst) == "NoError"
    ihdr = png_ihdr(dst)
    assert (ihdr["colour"], ihdr["depth"]) == (colour, depth)
