"""The PNG encoder alone against Pillow's PNG save, on pictures already in memory.

Ours is reached through the platform library's flat API (veltrane_tools.platform, no service
between): a bitmap over the picture's own memory, encoded in memory exactly as
GdipSaveImageToFile would write it (vt_diag_encode_for_file: the encoder alone, without the
file and its safe replacement); Pillow saves the same picture to a BytesIO. Each run times a
batch of saves (about 20 ms of Pillow's), ours and Pillow's interleaved; the table shows medians per
save, the speed-up (Pillow's time / ours) and the size ratio (ours / Pillow's). Under each
picture a row "libdeflate alone" times our encoder with its own deflate refused (the
diagnostics step "PNG own deflate"), so that libdeflate compresses everything: what the own
deflate gains, or costs, on that picture. Our files are checked to hold exactly the picture
before anything is timed. Our encoder runs on the calling thread alone (the diagnostics step
"PNG worker threads" refused) unless --threads is given.

Two other encoders are timed beside Pillow when they are installed (pip install pyvips-binary
pyvips fpng; neither is needed otherwise), both into memory too: pyvips's pngsave_buffer with
filter="up", compression=3 (libpng with zlib-ng, about our size) and fpng (the speed limit of
a PNG writer: the Up filter, run-length matches only, one Huffman block). For each, "x" is
its time over ours (above 1: ours is faster) and "size" ours over its.

Usage: python benchmarks/bench_png_encoder.py [--repeat N] [--quick] [--only NAME] [--threads]
"""

import argparse
import io
import os
import pathlib
import statistics
import sys
import tempfile
import time

# numpy's BLAS threads spin for a while after any work and steal time from both sides.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from PIL import Image, ImageDraw, ImageFilter, ImageFont  # noqa: E402

from veltrane_tools import platform as vp  # noqa: E402

try:
    import pyvips  # noqa: E402
except (ImportError, OSError):
    pyvips = None
try:
    import fpng  # noqa: E402
except ImportError:
    fpng = None

WORKER_THREADS = "PNG worker threads"

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_convert import photo_like, screenshot_like  # noqa: E402

PixelFormat24bppRGB = 0x21808
PixelFormat32bppARGB = 0x26200A


class Bitmap:
    """A platform bitmap over a numpy picture (RGB or RGBA), in BGR(A) memory order, saved
    with the PNG encoder. Made and used inside a session."""

    def __init__(self, rgb: np.ndarray, clsid):
        self.clsid = clsid
        h, w, channels = rgb.shape
        bgr = rgb[:, :, [2, 1, 0, 3][:channels]]
        stride = (w * channels + 3) // 4 * 4
        self.memory = np.zeros((h, stride), np.uint8)
        self.memory[:, : w * channels] = bgr.reshape(h, w * channels)
        fmt = PixelFormat32bppARGB if channels == 4 else PixelFormat24bppRGB
        handle = vp.ffi.new("void **")
        scan0 = vp.ffi.from_buffer("uint8_t[]", self.memory)
        vp.check("GdipCreateBitmapFromScan0",
                 vp.lib.GdipCreateBitmapFromScan0(w, h, stride, fmt, scan0, handle))
        self.handle = handle[0]

    def save(self, filename) -> None:
        vp.check("GdipSaveImageToFile",
                 vp.lib.GdipSaveImageToFile(self.handle, filename, self.clsid, vp.ffi.NULL))

    def close(self):
        vp.lib.GdipDisposeImage(self.handle)


def supersampled(size: int, draw, factor: int = 4) -> Image.Image:
    big = Image.new("RGBA", (size * factor, size * factor), (0, 0, 0, 0))
    draw(big, size * factor)
    return big.resize((size, size), Image.LANCZOS)


def icon_art(size: int) -> Image.Image:
    """Application-icon art: a soft shadow, a rounded tile with a gradient, a glyph, highlights."""

    def draw(im: Image.Image, s: int):
        shadow = Image.new("RGBA", im.size, (0, 0, 0, 0))
        ImageDraw.Draw(shadow).rounded_rectangle(
            (s * 0.10, s * 0.13, s * 0.92, s * 0.95), s * 0.18, fill=(0, 0, 0, 110))
        im.alpha_composite(shadow.filter(ImageFilter.GaussianBlur(s * 0.03)))
        y = np.linspace(0, 1, s, dtype=np.float32)[:, None, None]
        top, bottom = np.array([80, 170, 255], np.float32), np.array([20, 70, 190], np.float32)
        grad = np.broadcast_to(top + (bottom - top) * y, (s, s, 3))
        tile = Image.fromarray(np.dstack([grad, np.full((s, s), 255, np.float32)]).astype(np.uint8))
        mask = Image.new("L", im.size, 0)
        ImageDraw.Draw(mask).rounded_rectangle((s * 0.08, s * 0.08, s * 0.90, s * 0.90), s * 0.18,
                                               fill=255)
        im.paste(tile, (0, 0), mask)
        d = ImageDraw.Draw(im)
        d.ellipse((s * 0.28, s * 0.24, s * 0.70, s * 0.66), fill=(255, 255, 255, 255))
        d.ellipse((s * 0.36, s * 0.32, s * 0.62, s * 0.58), fill=(250, 190, 40, 255))
        d.polygon([(s * 0.30, s * 0.80), (s * 0.49, s * 0.60), (s * 0.68, s * 0.80)],
                  fill=(255, 255, 255, 230))
        gloss = Image.new("RGBA", im.size, (0, 0, 0, 0))
        ImageDraw.Draw(gloss).ellipse((-s * 0.2, -s * 0.6, s * 1.2, s * 0.42),
                                      fill=(255, 255, 255, 50))
        im.alpha_composite(Image.composite(gloss, Image.new("RGBA", im.size), mask))

    return supersampled(size, draw)


