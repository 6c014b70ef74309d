"""Demonstration of veltrane's services: makes a few images, converts each to PNG, draws
avatars from initials in several scripts, and says what happened.
Usage: python examples/demo.py [OUTPUT_FOLDER]"""

import pathlib
import sys

import numpy as np
from PIL import Image, ImageDraw

import veltrane_icons
from veltrane import ffi, lib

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


# Initials, the font family asked for (missing glyphs come from the other fonts installed),
# and the disc's colour.
AVATARS = {
    "latin": ("AB", "DejaVu Sans", (51, 102, 153)),
    "greek": ("ΩΣ", "DejaVu Sans", (122, 62, 160)),
    "cyrillic": ("ЖЯ", "DejaVu Sans", (170, 70, 40)),
    "arabic": ("مر", "DejaVu Sans", (20, 120, 90)),
    "hebrew": ("שם", "DejaVu Sans", (60, 80, 110)),
    "cjk": ("山田", "Noto Sans CJK JP", (196, 48, 43)),
    "emoji": ("\U0001F600", "Noto Color Emoji", (240, 180, 0)),
}


def make_avatars(folder: pathlib.Path) -> None:
    (folder / "avatars").mkdir(exist_ok=True)
    gallery = Image.new("RGBA", (len(AVATARS) * 136 - 8, 128), (0, 0, 0, 0))
    for i, (name, (initials, family, rgb)) in enumerate(AVATARS.items()):
        for size in (64, 128, 512):
            dst = folder / "avatars" / f"{name}-{size}.png"
            code = lib.CreateAvatarFromInitials(str(dst), initials, family, size * 2 // 5, size,
                                                list(rgb))
            print(f"  CreateAvatarFromInitials {name + ' ' + str(size):14} -> "
                  f"{CODE_NAMES[code]:22} {dst.relative_to(folder) if dst.exists() else '(no file)'}")
            if size == 128 and code == lib.NoError:
                with Image.open(dst) as im:
                    gallery.alpha_composite(im.convert("RGBA"), (i * 136, 0))
    gallery.save(folder / "avatars" / "gallery.png")


def icon_bytes(folder: pathlib.Path) -> None:
    """Loads an icon from a multi-size .ico file and encodes it with every encoder the
    platform lists (and once with a MIME type in the wrong case, which finds none)."""
    art = Image.new("RGBA", (256, 256), (0, 0, 0, 0))
    draw = ImageDraw.Draw(art)
    draw.rounded_rectangle((16, 16, 240, 240), radius=48, fill=(52, 120, 220, 255))
    draw.ellipse((72, 64, 184, 176), fill=(255, 255, 255, 200))
    ico = folder / "sources" / "app.ico"
    art.save(ico, sizes=[(16, 16), (32, 32), (48, 48), (256, 256)])
    (folder / "icons").mkdir(exist_ok=True)
    icon = veltrane_icons.icon_from_file(ico, 48)
    try:
        for mime in veltrane_icons.encoder_mime_types() + ["image/PNG"]:
            cell = ffi.new("void **")
            length = ffi.new("uint32_t *")
            code = lib.GetIconAsBytes(mime, ffi.cast("void *", icon), cell, length)
            written = "(no bytes)"
            if code == lib.NoError:
                # The buffer is ours now and nothing frees it; it lives until the demo ends.
                dst = folder / "icons" / ("app-48." + mime.split("/")[-1])
                dst.write_bytes(ffi.buffer(cell[0], length[0]))
                written = f"{dst.relative_to(folder)} ({length[0]} bytes)"
            print(f"  GetIconAsBytes {mime:12} app.ico@48 -> {CODE_NAMES[code]:22} {written}")
    finally:
        veltrane_icons.destroy_icon(icon)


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
    make_avatars(out)
    icon_bytes(out)
    print(f"Done. Sources are in {out / 'sources'}, PNG files in {out / 'png'}, avatars in "
          f"{out / 'avatars'}, encoded icons in {out / 'icons'}.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
