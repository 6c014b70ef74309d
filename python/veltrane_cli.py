"""The ``veltrane`` command: converts images to PNG, draws avatars, validates image files and
encodes icons, with veltrane's four functions. ``veltrane --help`` and ``veltrane COMMAND
--help`` show how; ``--json`` on every command prints one JSON document for scripts.

Exit status: 0 when everything asked for was done, 1 when some of it failed, 2 when the
command line itself is wrong (nothing is done then).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import pathlib
import sys
import tempfile
import time
from typing import Any, Callable, NoReturn, Sequence

import veltrane_tools as tools
from veltrane import ffi, lib

__all__ = ["build_parser", "main"]

PROG = "veltrane"

EXAMPLES = {
    "convert": [
        ("veltrane convert photo.jpg photo.png", "one file to a named PNG"),
        ("veltrane convert scans/*.tif shots/ -o png/ -j 4",
         "files and the files of folders into png/, on 4 threads"),
    ],
    "avatar": [
        ('veltrane avatar ada.png --name "Ada Lovelace"', "initials AL, colour from the name"),
        ('veltrane avatar yy.png --initials 山田 --size 256 --color "#336699"',
         "given initials and colour"),
    ],
    "validate": [
        ("veltrane validate *.png broken.jpg", "which files hold a picture, and its size"),
        ("veltrane validate - --json < upload.bin", "bytes from standard input, as JSON"),
    ],
    "icon": [
        ("veltrane icon app.ico app.png --size 48", "the 48-pixel entry of an .ico, as PNG"),
        ("veltrane icon logo.png logo.bmp --mime image/bmp", "a PNG icon encoded as BMP"),
    ],
}

MIME_BY_SUFFIX = {
    ".png": "image/png", ".bmp": "image/bmp", ".dib": "image/bmp", ".jpg": "image/jpeg",
    ".jpeg": "image/jpeg", ".gif": "image/gif", ".tif": "image/tiff", ".tiff": "image/tiff",
}


def _examples(*commands: str) -> str:
    lines = ["examples:"]
    for command in commands:
        for line, what in EXAMPLES[command]:
            lines.append(f"  {line}\n      {what}")
    return "\n".join(lines)


class UsageError(Exception):
    """The command line asks for something that cannot be done; nothing was done."""


class Reporter:
    """Where a command's words go: plain lines, or one JSON document at the end."""

    def __init__(self, as_json: bool) -> None:
        self.as_json = as_json

    def line(self, text: str) -> None:
        if not self.as_json:
            print(text, flush=True)

    def problem(self, text: str) -> None:
        if not self.as_json:
            print(text, file=sys.stderr, flush=True)

    def document(self, doc: dict[str, Any]) -> None:
        if self.as_json:
            json.dump(doc, sys.stdout, ensure_ascii=False, indent=2)
            sys.stdout.write("\n")
            sys.stdout.flush()


def _code_doc(code: int) -> dict[str, Any]:
    return {"code": code, "name": tools.code_name(code), "meaning": tools.describe(code)}


def _code_words(code: int) -> str:
    return f"{tools.code_name(code)}: {tools.describe(code)}"