def avatar_like(size: int) -> Image.Image:
    """What the avatar service draws: a disc touching the edges, white initials, clear corners."""

    def draw(im: Image.Image, s: int):
        d = ImageDraw.Draw(im)
        d.ellipse((0, 0, s - 1, s - 1), fill=(51, 102, 153, 255))
        font = ImageFont.load_default(size=int(s * 0.4))
        d.text((s / 2, s / 2), "VT", fill=(255, 255, 255, 255), font=font, anchor="mm")

    return supersampled(size, draw)


def gray_screenshot(width: int, height: int) -> Image.Image:
    """A window of gray text on light gray panels, every pixel gray and opaque."""
    im = Image.new("RGB", (width, height), (236, 236, 236))
    d = ImageDraw.Draw(im)
    d.rectangle((0, 0, width, 28), fill=(60, 60, 60))
    d.rectangle((0, 28, 180, height), fill=(246, 246, 246), outline=(200, 200, 200))
    for row in range(40, height - 14, 16):
        d.text((8, row), f"Item {row // 16}", fill=(90, 90, 90))
        d.text((196, row), f"The quick brown fox jumps over the lazy dog {row}",
               fill=(30, 30, 30))
    return im


def noisy_photo(w: int, h: int) -> Image.Image:
    """A photo with sensor noise, not through JPEG: its filtered rows repeat only in runs, as
    most camera pictures' do, where the JPEG-decoded photo's repeat further back."""
    rng = np.random.default_rng(11)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    base = np.dstack([128 + 90 * np.sin(x / 310 + y / 530), 120 + 80 * np.cos(x / 410 - y / 290),
                      110 + 70 * np.sin((x + y) / 610)])
    pixels = np.clip(base + rng.normal(0, 8, base.shape), 0, 255).astype(np.uint8)
    return Image.fromarray(pixels).filter(ImageFilter.GaussianBlur(0.7))


def jpeg_decoded(w: int, h: int) -> Image.Image:
    with tempfile.TemporaryDirectory() as tmp:
        jpeg = pathlib.Path(tmp) / "photo.jpg"
        photo_like(w, h).save(jpeg, quality=90)
        with Image.open(jpeg) as im:
            return im.convert("RGB")


def pictures(quick: bool):
    w, h = (1000, 750) if quick else (4000, 3000)
    photo = jpeg_decoded(w, h)
    shot = 256 if quick else 1024
    icon = icon_art(256)
    return [
        (f"photo {w}x{h} (JPEG decoded)", photo),
        ("photo 768x512 (JPEG decoded)", jpeg_decoded(768, 512)),
        ("photo 2000x1500 (sensor noise)", noisy_photo(1000, 750) if quick else
         noisy_photo(2000, 1500)),
        (f"screenshot {shot}x{shot}", screenshot_like(shot)),
        ("screenshot 935x534 gray", gray_screenshot(935, 534)),
        ("icon 256x256 RGBA", icon),
        ("icon 32x32 RGBA", icon.resize((32, 32), Image.LANCZOS)),
        ("avatar 128x128 RGBA", avatar_like(128)),
    ]


def batch_time(fn, count: int) -> float:
    t0 = time.perf_counter()
    for _ in range(count):
        fn()
    return (time.perf_counter() - t0) / count


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7, help="interleaved runs (at least 5)")
    parser.add_argument("--quick", action="store_true", help="smaller photo and screenshot")
    parser.add_argument("--only", help="run only the pictures whose label contains this")
    parser.add_argument("--threads", action="store_true",
                        help="let our encoder use the platform's worker threads")
    args = parser.parse_args()
    repeat = max(5, args.repeat)
    with vp.session():
        run(args, repeat, vp.encoders()["image/png"])
    return 0


