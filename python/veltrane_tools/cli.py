"""The ``veltrane`` command: converts images to PNG, draws avatars, validates image files and
encodes icons, with veltrane's four functions. ``veltrane --help`` and ``veltrane COMMAND
--help`` show how; ``--json`` on every command prints one JSON document for scripts.

Results go to standard output; the progress bar, warnings and errors to standard error. Exit
status: 0 when everything asked for was done, 1 when some of it failed, 2 when the command line
itself is wrong (nothing is done then), 130 when interrupted.
"""

from __future__ import annotations

import argparse
import os
import sys

# Everything else is imported by the command that needs it, so that `veltrane --help` and a
# one-file convert start quickly: rich, json, pathlib, shutil; typing is for type checkers.
if False:  # noqa: SIM108
    import pathlib
    from collections.abc import Callable, Sequence
    from typing import Any, NoReturn

__all__ = ["build_parser", "main"]

PROG = "veltrane"
# 16384 x 16384 is the platform library's limit of 2^28 pixels a picture.
MAX_AVATAR_SIZE = 16384
# The largest em size that text is laid out at.
MAX_FONT_SIZE = 32768

EXAMPLES = {
    "convert": [
        ("veltrane convert photo.jpg photo.png", "one file to a named PNG"),
        ("veltrane convert scans/*.tif shots/ -o png/ -j 4",
         "files and the files of folders into png/ (made if missing), on 4 threads"),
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
    """Where a command's words go: results to standard output, warnings and problems to
    standard error; or, with --json, one JSON document on standard output at the end."""

    def __init__(self, as_json: bool) -> None:
        self.as_json = as_json

    def line(self, text: str) -> None:
        if not self.as_json:
            print(text, flush=True)

    def problem(self, text: str) -> None:
        if not self.as_json:
            print(text, file=sys.stderr, flush=True)

    def warn(self, text: str) -> None:
        self.problem(f"warning: {text}")

    def document(self, doc: dict[str, Any]) -> None:
        if self.as_json:
            _print_json(doc)


def _print_json(doc: dict[str, Any]) -> None:
    import json

    json.dump(doc, sys.stdout, ensure_ascii=False, indent=2)
    sys.stdout.write("\n")
    sys.stdout.flush()


def _tools():
    import veltrane_tools

    return veltrane_tools


def _code_doc(code: int) -> dict[str, Any]:
    tools = _tools()
    return {"code": code, "name": tools.code_name(code), "meaning": tools.describe(code)}


def _code_words(code: int) -> str:
    tools = _tools()
    return f"{tools.code_name(code)}: {tools.describe(code)}"


def _same_file(a: pathlib.Path, b: pathlib.Path) -> bool:
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _no_nul(text: str, what: str) -> str:
    # Text reaches the functions as a C string: a NUL would end it early.
    if "\0" in text:
        raise UsageError(f"{what} holds a NUL character")
    return text


def _png_name(path: str, any_name: bool) -> None:
    if not any_name and not path.lower().endswith(".png"):
        raise UsageError(f"{path} does not end in .png, but veltrane writes PNG whatever the "
                         "name says; name it .png, or give --any-name to keep this name")


def _write_atomically(path: pathlib.Path, data: bytes) -> None:
    """Writes beside the target and renames into place, as the services do, so a failed
    write never leaves a partial file."""
    import tempfile

    folder = os.path.dirname(path) or "."
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".tmp",
                               dir=folder)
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


def _ordinary_or_missing(path: str) -> bool:
    """False for a pipe, a device or a socket, which the function would open and wait on."""
    import stat

    try:
        mode = os.stat(path).st_mode
    except OSError:
        return True  # the function's own failure, explained afterwards
    return stat.S_ISREG(mode) or stat.S_ISDIR(mode)


def _why_not_converted(src: str, dst: str) -> str | None:
    """After a failed SaveBitmapAsPng: what is wrong with the source or else with the target."""
    from veltrane_tools import _diagnosis

    tools = _tools()
    problem = _diagnosis.source_problem(src, tools.validate)
    if problem is not None:
        return problem
    needed = 1 << 20
    try:
        with open(src, "rb") as f:
            size = tools.image_size(f.read()) if sys.platform != "win32" else None
        if size:
            needed += size[0] * size[1] * 4
    except (OSError, ValueError):
        pass
    return _diagnosis.target_problem(dst, needed)


# ---- convert ---------------------------------------------------------------------------

def _default_jobs() -> int:
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _expand_sources(sources: Sequence[str]) -> list[str]:
    """Files as given, and the files directly inside each folder given (sorted, hidden files
    left out); each file once."""
    out: list[str] = []
    seen: set[str] = set()
    for text in sources:
        path = _no_nul(text, "a source's name")
        found = ([os.path.join(path, n) for n in sorted(os.listdir(path))
                  if not n.startswith(".") and os.path.isfile(os.path.join(path, n))]
                 if os.path.isdir(path) else [path])
        for p in found:
            key = os.path.realpath(p)
            if key not in seen:
                seen.add(key)
                out.append(p)
    return out


def _stem(path: str) -> str:
    return os.path.splitext(os.path.basename(path))[0]


def _plan_conversions(args: argparse.Namespace) -> list[tuple[str, str]]:
    # Plain strings and os.path: pathlib costs a one-file convert a tenth of its start-up.
    if args.output_dir is not None:
        if not args.paths:
            raise UsageError("convert needs at least one source")
        folder, sources = _no_nul(args.output_dir, "-o"), args.paths
    elif len(args.paths) < 2:
        raise UsageError("convert needs a source and a target: SRC DST, or SRC... -o DIR")
    elif os.path.isdir(args.paths[-1]):
        folder, sources = args.paths[-1], args.paths[:-1]
    elif len(args.paths) == 2 and not os.path.isdir(args.paths[0]):
        src = _no_nul(args.paths[0], "the source's name")
        dst = _no_nul(args.paths[1], "the target's name")
        _png_name(dst, args.any_name)
        return [(src, dst)]
    else:
        raise UsageError(f"{args.paths[-1]} is not a folder: with several sources, or a "
                         "source folder, give the output folder with -o DIR")
    files = _expand_sources(sources)
    if not files:
        raise UsageError("the source folders hold no files")
    stems: dict[str, int] = {}
    for src in files:
        stems[_stem(src)] = stems.get(_stem(src), 0) + 1
    # "a.jpg" goes to "a.png"; when two sources share a stem, each keeps its whole name.
    return [(src, os.path.join(folder, (_stem(src) if stems[_stem(src)] == 1
                                        else os.path.basename(src)) + ".png"))
            for src in files]


def _file_key(path: str) -> tuple[int, int] | None:
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino)


