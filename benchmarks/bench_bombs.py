"""Decompression bombs and text bombs.

Files of a few bytes to a few megabytes whose pictures are within the 2^28-pixel limit, through
veltrane (ValidateImage, and SaveBitmapAsPng) and Pillow (the full check
Image.open(...).load(), and open-and-save-as-PNG), once as it comes and once with its
MAX_IMAGE_PIXELS lifted. Each measurement runs in a child process of its own and reports the
call's time and how far it raised the child's peak resident memory. Pillow refuses pictures
past twice its MAX_IMAGE_PIXELS with DecompressionBombError; the table says so where it does.
The bombs are made by the generators in tests/robustness/test_bounded_cost.py, without holding their
pictures.

Then CreateAvatarFromInitials at 128 pixels with a megabyte of initials of several kinds, at
fonts of 51 and 12 pixels, a tiny one of 4 and the smallest there is, 1 (medians; the target is
50 ms), and 20,000 letters of one word laid out whole, as before the bound, for comparison.

Usage: python benchmarks/bench_bombs.py [--quick] [--only NAME...] [--text-only]
"""

from __future__ import annotations

import argparse
import json
import pathlib
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

TESTS = pathlib.Path(__file__).resolve().parents[1] / "tests"
sys.path.insert(0, str(TESTS))
sys.path.insert(0, str(TESTS / "robustness"))

from test_bounded_cost import BOMBS, flat_progressive_jpeg  # noqa: E402

# Bombs the tests cannot afford at full size, and one large valid picture beside them: a
# progressive JPEG whose coefficients pass the gigabyte libjpeg was once held to.
CASES = {
    **{name: make for name, (make, _) in BOMBS.items()},
    "jpeg-progressive-14000x14000-full-colour": lambda: flat_progressive_jpeg(14000, 14000),
}
QUICK = ["tiff-rgba16-16384x16384-one-strip-repeated", "png-palette1-16384x16384-interlaced",
         "webp-lossless-16383x16383"]

CHILD = textwrap.dedent("""
    import json, resource, sys, time
    who, what, src, dst = sys.argv[1:5]
    def peak():  # this process's resident peak since reset(); the parent's is not counted
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status
                        if line.startswith("VmHWM"))
    def reset():
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return peak()
    data = open(src, "rb").read()
    if who == "veltrane":
        from veltrane import lib
        if what == "save-single-thread":
            from veltrane_tools import platform as vp
            vp.fail_next("PNG worker threads", 1 << 30)
        lib.ValidateImage(b"", 0)
        base, start = reset(), time.perf_counter()
        if what == "validate":
            result = "valid" if lib.ValidateImage(data, len(data)) == 1 else "invalid"
        else:
            code = lib.SaveBitmapAsPng(src, dst)
            result = "NoError" if code == 5 else f"code {code}"
    else:
        import io
        from PIL import Image
        if who == "Pillow-unlimited":
            Image.MAX_IMAGE_PIXELS = None
            resource.setrlimit(resource.RLIMIT_AS, (12 << 30, 12 << 30))
        base, start = reset(), time.perf_counter()
        try:
            with Image.open(io.BytesIO(data)) as im:
                if what == "validate":
                    im.load()
                else:
                    im.save(dst, "PNG")
            result = "valid" if what == "validate" else "saved"
        except Image.DecompressionBombError:
            result = "DecompressionBombError"
        except MemoryError:
            result = "MemoryError (12 GiB address space)"
        except Exception as e:
            result = type(e).__name__
    elapsed = time.perf_counter() - start
    print(json.dumps(dict(result=result, seconds=elapsed, grown=peak() - base)))
""")


def measure(who: str, what: str, src: pathlib.Path, dst: pathlib.Path) -> dict:
    try:
        child = subprocess.run([sys.executable, "-c", CHILD, who, what, str(src), str(dst)],
                               capture_output=True, timeout=600)
    except subprocess.TimeoutExpired:
        return dict(result="timed out (600 s)", seconds=float("nan"), grown=0)
    if child.returncode != 0:
        return dict(result=f"died ({child.returncode})", seconds=float("nan"), grown=0)
    return json.loads(child.stdout)