def _same_file(a: pathlib.Path, b: pathlib.Path) -> bool:
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _write_atomically(path: pathlib.Path, data: bytes) -> None:
    """Writes beside the target and renames into place, as the services do, so a failed
    write never leaves a partial file."""
    folder = path.parent if str(path.parent) else pathlib.Path(".")
    fd, tmp = tempfile.mkstemp(prefix="." + path.name + ".", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


# ---- convert ---------------------------------------------------------------------------

def _default_jobs() -> int:
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _expand_sources(sources: Sequence[str]) -> list[pathlib.Path]:
    """Files as given, and the files directly inside each folder given (sorted, hidden files
    left out); each file once."""
    out: list[pathlib.Path] = []
    seen: set[str] = set()
    for text in sources:
        path = pathlib.Path(text)
        found = ([p for p in sorted(path.iterdir()) if p.is_file() and not p.name.startswith(".")]
                 if path.is_dir() else [path])
        for p in found:
            key = os.path.realpath(p)
            if key not in seen:
                seen.add(key)
                out.append(p)
    return out


def _plan_conversions(args: argparse.Namespace) -> list[tuple[pathlib.Path, pathlib.Path]]:
    if args.output_dir is not None:
        if not args.paths:
            raise UsageError("convert needs at least one source")
        folder, sources = pathlib.Path(args.output_dir), args.paths
    elif len(args.paths) < 2:
        raise UsageError("convert needs a source and a target: SRC DST, or SRC... -o DIR")
    elif pathlib.Path(args.paths[-1]).is_dir():
        folder, sources = pathlib.Path(args.paths[-1]), args.paths[:-1]
    elif len(args.paths) == 2 and not pathlib.Path(args.paths[0]).is_dir():
        return [(pathlib.Path(args.paths[0]), pathlib.Path(args.paths[1]))]
    else:
        raise UsageError(f"{args.paths[-1]} is not a folder: with several sources, or a "
                         "source folder, give the output folder with -o DIR")
    files = _expand_sources(sources)
    if not files:
        raise UsageError("the source folders hold no files")
    stems: dict[str, int] = {}
    for src in files:
        stems[src.stem] = stems.get(src.stem, 0) + 1
    # "a.jpg" goes to "a.png"; when two sources share a stem, each keeps its whole name.
    return [(src, folder / ((src.stem if stems[src.stem] == 1 else src.name) + ".png"))
            for src in files]


def _file_key(path: pathlib.Path) -> tuple[int, int] | None:
    try:
        st = path.stat()
    except OSError:
        return None
    return (st.st_dev, st.st_ino)


def _check_plan(plan: list[tuple[pathlib.Path, pathlib.Path]]) -> None:
    """No two sources write one target, and no target is any source (by name, by link or by
    hard link)."""
    source_names = {os.path.realpath(src) for src, _ in plan}
    source_files = {k for k in (_file_key(src) for src, _ in plan) if k is not None}
    targets: dict[str, pathlib.Path] = {}
    for src, dst in plan:
        key = os.path.realpath(dst)
        if key in targets:
            raise UsageError(f"{targets[key]} and {src} would both be written to {dst}")
        targets[key] = src
        if key in source_names or _file_key(dst) in source_files:
            raise UsageError(f"refusing to write {dst}: it is one of the source files")


def cmd_convert(args: argparse.Namespace, out: Reporter) -> int:
    plan = _plan_conversions(args)
    _check_plan(plan)
    if args.jobs < 1:
        raise UsageError("-j needs a number of threads of 1 or more")
    for folder in {dst.parent for _, dst in plan}:
        if folder.exists() and not folder.is_dir():
            raise UsageError(f"{folder} is not a folder")
        try:
            folder.mkdir(parents=True, exist_ok=True)
        except OSError as e:
            raise UsageError(f"cannot make the folder {folder}: {e.strerror or e}") from None

    def convert(item: tuple[pathlib.Path, pathlib.Path]) -> dict[str, Any]:
        src, dst = item
        code = lib.SaveBitmapAsPng(os.fsdecode(src), os.fsdecode(dst))
        result: dict[str, Any] = {"source": str(src), "target": str(dst),
                                  "ok": code == lib.NoError, **_code_doc(code)}
        if code != lib.NoError:
            if not src.exists():
                result["detail"] = "there is no such file"
            elif not src.is_file():
                result["detail"] = "it is not a file"
        return result

    started = time.perf_counter()
    results: list[dict[str, Any]] = []
    use_bar = not out.as_json and sys.stdout.isatty()

    def failed(result: dict[str, Any], emit: Callable[[str], None]) -> None:
        detail = f"{result['detail']}; " if "detail" in result else ""
        emit(f"failed {result['source']}: {detail}{result['name']}: {result['meaning']}")

    # The functions release the interpreter lock, so threads convert at the same time.
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(args.jobs, len(plan))) as pool:
        futures = [pool.submit(convert, item) for item in plan]
        try:
            if use_bar:
                from rich.console import Console
                from rich.progress import (BarColumn, MofNCompleteColumn, Progress, TextColumn,
                                           TimeElapsedColumn)
                from rich.text import Text
                with Progress(TextColumn("converting"), BarColumn(), MofNCompleteColumn(),
                              TimeElapsedColumn(), TextColumn("{task.fields[last]}"),
                              console=Console(), transient=False) as bar:
                    task = bar.add_task("convert", total=len(plan), last="")
                    for future in concurrent.futures.as_completed(futures):
                        result = future.result()
                        results.append(result)
                        if not result["ok"]:
                            failed(result, lambda t: bar.console.print(Text(t, style="red")))
                        bar.update(task, advance=1, last=pathlib.Path(result["source"]).name)
            else:
                for future in futures:  # in the order given, each as soon as it is done
                    result = future.result()
                    results.append(result)
                    if result["ok"]:
                        out.line(f"converted {result['source']} -> {result['target']}")
                    else:
                        failed(result, out.problem)
        except KeyboardInterrupt:
            for future in futures:
                future.cancel()
            raise
    seconds = time.perf_counter() - started
    order = {str(src): i for i, (src, _) in enumerate(plan)}
    results.sort(key=lambda r: order[r["source"]])
    good = sum(r["ok"] for r in results)
    bad = len(results) - good
    threads = min(args.jobs, len(plan))
    out.line(f"{good} of {len(results)} converted, {bad} failed, in {seconds:.2f} s "
             f"on {threads} thread{'s' if threads > 1 else ''}")
    out.document({"command": "convert", "ok": bad == 0, "converted": good, "failed": bad,
                  "seconds": round(seconds, 3), "files": results})
    return 0 if bad == 0 else 1