def _check_plan(plan: list[tuple[str, str]]) -> None:
    """No two sources write one target, and no target is any source (by name, by link or by
    hard link)."""
    source_names = {os.path.realpath(src) for src, _ in plan}
    source_files = {k for k in (_file_key(src) for src, _ in plan) if k is not None}
    targets: dict[str, str] = {}
    for src, dst in plan:
        key = os.path.realpath(dst)
        if key in targets:
            raise UsageError(f"{targets[key]} and {src} would both be written to {dst}")
        targets[key] = src
        if key in source_names or _file_key(dst) in source_files:
            raise UsageError(f"refusing to write {dst}: it is one of the source files")


def _output_folders(args: argparse.Namespace, plan: list[tuple[Any, Any]]) -> None:
    """The targets' folders must be there; -o DIR alone is made when it is missing (its own
    parent must be there)."""
    made = None
    if args.output_dir is not None:
        folder = args.output_dir
        if os.path.exists(folder) and not os.path.isdir(folder):
            raise UsageError(f"{folder} is not a folder")
        if not os.path.exists(folder):
            try:
                os.mkdir(folder)
            except FileNotFoundError:
                raise UsageError(f"cannot make the folder {folder}: its parent "
                                 f"{os.path.dirname(os.path.abspath(folder))} does not "
                                 "exist") from None
            except OSError as e:
                from veltrane_tools import _diagnosis

                raise UsageError(f"cannot make the folder {folder}: "
                                 f"{_diagnosis.os_error(e)}") from None
            made = folder
    for parent in {os.path.dirname(dst) or "." for _, dst in plan}:
        if parent == made:
            continue
        if not os.path.exists(parent):
            raise UsageError(f"the folder {parent} does not exist (only -o DIR is made "
                             "when missing)")
        if not os.path.isdir(parent):
            raise UsageError(f"{parent} is not a folder")


