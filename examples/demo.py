"""Demonstration of veltrane through its command-line tool, `veltrane`: converts a folder of
sample images to PNG with a progress bar, draws a gallery of avatars from names in several
scripts, validates good and broken files, encodes an icon in all five formats, and says where
everything went.

Usage: python examples/demo.py [OUTPUT_FOLDER]     (./scripts/demo runs it)
"""

from __future__ import annotations

import os
import pathlib
import shlex
import subprocess
import sys

import numpy as np
from PIL import Image, ImageDraw

# The console script installed beside this interpreter (.venv/bin/veltrane).
VELTRANE = pathlib.Path(sys.executable).with_name("veltrane")


def veltrane(out: pathlib.Path, *args: object, expect: int = 0) -> None:
    """Runs one command in the output folder, showing it and what it prints; a status other
    than the expected one stops the demo."""
    words = [str(a) for a in args]
    print(f"\n$ veltrane {shlex.join(words)}", flush=True)
    status = subprocess.run([str(VELTRANE), *words], cwd=out).returncode
    if status != expect:
        raise SystemExit(f"demo: veltrane {words[0]} exited with {status}, expected {expect}")
    if expect:
        print(f"(exit status {status}, as expected: some of these files are broken)")


def sample_images(folder: pathlib.Path) -> None:
    """A folder of pictures in every format the loader reads, of several sizes."""
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(2024)
    for i, (w, h) in enumerate([(320, 240), (1600, 1200), (800, 600), (640, 480), (256, 256),
                                (1024, 768)]):
        y, x = np.mgrid[0:h, 0:w]
        photo = np.dstack([(x * 255 // (w - 1)), (y * 255 // (h - 1)),
                           ((x + y + i * 40) % 256)]).astype(np.uint8)
        noise = rng.integers(0, 24, photo.shape, dtype=np.uint8)
        opaque = Image.fromarray(photo // 2 + noise + 60, "RGB")
        opaque.save(folder / f"photo-{i}.jpg", quality=88)
        opaque.save(folder / f"bitmap-{i}.bmp")
        opaque.convert("P").save(folder / f"palette-{i}.gif")
        opaque.save(folder / f"scan-{i}.tiff", compression="tiff_lzw")
    badge = Image.new("RGBA", (200, 200), (0, 0, 0, 0))
    ImageDraw.Draw(badge).ellipse((10, 10, 190, 190), fill=(40, 110, 200, 255))
    badge.save(folder / "badge.png")
    badge.save(folder / "badge-lossless.webp", lossless=True)
    badge.save(folder / "badge-32bit.bmp")


def broken_images(folder: pathlib.Path, good: pathlib.Path) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "cut-photo.jpg").write_bytes((good / "photo-0.jpg").read_bytes()[:500])
    (folder / "cut-badge.png").write_bytes((good / "badge.png").read_bytes()[:120])
    (folder / "notes.txt").write_text("not a picture at all\n")


# Names in several scripts; the initials come from the first and last words.
NAMES = {
    "latin": "Ada Lovelace",
    "greek": "Ελένη Παππά",
    "cyrillic": "Жанна Яковлева",
    "arabic": "سارة نور",
    "hebrew": "רחל לוי",
    "devanagari": "क्षमा शर्मा",
    "cjk": "李 小龙",
    "emoji": "🚀 Launch Team",
}


def make_avatars(out: pathlib.Path) -> pathlib.Path:
    folder = out / "avatars"
    folder.mkdir(parents=True, exist_ok=True)
    for key, name in NAMES.items():
        veltrane(out, "avatar", f"avatars/{key}.png", "--name", name, "--size", 128)
    veltrane(out, "avatar", "avatars/latin-512.png", "--name", NAMES["latin"], "--size", 512)
    veltrane(out, "avatar", "avatars/given.png", "--initials", "VT", "--color", "#336699")
    gallery = Image.new("RGBA", (len(NAMES) * 136 - 8, 128), (0, 0, 0, 0))
    for i, key in enumerate(NAMES):
        with Image.open(folder / f"{key}.png") as im:
            gallery.alpha_composite(im.convert("RGBA"), (i * 136, 0))
    gallery.save(folder / "gallery.png")
    return folder / "gallery.png"


def icon_source(path: pathlib.Path) -> None:
    art = Image.new("RGBA", (256, 256), (0, 0, 0, 0))
    draw = ImageDraw.Draw(art)
    draw.rounded_rectangle((16, 16, 240, 240), radius=48, fill=(52, 120, 220, 255))
    draw.ellipse((72, 64, 184, 176), fill=(255, 255, 255, 200))
    art.save(path, sizes=[(16, 16), (32, 32), (48, 48), (256, 256)])


MIME_TYPES = {"image/png": "png", "image/bmp": "bmp", "image/jpeg": "jpg", "image/gif": "gif",
              "image/tiff": "tiff"}


def main() -> int:
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "demo-output").resolve()
    if not VELTRANE.exists():
        raise SystemExit(f"demo: no veltrane command beside {sys.executable}; install veltrane")
    print(f"veltrane demo: writing into {out}")
    sources, broken = out / "sources", out / "broken"
    sample_images(sources)
    broken_images(broken, sources)
    icon_source(out / "app.ico")

    veltrane(out, "convert", "sources", "-o", "png")
    gallery = make_avatars(out)
    veltrane(out, "validate", "png/photo-1.png", "png/badge.png", "sources/photo-0.jpg",
             "sources/badge-lossless.webp", *sorted(f"broken/{p.name}" for p in broken.iterdir()),
             expect=1)
    (out / "icons").mkdir(exist_ok=True)
    for mime, ext in MIME_TYPES.items():
        veltrane(out, "icon", "app.ico", f"icons/app-48.{ext}", "--size", 48, "--mime", mime)
    veltrane(out, "validate", *sorted(f"icons/{p.name}" for p in (out / "icons").iterdir()))

    kinds = "JPEG, BMP, GIF, TIFF, PNG, WebP"
    print(f"""
Done. Everything is in {out}:
  {sources.relative_to(out)}/      {len(os.listdir(sources))} sample images ({kinds})
  png/          their PNG conversions
  broken/       files that are not whole pictures (validate says so)
  avatars/      avatars from names; {gallery.relative_to(out)} shows them side by side
  icons/        app.ico's 48-pixel entry encoded as PNG, BMP, JPEG, GIF and TIFF""")
    return 0


if __name__ == "__main__":
    sys.exit(main())
