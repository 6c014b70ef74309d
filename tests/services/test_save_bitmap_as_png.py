"""Image file to PNG: every decoder through the one service, failures, and the call's frame."""

import os
import struct
import threading
import time
import zlib

import numpy as np
import pytest
from PIL import Image

from veltrane import lib
from veltrane_tools import platform as vp

from conftest import code_name
from imagetools import bmp_file, encoded, gradient, png_chunk, png_ihdr, png_samples, rgba


def convert(src, dst) -> str:
    return code_name(lib.SaveBitmapAsPng(str(src), str(dst)))


def _p_with_transparency():
    im = gradient(19, 7).convert("P")
    return encoded(im, "PNG", transparency=3)


def _rle8_bmp():
    # Two rows of 5: an encoded run, an absolute run, end of line, then end of bitmap early.
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0)
                       for r, g, b in [(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255)])
    data = bytes([2, 1, 0, 3, 2, 3, 2, 0, 0, 0, 5, 3, 0, 1])
    return bmp_file(5, 3, 8, [data], palette=palette, compression=1, colours_used=4)


def _bitfields_565_bmp():
    w, h = 6, 3
    rows = []
    for y in range(h):
        row = b"".join(struct.pack("<H", ((x * 5) << 11) | ((y * 20) << 5) | (x + y))
                       for x in range(w))
        rows.append(row + b"\0" * (-len(row) % 4))
    return bmp_file(w, h, 16, rows, compression=3, masks=(0xF800, 0x07E0, 0x001F))


def _top_down_24_bmp():
    w, h = 3, 4
    rows = []
    for y in range(h):
        row = b"".join(bytes([x * 80, y * 60, 255 - x * 40]) for x in range(w))
        rows.append(row + b"\0" * (-len(row) % 4))
    return bmp_file(w, h, 24, rows, top_down=True)


def _os2_8bit_bmp():
    w, h = 4, 2
    palette = b"".join(bytes([i * 60, 255 - i * 60, i * 30]) for i in range(4))
    rows = [bytes([0, 1, 2, 3]), bytes([3, 2, 1, 0])]
    return bmp_file(w, h, 8, rows, palette=palette + b"\0" * 3 * 252, header=12)


SOURCES = {
    "png-rgb": lambda: encoded(gradient(33, 17), "PNG"),
    "png-rgba": lambda: encoded(gradient(33, 17, alpha=True), "PNG"),
    "png-gray": lambda: encoded(gradient(33, 17, "L"), "PNG"),
    "png-gray-alpha": lambda: encoded(gradient(33, 17, "LA"), "PNG"),
    "png-palette": lambda: encoded(gradient(33, 17, "P"), "PNG"),
    "png-palette-transparent": _p_with_transparency,
    "png-bilevel": lambda: encoded(gradient(35, 9, "1"), "PNG"),
    "png-rgb-colour-key": lambda: encoded(gradient(12, 12), "PNG", transparency=(0, 0, 14)),
    "png-1x1": lambda: encoded(gradient(1, 1, alpha=True), "PNG"),
    "png-4097x3": lambda: encoded(gradient(4097, 3), "PNG"),
    "bmp-24": lambda: encoded(gradient(31, 13), "BMP"),
    "bmp-32-alpha": lambda: encoded(gradient(31, 13, alpha=True), "BMP"),
    "bmp-8-palette": lambda: encoded(gradient(31, 13, "P"), "BMP"),
    "bmp-8-gray": lambda: encoded(gradient(31, 13, "L"), "BMP"),
    "bmp-1": lambda: encoded(gradient(31, 13, "1"), "BMP"),
    "bmp-1xN": lambda: encoded(gradient(1, 40), "BMP"),
    "bmp-bitfields-565": _bitfields_565_bmp,
    "bmp-top-down": _top_down_24_bmp,
    "bmp-os2": _os2_8bit_bmp,
}