class _Pool:
    """Threads that convert items in order until all are done or `stop` is called. Each keeps
    its result in `done` before it tells the main thread (through `finished`), so a result is
    never lost to a Ctrl-C that interrupts the main thread. The functions release the
    interpreter lock, so the threads convert at the same time."""

    def __init__(self, work: Callable[[Any], dict[str, Any]], items: list[Any],
                 threads: int) -> None:
        import threading
        from _queue import SimpleQueue  # without queue.py's own imports

        self._work, self._items = work, items
        self._lock = threading.Lock()
        self._next = 0
        self._stopped = False
        self.done: dict[int, dict[str, Any]] = {}
        self.finished: SimpleQueue[int] = SimpleQueue()
        # Daemons: a second Ctrl-C ends the process at once; each save is atomic.
        self._threads = [threading.Thread(target=self._run, daemon=True)
                         for _ in range(threads)]
        for t in self._threads:
            t.start()

    def _take(self) -> int | None:
        with self._lock:
            if self._stopped or self._next >= len(self._items):
                return None
            self._next += 1
            return self._next - 1

    def _run(self) -> None:
        while (i := self._take()) is not None:
            result = self._work(self._items[i])
            with self._lock:
                self.done[i] = result
            self.finished.put(i)

    def stop(self) -> None:
        """Starts nothing more and waits for the items already started."""
        with self._lock:
            self._stopped = True
        for t in self._threads:
            t.join()


def cmd_convert(args: argparse.Namespace, out: Reporter) -> int:
    plan = _plan_conversions(args)
    _check_plan(plan)
    if args.jobs < 1:
        raise UsageError("-j needs a number of threads of 1 or more")
    _output_folders(args, plan)
    import time

    tools = _tools()
    lib = tools._lib

    def convert(item: tuple[str, str]) -> dict[str, Any]:
        src, dst = item
        if not _ordinary_or_missing(src):
            # Reading a pipe would wait for a writer, maybe for ever: never handed over.
            return {"source": src, "target": dst, "ok": False, "code": None, "name": None,
                    "meaning": None,
                    "detail": "it is not an ordinary file (a device, a pipe or a socket)"}
        try:
            tools.convert(src, dst)
            code = lib.NoError
        except tools.VeltraneError as e:
            code = e.code
        result: dict[str, Any] = {"source": str(src), "target": str(dst),
                                  "ok": code == lib.NoError, **_code_doc(code)}
        if code != lib.NoError:
            detail = _why_not_converted(os.fsdecode(src), os.fsdecode(dst))
            if detail:
                result["detail"] = detail
        return result

    def failed(result: dict[str, Any], emit: Callable[[str], None]) -> None:
        words = [result["detail"]] if "detail" in result else []
        if result["name"] is not None:
            words.append(f"{result['name']}: {result['meaning']}")
        emit(f"failed {result['source']}: {'; '.join(words)}")

    started = time.perf_counter()
    threads = min(args.jobs, len(plan))
    bar_on_stderr = not out.as_json and sys.stderr.isatty()
    # On one terminal the bar stands for the per-file lines; elsewhere the lines are results.
    lines = not (bar_on_stderr and sys.stdout.isatty())
    pool = _Pool(convert, plan, threads)
    reported: set[int] = set()
    interrupted = False
    try:
        if bar_on_stderr:
            _convert_with_bar(pool, len(plan), reported, lines, out, failed)
        else:
            cursor = 0  # lines in the order given, each as soon as it and those before are done
            while cursor < len(plan):
                pool.finished.get()
                while cursor in pool.done:
                    _report_one(pool.done[cursor], lines, out, failed)
                    reported.add(cursor)
                    cursor += 1
    except KeyboardInterrupt:
        interrupted = True
    finally:
        pool.stop()
    for i in sorted(set(pool.done) - reported):  # finished while stopping
        _report_one(pool.done[i], lines, out, failed)
    seconds = time.perf_counter() - started
    results = pool.done

    files = [results.get(i) or {"source": str(src), "target": str(dst), "ok": False,
                                "not_converted": True}
             for i, (src, dst) in enumerate(plan)]
    good = sum(1 for f in files if f["ok"])
    skipped = sum(1 for f in files if f.get("not_converted"))
    bad = len(files) - good - skipped
    summary = (f"{good} of {len(files)} converted, {bad} failed, in {seconds:.2f} s "
               f"on {threads} thread{'s' if threads > 1 else ''}")
    if interrupted:
        out.problem(f"{PROG} convert: interrupted; nothing was written for the "
                    f"{skipped} file{'s' if skipped != 1 else ''} not converted")
        summary = f"interrupted: {summary}, {skipped} not converted"
    out.line(summary)
    out.document({"command": "convert", "ok": bad == 0 and skipped == 0, "converted": good,
                  "failed": bad, "not_converted": skipped, "interrupted": interrupted,
                  "seconds": round(seconds, 3), "files": files})
    if interrupted:
        return 130
    return 0 if bad == 0 else 1