def run(args, repeat: int, clsid) -> None:
    head = f"{'picture':32} {'veltrane':>9} {'Pillow':>9} {'x':>6} {'size':>6}"
    if pyvips:
        head += f" {'pyvips':>9} {'x':>5} {'size':>5}"
    if fpng:
        head += f" {'fpng':>9} {'x':>5} {'size':>5}"
    print(head)
    refuse = 0 if args.threads else 1 << 30
    for label, im in pictures(args.quick):
        if args.only and args.only not in label:
            continue
        bitmap = Bitmap(np.asarray(im), clsid)
        pixels = np.asarray(im)
        vimage = pyvips.Image.new_from_array(pixels) if pyvips else None
        if vimage is not None and pixels.ndim == 3:
            vimage = vimage.copy(interpretation="srgb")
        try:
            status = vp.ffi.new("int *")
            room = pixels.size + pixels.size // 64 + 4096
            out = vp.ffi.new("uint8_t[]", room)

            def run_ours():
                size = vp.lib.vt_diag_encode_for_file(bitmap.handle, clsid, out, room, status)
                vp.check("vt_diag_encode_for_file", status[0])
                if size > room:
                    raise RuntimeError(f"{label}: our PNG is larger than its room")
                return size

            def ours_batch(count):
                vp.fail_next(WORKER_THREADS, refuse)
                t = batch_time(run_ours, count)
                vp.fail_next(WORKER_THREADS, 0)
                return t

            def alone_batch(count):
                # The refusal is used up by one save each; set outside the timing.
                vp.fail_next(vp.OWN_DEFLATE, count)
                vp.fail_next(WORKER_THREADS, refuse)
                t = batch_time(run_ours, count)
                vp.fail_next(vp.OWN_DEFLATE, 0)
                vp.fail_next(WORKER_THREADS, 0)
                return t

            def run_pillow():
                f = io.BytesIO()
                im.save(f, "PNG")
                return f.tell()

            def run_vips():
                return len(vimage.pngsave_buffer(filter="up", compression=3, strip=True))

            def run_fpng():
                return len(fpng.from_ndarray(pixels))

            anchors = [("Pillow", run_pillow)]
            if vimage is not None:
                anchors.append(("pyvips", run_vips))
            if fpng and pixels.ndim == 3:
                anchors.append(("fpng", run_fpng))
            sizes = {name: fn() for name, fn in anchors}
            # Our bytes as the file gets them, with the own deflate and with libdeflate alone.
            ours_size = len(vp.encode_for_file(bitmap.handle, clsid, room))
            vp.fail_next(vp.OWN_DEFLATE, 1)
            alone = vp.encode_for_file(bitmap.handle, clsid, room)
            vp.fail_next(vp.OWN_DEFLATE, 0)
            for data in (vp.encode_for_file(bitmap.handle, clsid, room), alone):
                with Image.open(io.BytesIO(data)) as back:
                    if not np.array_equal(np.asarray(back.convert(im.mode)), np.asarray(im)):
                        raise RuntimeError(f"{label}: our PNG does not hold the picture")
            ours_batch(1), alone_batch(1)  # warm caches and compressors
            one = batch_time(run_pillow, 1)
            count = max(1, int(0.02 / max(one, 1e-6)))  # about 20 ms of Pillow a batch
            t_ours, t_alone = [], []
            t_anchor = {name: [] for name, _ in anchors}
            for _ in range(repeat):  # interleaved, so machine noise hits all alike
                t_ours.append(ours_batch(count))
                t_alone.append(alone_batch(count))
                for name, fn in anchors:
                    t_anchor[name].append(batch_time(fn, count))
            medians = {name: statistics.median(t) for name, t in t_anchor.items()}
            for row, times, size in ((label, t_ours, ours_size),
                                     ("  libdeflate alone", t_alone, len(alone))):
                m = statistics.median(times)
                line = f"{row:32} {fmt_time(m):>9}"
                for name in ("Pillow", "pyvips", "fpng"):
                    if name == "pyvips" and not pyvips or name == "fpng" and not fpng:
                        continue
                    if name not in medians:
                        line += f" {'-':>9} {'-':>5} {'-':>5}"
                        continue
                    t = medians[name]
                    line += (f" {fmt_time(t):>9}" if name != "Pillow" else
                             f" {fmt_time(t):>9}") + f" {t / m:5.2f}x {size / sizes[name]:5.3f}"
                print(line, flush=True)
        finally:
            bitmap.close()


def fmt_time(seconds: float) -> str:
    if seconds >= 0.1:
        return f"{seconds * 1000:.0f}ms"
    if seconds >= 1e-3:
        return f"{seconds * 1000:.2f}ms"
    return f"{seconds * 1e6:.0f}us"


if __name__ == "__main__":
    raise SystemExit(main())