JPEGS = {
    "jpeg-baseline": lambda: encoded(gradient(64, 48), "JPEG", quality=92),
    "jpeg-progressive": lambda: encoded(gradient(64, 48), "JPEG", quality=90, progressive=True),
    "jpeg-420": lambda: encoded(gradient(61, 37), "JPEG", quality=90, subsampling=2),
    "jpeg-gray": lambda: encoded(gradient(40, 30, "L"), "JPEG", quality=90),
    "jpeg-cmyk": lambda: encoded(gradient(40, 30, "CMYK"), "JPEG", quality=95),
    "jpeg-restart-markers": lambda: encoded(gradient(64, 64), "JPEG", quality=90,
                                            restart_marker_blocks=1),
    "jpeg-1x1": lambda: encoded(gradient(1, 1), "JPEG"),
}


@pytest.mark.parametrize("name", sorted(SOURCES))
def test_lossless_sources_convert_exactly(tmp_path, name):
    src = tmp_path / f"{name}.bin"
    src.write_bytes(SOURCES[name]())
    dst = tmp_path / "out.png"
    assert convert(src, dst) == "NoError"
    assert dst.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    if "bitfields" in name:
        # Pillow scales 5- and 6-bit fields down (40 of 63 -> 161); we round (-> 162).
        diff = np.abs(rgba(dst).astype(int) - rgba(src).astype(int))
        assert diff.max() <= 1
    else:
        np.testing.assert_array_equal(rgba(dst), rgba(src))


def test_rle8_with_runs_absolute_runs_and_an_early_end(tmp_path):
    src = tmp_path / "rle8.bmp"
    src.write_bytes(_rle8_bmp())
    dst = tmp_path / "out.png"
    assert convert(src, dst) == "NoError"
    black, red, green, blue = (0, 0, 0, 255), (255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255)
    expected = np.array([
        [black] * 5,                            # never written: palette entry 0
        [blue] * 5,                             # second row from the bottom: a run of 5
        [red, red, green, blue, green],         # bottom row: a run of 2, then 3 absolute
    ], np.uint8)
    np.testing.assert_array_equal(rgba(dst), expected)


@pytest.mark.parametrize("name", sorted(JPEGS))
def test_jpeg_sources_convert_close_to_pillow(tmp_path, name):
    src = tmp_path / f"{name}.jpg"
    src.write_bytes(JPEGS[name]())
    dst = tmp_path / "out.png"
    assert convert(src, dst) == "NoError"
    ours, theirs = rgba(dst).astype(int), rgba(src).astype(int)
    assert ours.shape == theirs.shape
    diff = np.abs(ours - theirs)
    assert diff.mean() < 1.5 and diff.max() <= 24, (diff.mean(), diff.max())


def test_gray_stays_gray_and_palette_stays_palette(tmp_path):
    cases = {"gray.png": (gradient(20, 20, "L"), 0), "pal.png": (gradient(20, 20, "P"), 3),
             "rgba.png": (gradient(20, 20, alpha=True), 6)}
    for name, (image, colour) in cases.items():
        src = tmp_path / name
        image.save(src)
        assert convert(src, tmp_path / ("out-" + name)) == "NoError"
        assert png_ihdr(tmp_path / ("out-" + name))["colour"] == colour


@pytest.mark.parametrize("name", ["basn0g16.png", "basn2c16.png", "basn4a16.png", "basn6a16.png"])
def test_sixteen_bit_samples_are_kept(pngsuite, tmp_path, name):
    dst = tmp_path / "out.png"
    assert convert(pngsuite / name, dst) == "NoError"
    assert png_ihdr(dst)["depth"] == 16
    ours, theirs = png_samples(dst), png_samples(pngsuite / name)
    np.testing.assert_array_equal(ours, theirs)


def test_pngsuite_converts_exactly(pngsuite, tmp_path):
    failures = []
    files = sorted(p for p in pngsuite.glob("*.png") if not p.name.startswith("x"))
    assert len(files) > 150
    for src in files:
        dst = tmp_path / src.name
        result = convert(src, dst)
        if result != "NoError":
            failures.append((src.name, result))
        elif not np.array_equal(rgba(dst), rgba(src)):
            failures.append((src.name, "pixels differ"))
    assert failures == []