def _report_one(result: dict[str, Any], lines: bool, out: Reporter,
                failed: Callable[[dict[str, Any], Callable[[str], None]], None]) -> None:
    if result["ok"]:
        if lines:
            out.line(f"converted {result['source']} -> {result['target']}")
    else:
        failed(result, out.problem)


def _convert_with_bar(pool: _Pool, total: int, reported: set[int], lines: bool,
                      out: Reporter, failed: Any) -> None:
    from rich.console import Console
    from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeElapsedColumn
    from rich.text import Text

    with Progress(TextColumn("converting"), BarColumn(), MofNCompleteColumn(),
                  TimeElapsedColumn(), TextColumn("{task.fields[last]}"),
                  console=Console(stderr=True), transient=False,
                  redirect_stdout=False) as bar:
        task = bar.add_task("convert", total=total, last="")
        while len(reported) < total:
            i = pool.finished.get()
            reported.add(i)
            result = pool.done[i]
            if result["ok"]:
                if lines:
                    out.line(f"converted {result['source']} -> {result['target']}")
            else:
                failed(result, lambda t: bar.console.print(Text(t, style="red")))
            bar.update(task, advance=1, last=os.path.basename(result["source"]))


# ---- avatar ----------------------------------------------------------------------------

def _layout_warnings(initials: str, font: str | None, font_size: int) -> tuple[list[str],
                                                                              dict[str, Any]]:
    """What the platform library says of the text it just drew on this thread: characters
    that no installed font has (drawn as boxes), and the family drawn with instead of an
    asked-for one that is not installed."""
    if sys.platform == "win32":
        return [], {}
    from veltrane_tools import platform

    report = platform.last_layout()
    if report is None:
        return [], {}
    unknown, family = report
    facts: dict[str, Any] = {"family_used": family, "unknown_glyphs": unknown}
    warnings = []
    if font is not None and family.casefold() != font.casefold():
        warnings.append(f"the font family {font!r} is not installed; drew with {family!r} "
                        f"instead (fc-list : family lists the installed families)")
    if unknown > 0:
        missing = _missing_graphemes(initials, font, font_size)
        facts["missing"] = missing
        from veltrane_tools import _diagnosis

        tools = _tools()
        advice = [_diagnosis.font_advice(g, bool(tools._re().pictographic.match(g)))
                  for g in missing]
        boxes = f"{unknown} character{'s' if unknown > 1 else ''}"
        warnings.append(f"{boxes} of the initials drew as boxes: " +
                        ("; ".join(advice) if advice else "no installed font has them"))
    return warnings, facts


def _missing_graphemes(initials: str, font: str | None, font_size: int) -> list[str]:
    """The graphemes that no installed font draws: each laid out alone, small."""
    import tempfile

    from veltrane_tools import platform

    tools = _tools()
    missing = []
    with tempfile.TemporaryDirectory(prefix="veltrane-glyphs.") as folder:
        probe = os.path.join(folder, "probe.png")
        for g in dict.fromkeys(tools.graphemes(initials)):
            if not g.strip() or g == "\u200c":
                continue
            try:
                tools.avatar(probe, g, font, max(1, min(font_size, 16)), 32, [0, 0, 0])
            except tools.VeltraneError:
                continue
            report = platform.last_layout()
            if report and report[0] > 0:
                missing.append(g)
    return missing


