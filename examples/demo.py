"""Demonstration of veltrane's services: makes a few images, converts each to PNG and says
what happened. Usage: python examples/demo.py [OUTPUT_FOLDER]"""

import pathlib
import sys

import numpy as np
from PIL import Image, ImageDraw

from veltrane import lib

CODE_NAMES = {getattr(lib, n): n for n in dir(lib) if n.endswith("Error")}


def sample_images(folder: pathlib.Path) -> list[pathlib.Path]:
    y, x = np.mgrid[0:240, 0:320]
    photo = np.dstack([(x * 255 // 319), (y * 255 // 239), ((x + y) % 256)]).astype(np.uint8)
    opaque = Image.fromarray(photo, "RGB")
    transparent = Image.new("RGBA", (200, 200), (0, 0, 0, 0))
    ImageDraw.Draw(transparent).ellipse((10, 10, 190, 190), fill=(40, 110, 200, 255))
    made = {
        "photo.jpg": (opaque, "JPEG"),
        "photo.bmp": (opaque, "BMP"),
        "badge-transparent.png": (transparent, "PNG"),
        "badge-transparent.bmp": (transparent, "BMP"),
        "palette.png": (opaque.convert("P"), "PNG"),
    }
    paths = []
    for name, (image, fmt) in made.items():
        path = folder / "sources" / name
        image.save(path, fmt)
        paths.append(path)
    broken = folder / "sources" / "broken.jpg"
    broken.write_bytes((folder / "sources" / "photo.jpg").read_bytes()[:500])
    paths.append(broken)
    return paths


def main() -> int:
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "demo-output").resolve()
    (out / "sources").mkdir(parents=True, exist_ok=True)
    (out / "png").mkdir(exist_ok=True)
    print(f"veltrane demo: writing into {out}")
    for src in sample_images(out):
        dst = out / "png" / (src.name + ".png")
        code = lib.SaveBitmapAsPng(str(src), str(dst))
        print(f"  SaveBitmapAsPng {src.name:26} -> {CODE_NAMES[code]:22} "
              f"{dst.relative_to(out) if dst.exists() else '(no file written)'}")
    print(f"Done. Sources are in {out / 'sources'}, PNG files in {out / 'png'}.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