# ---- avatar ----------------------------------------------------------------------------

def cmd_avatar(args: argparse.Namespace, out: Reporter) -> int:
    if args.name is not None:
        initials = tools.initials_from_name(args.name)
        if not initials:
            raise UsageError(f"the name {args.name!r} gives no initials")
    else:
        initials = args.initials
        if not initials.strip():
            raise UsageError("--initials needs some text")
    if args.size < 1:
        raise UsageError("--size needs a number of pixels of 1 or more")
    if args.font_size is not None and args.font_size < 1:
        raise UsageError("--font-size needs a number of pixels of 1 or more")
    if args.color is not None:
        try:
            rgb = tools.parse_color(args.color)
        except ValueError as e:
            raise UsageError(str(e)) from None
    else:
        rgb = tools.color_from_name(args.name if args.name is not None else initials)
    font_size = args.font_size or tools.fitting_font_size(initials, args.size)
    path = pathlib.Path(args.output)
    code = lib.CreateAvatarFromInitials(os.fsdecode(path), initials,
                                        ffi.NULL if args.font is None else args.font,
                                        font_size, args.size, list(rgb))
    ok = code == lib.NoError
    doc = {"command": "avatar", "ok": ok, "path": str(path), "initials": initials,
           "color": tools.to_hex(rgb), "size": args.size, "font": args.font,
           "font_size": font_size, **_code_doc(code)}
    if ok:
        out.line(f"wrote {path} ({args.size}x{args.size}, initials {initials}, colour "
                 f"{tools.to_hex(rgb)}, font size {font_size})")
    else:
        out.problem(f"failed {path}: {_code_words(code)}")
    out.document(doc)
    return 0 if ok else 1


# ---- validate --------------------------------------------------------------------------

MAX_LENGTH = 2**32 - 1


def _check_one(label: str, read: Callable[[], bytes]) -> dict[str, Any]:
    doc: dict[str, Any] = {"file": label, "valid": False}
    try:
        data = read()
    except OSError as e:
        doc["error"] = f"cannot read it: {e.strerror or e}"
        return doc
    doc["bytes"] = len(data)
    if len(data) > MAX_LENGTH:
        doc["error"] = "too large to check (4 GiB or more)"
        return doc
    doc["valid"] = lib.ValidateImage(data, len(data)) == 1
    if doc["valid"] and sys.platform != "win32":
        size = tools.image_size(data)
        if size is not None:
            doc["width"], doc["height"] = size
    return doc