def cmd_avatar(args: argparse.Namespace, out: Reporter) -> int:
    tools = _tools()
    if args.name is not None:
        initials = tools.initials_from_name(_no_nul(args.name, "--name"))
        if not initials:
            raise UsageError(f"the name {args.name!r} gives no initials")
    else:
        initials = _no_nul(args.initials, "--initials")
        if not initials.strip():
            raise UsageError("--initials needs some text")
    if args.size < 1:
        raise UsageError("--size needs a number of pixels of 1 or more")
    if args.size > MAX_AVATAR_SIZE:
        raise UsageError(f"--size can be at most {MAX_AVATAR_SIZE}: a picture holds at most "
                         f"2^28 pixels ({MAX_AVATAR_SIZE}x{MAX_AVATAR_SIZE})")
    if args.font_size is not None and args.font_size < 1:
        raise UsageError("--font-size needs a number of pixels of 1 or more")
    if args.font_size is not None and args.font_size > MAX_FONT_SIZE:
        raise UsageError(f"--font-size can be at most {MAX_FONT_SIZE}, the largest em size "
                         "that text is laid out at")
    if args.color is not None:
        try:
            rgb = tools.parse_color(args.color)
        except ValueError as e:
            raise UsageError(str(e)) from None
    else:
        rgb = tools.color_from_name(args.name if args.name is not None else initials)
    font = None if args.font is None else _no_nul(args.font, "--font")
    path = _no_nul(args.output, "the target's name")
    _png_name(path, args.any_name)
    font_size = args.font_size or tools.fitting_font_size(initials, args.size)
    try:
        tools.avatar(path, initials, font, font_size, args.size, rgb)
        code = tools._lib.NoError
    except tools.VeltraneError as e:
        code = e.code
    ok = code == tools._lib.NoError
    doc: dict[str, Any] = {"command": "avatar", "ok": ok, "path": path, "initials": initials,
                           "color": tools.to_hex(rgb), "size": args.size, "font": font,
                           "font_size": font_size, **_code_doc(code)}
    if ok:
        warnings, facts = _layout_warnings(initials, font, font_size)
        doc.update(facts)
        doc["warnings"] = warnings
        out.line(f"wrote {path} ({args.size}x{args.size}, initials {initials}, colour "
                 f"{tools.to_hex(rgb)}, font size {font_size})")
        for w in warnings:
            out.warn(w)
    else:
        detail = None
        if code == tools._lib.SaveBitmapFailedError:
            from veltrane_tools import _diagnosis

            detail = _diagnosis.target_problem(path, args.size * args.size * 4 + (1 << 20))
        if detail:
            doc["detail"] = detail
        out.problem(f"failed {path}: " + (f"{detail}; " if detail else "") + _code_words(code))
    out.document(doc)
    return 0 if ok else 1


# ---- validate --------------------------------------------------------------------------

MAX_LENGTH = 2**32 - 1


def _check_one(label: str, read: Callable[[], bytes]) -> dict[str, Any]:
    tools = _tools()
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
    doc["valid"] = tools.validate(data)
    if doc["valid"] and sys.platform != "win32":
        size = tools.image_size(data)
        if size is not None:
            doc["width"], doc["height"] = size
    return doc


def _reader(path: str) -> Callable[[], bytes]:
    def read() -> bytes:
        with open(path, "rb") as f:
            return f.read()

    return read