# Image data that is not interlaced goes through the loader's fast path; what that path does
# not take goes the general way. Both roads must give the same code and, on success, the same
# PNG out: the loader is run once as it is and once with the fast path refused.
FAST_PATH = "PNG image data fast path"


def both_roads(src, tmp_path):
    fast, general = tmp_path / "fast.png", tmp_path / "general.png"
    first = convert(src, fast)
    vp.fail_next(FAST_PATH, 1)
    second = convert(src, general)
    vp.fail_next(FAST_PATH, 0)  # an interlaced file leaves the refusal unused
    same = first == second and (first != "NoError" or fast.read_bytes() == general.read_bytes())
    for p in (fast, general):
        p.unlink(missing_ok=True)
    return same, first


def built_png(w, h, colour_type, depth, rows: bytes, *, stream=None, pieces=1, extra=b"",
              iend=True, idat_crc_delta=0, palette=b"") -> bytes:
    """A PNG around the given filtered rows (type byte first), or around a given zlib stream."""
    z = stream if stream is not None else zlib.compress(rows, 6)
    z += extra
    cut = [len(z) * k // pieces for k in range(pieces + 1)]
    out = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth,
                                                                  colour_type, 0, 0, 0))
    if palette:
        out += png_chunk(b"PLTE", palette)
    for k in range(pieces):
        out += png_chunk(b"IDAT", z[cut[k]:cut[k + 1]],
                         crc_delta=idat_crc_delta if k == pieces - 1 else 0)
    return out + (png_chunk(b"IEND", b"") if iend else b"")