def cell(m: dict) -> str:
    if m["result"] in ("DecompressionBombError", "timed out (600 s)") or \
            m["result"].startswith("died"):
        return m["result"]
    return f"{m['result']}, {m['seconds']:.2f} s, {m['grown'] / (1 << 20):.0f} MiB"


TEXT_TARGET = 0.050
TEXT_SIZES = (51, 12, 4, 1)  # font pixels
MEGABYTE = 1 << 19  # UTF-16 units
TEXTS = {
    "one word": "a" * MEGABYTE,
    "words": "lorem ipsum " * (MEGABYTE // 12),
    "one Arabic word": "\u0628" * MEGABYTE,
    "CJK": "\u5c71" * MEGABYTE,
    "emoji": "\U0001F600" * (MEGABYTE // 2),
    "letter and accent": "a\u0301" * (MEGABYTE // 2),
    "one letter, all accents": "a" + "\u0301" * (MEGABYTE - 1),
    "lines": "a\n" * (MEGABYTE // 2),
    "zero-width spaces": "\u200b" * MEGABYTE,
}


def text_table(rounds: int) -> bool:
    from veltrane import lib
    from veltrane_tools import platform as vp

    def draw(path: str, text: str, size: int) -> float:
        t0 = time.perf_counter()
        code = lib.CreateAvatarFromInitials(path, text, "DejaVu Sans", size, 128, [51, 102, 153])
        assert code == 5, code
        return time.perf_counter() - t0

    met = True
    with tempfile.TemporaryDirectory() as tmp:
        out = str(pathlib.Path(tmp) / "a.png")
        draw(out, "AB", 51)
        fonts = "".join(f" font {size} px |" for size in TEXT_SIZES)
        print(f"\n| a megabyte of initials, 128 px |{fonts} target {TEXT_TARGET * 1e3:.0f} ms |")
        print("|---|" + "---|" * (len(TEXT_SIZES) + 1))
        for label, text in TEXTS.items():
            times = [statistics.median(draw(out, text, size) for _ in range(rounds))
                     for size in TEXT_SIZES]
            ok = max(times) <= TEXT_TARGET
            met &= ok
            cells = "".join(f" {t * 1e3:.1f} ms |" for t in times)
            print(f"| {label} |{cells} {'ok' if ok else 'MISSED'} |", flush=True)
        vp.fail_next("bounding laid-out text", 1)
        whole = draw(out, "a" * 20000, 51)
        print(f"| 20,000 letters of one word, laid out whole | {whole:.1f} s |" +
              " |" * len(TEXT_SIZES))
    return met


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="three bombs only")
    parser.add_argument("--only", nargs="*", help="these cases only")
    parser.add_argument("--text-only", action="store_true", help="the text table only")
    args = parser.parse_args()
    if not args.text_only:
        bomb_table(args.only or (QUICK if args.quick else list(CASES)))
    return 0 if text_table(3 if args.quick else 7) else 1


def bomb_table(names: list[str]) -> None:
    print("| file | size | call | veltrane | Pillow | Pillow, limit lifted |")
    print("|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        for name in names:
            src, dst = pathlib.Path(tmp) / "bomb", pathlib.Path(tmp) / "out.png"
            data = CASES[name]()
            src.write_bytes(data)
            size = f"{len(data) / 1e3:.0f} KB" if len(data) >= 1000 else f"{len(data)} B"
            for what in ("validate", "save"):
                cells = []
                for who in ("veltrane", "Pillow", "Pillow-unlimited"):
                    cells.append(cell(measure(who, what, src, dst)))
                    dst.unlink(missing_ok=True)
                print(f"| {name} | {size} | {what} | {' | '.join(cells)} |", flush=True)


if __name__ == "__main__":
    raise SystemExit(main())