def cmd_validate(args: argparse.Namespace, out: Reporter) -> int:
    if args.files.count("-") > 1:
        raise UsageError("standard input (-) can be read only once")
    results = []
    for name in args.files:
        if name == "-":
            doc = _check_one("-", sys.stdin.buffer.read)
        else:
            doc = _check_one(name, _reader(_no_nul(name, "a file's name")))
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
    import pathlib

    tools = _tools()
    try:
        from veltrane_tools import icons
    except ImportError as e:  # Windows: handles come from the system, not from files here
        raise UsageError(f"icon handles cannot be made here: {e}") from None

    src = pathlib.Path(_no_nul(args.source, "the source's name"))
    dst = pathlib.Path(_no_nul(args.output, "the target's name"))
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
        handle = (icons.icon_from_png(head) if is_png
                  else icons.icon_from_file(src, args.size or 0))
    except OSError:
        return fail("no icon could be made from it (a broken or unsupported file)")
    try:
        data = tools.icon_bytes(handle, mime)
    except ValueError as e:
        raise UsageError(str(e)) from None
    except tools.VeltraneError as e:
        doc.update(_code_doc(e.code))
        why = _code_words(e.code)
        if e.code == tools._lib.GetEncoderFailedError:
            why += " The encoders take: " + ", ".join(icons.encoder_mime_types())
        return fail(why)
    finally:
        icons.destroy_icon(handle)
    try:
        _write_atomically(dst, data)
    except OSError as e:
        return fail(f"cannot write {dst}: {e.strerror or e}")
    size = tools.image_size(data) if sys.platform != "win32" else None
    doc.update(ok=True, bytes=len(data), **_code_doc(tools._lib.NoError))
    if size:
        doc["width"], doc["height"] = size
    out.line(f"wrote {dst} ({mime}, {len(data)} bytes"
             + (f", {size[0]}x{size[1]}" if size else "") + ")")
    out.document(doc)
    return 0


# ---- the parser ------------------------------------------------------------------------

class _Parser(argparse.ArgumentParser):
    """Errors as JSON too when --json was asked for."""

    json_errors = False

    def error(self, message: str) -> NoReturn:
        if _Parser.json_errors:
            command = self.prog.split()[1] if len(self.prog.split()) > 1 else None
            _print_json({"command": command, "ok": False, "error": message,
                         "usage": self.format_usage().strip()})
            self.exit(2)
        self.print_usage(sys.stderr)
        self.exit(2, f"{self.prog}: error: {message}\n")


class _Version(argparse.Action):
    """--version, with the version read only when asked for (reading it is slow)."""

    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, help="show the version and exit")

    def __call__(self, parser: argparse.ArgumentParser, *args: Any) -> None:
        from importlib.metadata import PackageNotFoundError, version

        try:
            text = f"{PROG} {version('veltrane')}"
        except PackageNotFoundError:
            text = f"{PROG} (version unknown: not installed as a package)"
        if _Parser.json_errors:
            _print_json({"command": None, "ok": True, "version": text.split()[-1]})
        else:
            print(text)
        parser.exit(0)


class _Formatter(argparse.RawDescriptionHelpFormatter):
    """argparse asks shutil for the width, and shutil costs start-up time: the same answer
    from os."""

    def __init__(self, prog: str, **kwargs: Any) -> None:
        try:
            columns = int(os.environ["COLUMNS"])
        except (KeyError, ValueError):
            try:
                columns = os.get_terminal_size(sys.__stdout__.fileno()).columns
            except (AttributeError, ValueError, OSError):
                columns = 80
        super().__init__(prog, width=max(columns - 2, 20), **kwargs)