def _rows(w, h, bpp, filters=(1, 2, 3, 4, 0)):
    rng = np.random.default_rng(w * h + bpp)
    body = (np.add.outer(np.arange(h), np.arange(w * bpp)) * 7 % 251).astype(np.uint8)
    body[h // 2] = rng.integers(0, 256, w * bpp, dtype=np.uint8)
    return b"".join(bytes([filters[y % len(filters)]]) + body[y].tobytes() for y in range(h))


def _road_cases():
    rgba = _rows(13, 7, 4)
    gray16 = _rows(9, 5, 2)
    pal4 = b"".join(b"\x00" + bytes([0x12, 0x34, 0x50]) for _ in range(6))
    palette = bytes(range(48))
    raw_stored = zlib.compressobj(0).compress(rgba) + zlib.compressobj(0).flush()
    bad_filter = bytearray(rgba)
    bad_filter[3 * (1 + 13 * 4)] = 5
    no_adler = zlib.compress(rgba)[:-4]
    bad_adler = no_adler + bytes(b ^ 0xFF for b in zlib.compress(rgba)[-4:])
    dict_flag = bytes([0x78, 0xBB]) + zlib.compress(rgba)[2:]
    return {
        "rgba": built_png(13, 7, 6, 8, rgba),
        "gray16": built_png(9, 5, 0, 16, gray16),
        "palette-4bit": built_png(5, 6, 3, 4, pal4, palette=palette),
        "palette-index-past-the-palette": built_png(5, 6, 3, 4, pal4, palette=palette[:6]),
        "seven-idat-chunks": built_png(13, 7, 6, 8, rgba, pieces=7),
        "stored-blocks": built_png(13, 7, 6, 8, rgba, stream=zlib.compress(rgba, 0)),
        "stored-blocks-by-hand": built_png(13, 7, 6, 8, rgba, stream=b"\x78\x01" + raw_stored[2:]),
        "filter-type-5": built_png(13, 7, 6, 8, bytes(bad_filter)),
        "one-byte-short": built_png(13, 7, 6, 8, rgba[:-1]),
        "one-byte-over": built_png(13, 7, 6, 8, rgba + b"\x00"),
        "a-row-short": built_png(13, 7, 6, 8, rgba[:-53]),
        "no-adler": built_png(13, 7, 6, 8, rgba, stream=no_adler),
        "wrong-adler": built_png(13, 7, 6, 8, rgba, stream=bad_adler),
        "preset-dictionary-flag": built_png(13, 7, 6, 8, rgba, stream=dict_flag),
        "bytes-after-the-stream": built_png(13, 7, 6, 8, rgba, extra=b"\x00\x01\x02"),
        "wrong-idat-crc": built_png(13, 7, 6, 8, rgba, idat_crc_delta=1),
        "no-iend": built_png(13, 7, 6, 8, rgba, iend=False),
        "zero-width": built_png(0, 7, 6, 8, b""),
        "empty-stream": built_png(13, 7, 6, 8, b"", stream=b""),
    }


ROAD_CASES = _road_cases()


def _cut_and_flipped(data: bytes) -> dict[str, bytes]:
    out = {f"cut-{n}": data[:n] for n in (33, 45, 60, len(data) // 2, len(data) - 20,
                                           len(data) - 13, len(data) - 1)}
    for at in (50, len(data) // 2, len(data) - 20):
        flipped = bytearray(data)
        flipped[at] ^= 0x40
        out[f"flip-{at}"] = bytes(flipped)
    return out


@pytest.mark.parametrize("name", list(ROAD_CASES))
def test_both_loader_roads_agree_on_built_pngs(tmp_path, name):
    src = tmp_path / "src.png"
    variants = {name: ROAD_CASES[name]}
    if name == "rgba":
        variants.update(_cut_and_flipped(ROAD_CASES[name]))
    disagree = []
    for label, data in variants.items():
        src.write_bytes(data)
        same, code = both_roads(src, tmp_path)
        if not same:
            disagree.append((label, code))
    assert disagree == []


def test_both_loader_roads_agree_on_pngsuite(pngsuite, tmp_path):
    disagree = []
    for src in sorted(pngsuite.glob("*.png")):
        same, code = both_roads(src, tmp_path)
        if not same:
            disagree.append((src.name, code))
    assert disagree == []


def test_pngsuite_broken_files_fail_and_create_nothing(pngsuite, tmp_path):
    broken = sorted(pngsuite.glob("x*.png"))
    assert broken
    for src in broken:
        assert convert(src, tmp_path / src.name) == "SaveImageFailedError", src.name
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "target",
    ["odd name (1) ü.png", "not-a-png.jpg", "no-extension", "\U0001F600 smile.png",
     os.fsdecode(b"caf\xe9-raw-byte.png")],
)
def test_any_target_name_receives_png(tmp_path, target):
    src = tmp_path / "src.bmp"
    gradient(9, 5).save(src)
    assert convert(src, tmp_path / target) == "NoError"
    written = os.listdir(tmp_path)
    assert target in written
    assert png_ihdr(tmp_path / target)["width"] == 9


def test_source_with_non_bmp_and_raw_byte_names(tmp_path):
    for name in ["\U0001F4F7 photo.jpg", os.fsdecode(b"raw-\xff\xfe.png")]:
        src = tmp_path / name
        gradient(8, 8).save(src, "PNG")
        assert convert(src, tmp_path / "out.png") == "NoError"


def _truncated_png():
    return encoded(gradient(64, 64), "PNG")[:300]


def _truncated_jpeg():
    data = encoded(gradient(64, 64), "JPEG")
    return data[: len(data) * 2 // 3]


def _truncated_bmp():
    return encoded(gradient(64, 64), "BMP")[:2000]


@pytest.mark.parametrize(
    "content",
    [None, b"", b"just some text, not an image\n" * 10, _truncated_png(), _truncated_jpeg(),
     _truncated_bmp(), b"\x89PNG\r\n\x1a\n", b"BM" + b"\0" * 60],
    ids=["missing", "empty", "text", "png-cut", "jpeg-cut", "bmp-cut", "png-signature-only",
         "bmp-zeros"],
)
def test_unreadable_sources_fail_and_create_nothing(tmp_path, content):
    src = tmp_path / "src"
    if content is not None:
        src.write_bytes(content)
    assert convert(src, tmp_path / "out.png") == "SaveImageFailedError"
    assert sorted(os.listdir(tmp_path)) == ([] if content is None else ["src"])


def test_a_failed_save_leaves_an_existing_target_as_it_was(tmp_path):
    target = tmp_path / "keep.png"
    target.write_bytes(b"precious")
    src = tmp_path / "broken.png"
    src.write_bytes(_truncated_png())
    assert convert(src, target) == "SaveImageFailedError"
    assert target.read_bytes() == b"precious"
    assert sorted(os.listdir(tmp_path)) == ["broken.png", "keep.png"]


def source_and_old_target(tmp_path, side: int, old: bytes = b"old"):
    """A side x side PNG to convert, and a target that already holds `old`."""
    src = tmp_path / "src.png"
    gradient(side, side).save(src)
    target = tmp_path / "out.png"
    target.write_bytes(old)
    return src, target


def test_a_failing_encoder_leaves_no_partial_file(tmp_path):
    src, target = source_and_old_target(tmp_path, 16)
    vp.fail_next("GdipSaveImageToFile", 1, "Win32Error")
    assert convert(src, target) == "SaveImageFailedError"
    assert target.read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == ["out.png", "src.png"]


def test_target_folder_that_does_not_exist(tmp_path):
    src = tmp_path / "src.png"
    gradient(4, 4).save(src)
    assert convert(src, tmp_path / "missing" / "out.png") == "SaveImageFailedError"
    assert not (tmp_path / "missing").exists()


def test_success_replaces_an_existing_target(tmp_path):
    src, target = source_and_old_target(tmp_path, 6)
    assert convert(src, target) == "NoError"
    assert png_ihdr(target)["width"] == 6
    assert sorted(os.listdir(tmp_path)) == ["out.png", "src.png"]


def _link_cases(tmp_path):
    real = tmp_path / "real" / "avatar.png"
    real.parent.mkdir()
    links = tmp_path / "links"
    links.mkdir()
    cases = {}
    real.write_bytes(b"old")
    (links / "absolute.png").symlink_to(real)
    cases["absolute link"] = (links / "absolute.png", real)
    (links / "relative.png").symlink_to("../real/avatar.png")
    cases["relative link"] = (links / "relative.png", real)
    (links / "chain.png").symlink_to("relative.png")
    cases["link to a link"] = (links / "chain.png", real)
    (links / "dangling.png").symlink_to("../real/new.png")
    cases["dangling link"] = (links / "dangling.png", real.parent / "new.png")
    return cases


@pytest.mark.parametrize("case", ["absolute link", "relative link", "link to a link",
                                  "dangling link"])
def test_a_target_behind_a_link_is_written_and_the_link_kept(tmp_path, case):
    src = tmp_path / "src.png"
    gradient(7, 3).save(src)
    link, written = _link_cases(tmp_path)[case]
    before = os.readlink(link)
    assert convert(src, link) == "NoError"
    assert link.is_symlink() and os.readlink(link) == before
    assert png_ihdr(written)["width"] == 7
    assert [p.name for p in tmp_path.rglob("*.tmp")] == []


def test_a_loop_of_links_is_refused_and_left_alone(tmp_path):
    src = tmp_path / "src.png"
    gradient(4, 4).save(src)
    (tmp_path / "a.png").symlink_to("b.png")
    (tmp_path / "b.png").symlink_to("a.png")
    assert convert(src, tmp_path / "a.png") == "SaveImageFailedError"
    assert sorted(os.listdir(tmp_path)) == ["a.png", "b.png", "src.png"]
    assert os.readlink(tmp_path / "a.png") == "b.png"


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def test_replacing_a_target_again_and_again_keeps_no_descriptor(tmp_path):
    # The replaced file is let go after the save returns; nothing of it may stay open.
    src, target = source_and_old_target(tmp_path, 8)
    assert convert(src, target) == "NoError"  # the first replacement may set up what the rest use
    before = open_descriptors()
    for _ in range(300):
        assert convert(src, target) == "NoError"
    deadline = time.monotonic() + 10
    while open_descriptors() > before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert open_descriptors() <= before
    assert png_ihdr(target)["width"] == 8
    assert sorted(os.listdir(tmp_path)) == ["out.png", "src.png"]


def test_a_child_process_after_fork_replaces_targets(tmp_path):
    src, target = source_and_old_target(tmp_path, 5)
    assert convert(src, target) == "NoError"
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            # The parent's helper thread is not in the child: each save lets go of its own.
            before = open_descriptors()
            results = {convert(src, target) for _ in range(40)}
            code = 0 if results == {"NoError"} and open_descriptors() <= before else 1
        finally:
            os._exit(code)
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    if not done:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    assert done and os.waitstatus_to_exitcode(status) == 0
    assert png_ihdr(target)["width"] == 5
    assert sorted(os.listdir(tmp_path)) == ["out.png", "src.png"]


def test_no_png_encoder_touches_neither_file(tmp_path):
    """The calls are the contract: inside the session only the encoder lookup runs, no load and
    no save."""
    src = tmp_path / "src.png"
    gradient(6, 6).save(src)
    before = src.read_bytes()
    with vp.encoder_hidden("image/png"), vp.trace() as calls:
        assert convert(src, tmp_path / "out.png") == "GetEncoderFailedError"
    assert src.read_bytes() == before and not (tmp_path / "out.png").exists()
    assert calls[0] == "GdiplusStartup" and calls[-1] == "GdiplusShutdown"
    assert set(calls[1:-1]) <= {"GdipGetImageEncodersSize", "GdipGetImageEncoders"}


def test_one_start_up_first_and_one_shut_down_last(tmp_path):
    """The order of these calls is the contract, for a source that loads and for one that does
    not."""
    src = tmp_path / "src.png"
    gradient(6, 6).save(src)
    for source in (src, tmp_path / "missing.png"):
        with vp.trace() as calls:
            convert(source, tmp_path / "out.png")
        assert calls == ["GdiplusStartup", "GdipGetImageEncodersSize", "GdipGetImageEncoders",
                         "GdipAlloc", "GdipLoadImageFromFile", "GdipSaveImageToFile",
                         "GdipDisposeImage", "GdipFree", "GdiplusShutdown"]


def test_failed_start_up_shows_as_no_encoder(tmp_path):
    src = tmp_path / "src.png"
    gradient(6, 6).save(src)
    vp.fail_next("GdiplusStartup", 1, "GenericError")
    assert convert(src, tmp_path / "out.png") == "GetEncoderFailedError"
    assert not (tmp_path / "out.png").exists()


def test_no_holder_memory_is_a_failed_save(tmp_path):
    src = tmp_path / "src.png"
    gradient(6, 6).save(src)
    vp.fail_next("GdipAlloc", 1)
    assert convert(src, tmp_path / "out.png") == "SaveImageFailedError"
    assert not (tmp_path / "out.png").exists()


def test_eight_threads_convert_at_once(tmp_path):
    sources = []
    for i, fmt in enumerate(["PNG", "BMP", "JPEG", "PNG"] * 2):
        src = tmp_path / f"src{i}"
        gradient(300 + i, 200, alpha=fmt == "PNG").save(src, fmt)
        sources.append(src)
    results = [None] * len(sources)
    barrier = threading.Barrier(len(sources))

    def work(i):
        barrier.wait()
        for _ in range(5):
            results[i] = convert(sources[i], tmp_path / f"out{i}.png")

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(sources))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == ["NoError"] * len(sources)
    for i in range(len(sources)):
        with Image.open(tmp_path / f"out{i}.png") as im:
            assert im.size == (300 + i, 200)