def cmd_validate(args: argparse.Namespace, out: Reporter) -> int:
    if args.files.count("-") > 1:
        raise UsageError("standard input (-) can be read only once")
    results = []
    for name in args.files:
        if name == "-":
            doc = _check_one("-", sys.stdin.buffer.read)
        else:
            doc = _check_one(name, pathlib.Path(name).read_bytes)
        results.append(doc)
        if doc["valid"]:
            size = f"  {doc['width']}x{doc['height']}" if "width" in doc else ""
            out.line(f"valid    {name}{size}")
        else:
            out.line(f"invalid  {name}" + (f"  ({doc['error']})" if "error" in doc else ""))
    good = sum(d["valid"] for d in results)
    if len(results) > 1:
        out.line(f"{good} of {len(results)} valid")
    out.document({"command": "validate", "ok": good == len(results), "valid": good,
                  "invalid": len(results) - good, "files": results})
    return 0 if good == len(results) else 1


# ---- icon ------------------------------------------------------------------------------

def cmd_icon(args: argparse.Namespace, out: Reporter) -> int:
    try:
        import veltrane_icons
    except ImportError as e:  # Windows: handles come from the system, not from files here
        raise UsageError(f"icon handles cannot be made here: {e}") from None

    src, dst = pathlib.Path(args.source), pathlib.Path(args.output)
    if _same_file(src, dst):
        raise UsageError(f"refusing to write {dst}: it is the source file")
    mime = args.mime or MIME_BY_SUFFIX.get(dst.suffix.lower(), "image/png")
    doc: dict[str, Any] = {"command": "icon", "ok": False, "source": str(src),
                           "path": str(dst), "mime": mime}

    def fail(why: str) -> int:
        doc["error"] = why
        out.problem(f"failed {src}: {why}")
        out.document(doc)
        return 1

    try:
        head = src.read_bytes()
    except OSError as e:
        return fail(f"cannot read it: {e.strerror or e}")
    # Recognised by content: a PNG, or an icon or cursor directory.
    is_png = head.startswith(b"\x89PNG\r\n\x1a\n")
    if is_png and args.size is not None:
        raise UsageError("--size picks an entry of an .ico or .cur file; a PNG icon is taken "
                         "at its own size")
    if not is_png and head[:4] not in (b"\0\0\1\0", b"\0\0\2\0"):
        return fail("it is neither a PNG file nor an .ico or .cur file")
    try:
        handle = (veltrane_icons.icon_from_png(head) if is_png
                  else veltrane_icons.icon_from_file(src, args.size or 0))
    except OSError:
        return fail("no icon could be made from it (a broken or unsupported file)")
    try:
        data = tools.icon_bytes(handle, mime)
    except tools.VeltraneError as e:
        doc.update(_code_doc(e.code))
        why = _code_words(e.code)
        if e.code == lib.GetEncoderFailedError:
            why += " The encoders take: " + ", ".join(veltrane_icons.encoder_mime_types())
        return fail(why)
    finally:
        veltrane_icons.destroy_icon(handle)
    try:
        _write_atomically(dst, data)
    except OSError as e:
        return fail(f"cannot write {dst}: {e.strerror or e}")
    size = tools.image_size(data) if sys.platform != "win32" else None
    doc.update(ok=True, bytes=len(data), **_code_doc(lib.NoError))
    if size:
        doc["width"], doc["height"] = size
    out.line(f"wrote {dst} ({mime}, {len(data)} bytes"
             + (f", {size[0]}x{size[1]}" if size else "") + ")")
    out.document(doc)
    return 0


# ---- the parser ------------------------------------------------------------------------

def _path(text: str) -> str:
    """A path argument. The services read a name up to its first null character, so a name
    holding one would reach a shorter name than given: it is refused, as open() refuses it."""
    if "\0" in text:
        raise argparse.ArgumentTypeError(f"{text!r}: a path cannot hold a null character")
    return text


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(2, f"{self.prog}: error: {message}\n")