def build_parser() -> argparse.ArgumentParser:
    fmt = _Formatter
    common = _Parser(add_help=False, formatter_class=fmt)
    common.add_argument("--json", action="store_true",
                        help="print one JSON document on standard output instead of lines")
    named = _Parser(add_help=False, formatter_class=fmt)
    named.add_argument("--any-name", action="store_true",
                       help="write PNG to a target whose name does not end in .png")
    parser = _Parser(prog=PROG, formatter_class=fmt,
                     description="Imaging from the command line with veltrane: image files to "
                                 "PNG, avatars from initials, validation, icons to bytes. "
                                 "Results go to standard output; progress, warnings and "
                                 "errors to standard error.",
                     epilog=_examples(*EXAMPLES) + "\n\nExit status: 0 all done, 1 some of it "
                            "failed, 2 a wrong command line, 130 interrupted.")
    parser.add_argument("--version", action=_Version)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True,
                                parser_class=_Parser)

    p = sub.add_parser("convert", parents=[common, named], formatter_class=fmt,
                       help="convert image files to PNG",
                       description="Converts image files (PNG, BMP, JPEG, GIF, TIFF, ICO/CUR, "
                                   "WebP, recognised by content) to PNG with SaveBitmapAsPng, on "
                                   "several threads. A folder among the sources stands for the "
                                   "files directly in it; a.jpg becomes DIR/a.png. -o DIR is "
                                   "made when missing; a named target's folder must exist. "
                                   "Source files are never overwritten. Ctrl-C stops after the "
                                   "files being converted and says what was written.",
                       epilog=_examples("convert"))
    p.add_argument("paths", nargs="+", metavar="PATH", help="SRC DST.png, or SRC... with -o DIR")
    p.add_argument("-o", "--output-dir", metavar="DIR", help="folder for the PNG files")
    p.add_argument("-j", "--jobs", type=int, default=_default_jobs(), metavar="N",
                   help="threads to convert on (default: the number of cores, %(default)s)")
    p.set_defaults(run=cmd_convert)

    p = sub.add_parser("avatar", parents=[common, named], formatter_class=fmt,
                       help="draw a round avatar with initials",
                       description="Draws a disc with white initials on it as a PNG file "
                                   "with CreateAvatarFromInitials. With --name the initials are "
                                   "the first letters of the first and last words (a single word, "
                                   "or a CJK name without spaces, gives one). Without --color "
                                   "the colour comes from the name, from a palette on which white "
                                   "text stays readable. A character that no installed font has, "
                                   "or a --font that is not installed, is warned about.",
                       epilog=_examples("avatar"))
    p.add_argument("output", metavar="OUT.png")
    who = p.add_mutually_exclusive_group(required=True)
    who.add_argument("--initials", metavar="TEXT", help="the text to draw, as it is")
    who.add_argument("--name", metavar='"FULL NAME"', help="a name to take the initials from")
    p.add_argument("--size", type=int, default=128, metavar="N",
                   help=f"width and height in pixels, 1 to {MAX_AVATAR_SIZE} "
                        "(default %(default)s)")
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
    p.add_argument("files", nargs="+", metavar="FILE")
    p.set_defaults(run=cmd_validate)

    p = sub.add_parser("icon", parents=[common], formatter_class=fmt,
                       help="encode an icon with GetIconAsBytes",
                       description="Makes an icon handle from an .ico or .cur file, or from a "
                                   "PNG, encodes it with GetIconAsBytes and writes the bytes. The "
                                   "MIME type comes from --mime, else from OUT's extension "
                                   "(.png .bmp .jpg .gif .tif), else image/png.",
                       epilog=_examples("icon"))
    p.add_argument("source", metavar="SRC.(ico|cur|png)")
    p.add_argument("output", metavar="OUT")
    p.add_argument("--size", type=int, metavar="N",
                   help="the .ico or .cur entry nearest this size (default: the largest)")
    p.add_argument("--mime", metavar="TYPE",
                   help="encoder MIME type: image/png, image/bmp, image/jpeg, image/gif, "
                        "image/tiff (exact, case and all)")
    p.set_defaults(run=cmd_icon)
    return parser


def _quiet_stdout() -> None:
    """After the reader of standard output has gone (`| head`): nothing more can reach it,
    and the interpreter's own flush at exit must not complain either."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def main(argv: Sequence[str] | None = None) -> int:
    words = list(sys.argv[1:] if argv is None else argv)
    _Parser.json_errors = "--json" in words[:words.index("--")] if "--" in words else \
        "--json" in words
    command = None
    try:
        args = build_parser().parse_args(words)
        command = args.command
        out = Reporter(args.json)
        try:
            return int(args.run(args, out))
        except UsageError as e:
            if args.json:
                out.document({"command": args.command, "ok": False, "error": str(e)})
            print(f"{PROG} {args.command}: error: {e}", file=sys.stderr)
            return 2
    except KeyboardInterrupt:
        print(f"{PROG}{' ' + command if command else ''}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        _quiet_stdout()
        return 141  # as a shell reports a command ended by SIGPIPE
    finally:
        _Parser.json_errors = False


if __name__ == "__main__":
    sys.exit(main())