def build_parser() -> argparse.ArgumentParser:
    fmt = argparse.RawDescriptionHelpFormatter
    common = _Parser(add_help=False)
    common.add_argument("--json", action="store_true",
                        help="print one JSON document on standard output instead of lines")
    parser = _Parser(prog=PROG, formatter_class=fmt,
                     description="Imaging from the command line with veltrane: image files to "
                                 "PNG, avatars from initials, validation, icons to bytes.",
                     epilog=_examples(*EXAMPLES) + "\n\nExit status: 0 all done, 1 some of it "
                            "failed, 2 a wrong command line.")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True,
                                parser_class=_Parser)

    p = sub.add_parser("convert", parents=[common], formatter_class=fmt,
                       help="convert image files to PNG",
                       description="Converts image files (PNG, BMP, JPEG, GIF, TIFF, ICO/CUR, "
                                   "WebP, recognised by content) to PNG with SaveBitmapAsPng, on "
                                   "several threads. A folder among the sources stands for the "
                                   "files directly in it; a.jpg becomes DIR/a.png. Source files "
                                   "are never overwritten.",
                       epilog=_examples("convert"))
    p.add_argument("paths", nargs="+", type=_path, metavar="PATH",
                   help="SRC DST, or SRC... with -o DIR")
    p.add_argument("-o", "--output-dir", type=_path, metavar="DIR",
                   help="folder for the PNG files")
    p.add_argument("-j", "--jobs", type=int, default=_default_jobs(), metavar="N",
                   help="threads to convert on (default: the number of cores, %(default)s)")
    p.set_defaults(run=cmd_convert)

    p = sub.add_parser("avatar", parents=[common], formatter_class=fmt,
                       help="draw a round avatar with initials",
                       description="Draws a disc with white initials on it as a PNG file "
                                   "with CreateAvatarFromInitials. With --name the initials are "
                                   "the first letters of the first and last words (a single word, "
                                   "or a CJK name without spaces, gives one). Without --color "
                                   "the colour comes from the name, from a palette on which white "
                                   "text stays readable.",
                       epilog=_examples("avatar"))
    p.add_argument("output", type=_path, metavar="OUT.png")
    who = p.add_mutually_exclusive_group(required=True)
    who.add_argument("--initials", metavar="TEXT", help="the text to draw, as it is")
    who.add_argument("--name", metavar='"FULL NAME"', help="a name to take the initials from")
    p.add_argument("--size", type=int, default=128, metavar="N",
                   help="width and height in pixels (default %(default)s)")
    p.add_argument("--font", metavar="FAMILY",
                   help="font family (default: the system's sans-serif; missing characters "
                        "come from other installed fonts)")
    p.add_argument("--font-size", type=int, metavar="N",
                   help="em size in pixels (default: one that fits the initials in the disc)")
    p.add_argument("--color", metavar='"#RRGGBB"', help="the disc's colour")
    p.set_defaults(run=cmd_avatar)

    p = sub.add_parser("validate", parents=[common], formatter_class=fmt,
                       help="check that files hold a whole, loadable picture",
                       description="Says of each file whether ValidateImage finds a whole "
                                   "picture in it, with its width and height when it does "
                                   "(sizes are not shown on Windows). - reads standard input.",
                       epilog=_examples("validate"))
    p.add_argument("files", nargs="+", type=_path, metavar="FILE")
    p.set_defaults(run=cmd_validate)

    p = sub.add_parser("icon", parents=[common], formatter_class=fmt,
                       help="encode an icon with GetIconAsBytes",
                       description="Makes an icon handle from an .ico or .cur file, or from a "
                                   "PNG, encodes it with GetIconAsBytes and writes the bytes. The "
                                   "MIME type comes from --mime, else from OUT's extension "
                                   "(.png .bmp .jpg .gif .tif), else image/png.",
                       epilog=_examples("icon"))
    p.add_argument("source", type=_path, metavar="SRC.(ico|cur|png)")
    p.add_argument("output", type=_path, metavar="OUT")
    p.add_argument("--size", type=int, metavar="N",
                   help="the .ico or .cur entry nearest this size (default: the largest)")
    p.add_argument("--mime", metavar="TYPE",
                   help="encoder MIME type: image/png, image/bmp, image/jpeg, image/gif, "
                        "image/tiff (exact, case and all)")
    p.set_defaults(run=cmd_icon)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    out = Reporter(args.json)
    try:
        return int(args.run(args, out))
    except UsageError as e:
        if args.json:
            out.document({"command": args.command, "ok": False, "error": str(e)})
        print(f"{PROG} {args.command}: error: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{PROG} {args.command}: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
