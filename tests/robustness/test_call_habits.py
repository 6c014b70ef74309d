"""How callers ordinarily call us, survived without a hang or a crash: sources that are not
regular files, processes that fork while other threads are inside the services, a null cell for
the icon's bytes, worker threads with small stacks, and paths with a null character in them.
Whatever could hang or crash runs in a child interpreter with a time limit, in a process group
of its own that is killed whole when the limit passes, so a fault fails its test and cannot
take pytest with it."""

from __future__ import annotations

import io
import json
import os
import pathlib
import signal
import socket
import stat
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from PIL import Image

from veltrane_tools import cli as veltrane_cli
from veltrane_tools import icons as vi

from conftest import code_name
from imagetools import encoded, gradient

SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
CHILD_SECONDS = 300 if SANITIZED else 90
# How long one forked child may take to call every service once.
FORKED_SECONDS = 120 if SANITIZED else 30
MIMES = ["image/bmp", "image/jpeg", "image/gif", "image/tiff", "image/png"]


def run_child(tmp_path: pathlib.Path, script: str, inputs: dict, *, env: dict | None = None,
              timeout: float = CHILD_SECONDS) -> dict:
    """Runs `script` in a fresh interpreter, given the result file's path and `inputs` as JSON.
    It must exit 0 and print nothing; returns what it wrote to the result file."""
    result = tmp_path / "result.json"
    child = subprocess.Popen(
        [sys.executable, "-c", script, str(result), json.dumps(inputs)], cwd=tmp_path,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
        env={**os.environ, **(env or {})})
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)  # the child and every process it forked
        child.communicate()
        raise AssertionError(f"the child did not finish within {timeout} s") from None
    assert child.returncode == 0, (child.returncode, err.decode(errors="replace"))
    assert out == b"" and err == b"", (out, err)
    return json.loads(result.read_text())


# One small file for every decoder and its common variants, made by Pillow.
def _picture_files() -> dict[str, bytes]:
    photo, alpha = gradient(40, 28), gradient(36, 24, alpha=True)
    return {
        "png-rgba": encoded(alpha, "PNG"),
        "png-palette": encoded(gradient(30, 20, "P"), "PNG"),
        "png-16-bit": encoded(Image.fromarray(
            np.arange(24 * 16, dtype=np.uint16).reshape(16, 24) * 97), "PNG"),
        "png-interlaced": encoded(photo, "PNG", interlace=1),
        "jpeg": encoded(photo, "JPEG"),
        "jpeg-progressive": encoded(photo, "JPEG", progressive=True),
        "jpeg-gray": encoded(photo.convert("L"), "JPEG"),
        "gif": encoded(gradient(30, 20, "P"), "GIF"),
        "tiff": encoded(photo, "TIFF"),
        "tiff-lzw-alpha": encoded(alpha, "TIFF", compression="tiff_lzw"),
        "tiff-deflate": encoded(photo, "TIFF", compression="tiff_adobe_deflate"),
        "tiff-jpeg": encoded(photo, "TIFF", compression="jpeg"),
        "bmp-24": encoded(photo, "BMP"),
        "bmp-8": encoded(photo.convert("P"), "BMP"),
        "bmp-1": encoded(photo.convert("1"), "BMP"),
        "ico-png": encoded(gradient(32, 32, alpha=True), "ICO", sizes=[(32, 32)]),
        "ico-bmp": encoded(gradient(16, 16, alpha=True), "ICO", sizes=[(16, 16)],
                           bitmap_format="bmp"),
        "webp-lossy": encoded(photo, "WEBP"),
        "webp-lossless-alpha": encoded(alpha, "WEBP", lossless=True),
    }


PICTURES = _picture_files()


def write_pictures(folder: pathlib.Path) -> dict[str, str]:
    folder.mkdir(exist_ok=True)
    paths = {}
    for name, data in PICTURES.items():
        (folder / name).write_bytes(data)
        paths[name] = str(folder / name)
    return paths


# What the children share: the inputs, a 256 x 256 icon of many colours (a GIF of it needs a
# palette made by libimagequant), and one call of every service on every input.
SERVICES = textwrap.dedent("""
    import json, os, random, sys, threading
    from veltrane_tools import icons as vi
    from veltrane_tools import platform as vp
    from veltrane import ffi, lib

    RESULT = sys.argv[1]
    INPUTS = json.loads(sys.argv[2])
    OUT = INPUTS["out"]
    SOURCES = INPUTS["sources"]
    BYTES = {name: open(path, "rb").read() for name, path in SOURCES.items()}
    MIMES = INPUTS["mimes"]
    ICON = vi.icon_from_bgra(256, 256, random.Random(7).randbytes(256 * 256 * 4))

    def icon_bytes(mime):
        cell, length = ffi.new("void **"), ffi.new("uint32_t *")
        code = lib.GetIconAsBytes(mime, ffi.cast("void *", ICON), cell, length)
        return code, bytes(ffi.buffer(cell[0], length[0])) if code == lib.NoError else b""

    def every_service(tag):
        \"\"\"Each service once on each input; what did not come out as it must.\"\"\"
        bad = []
        code = lib.CreateAvatarFromInitials(os.path.join(OUT, f"{tag}-avatar.png"), "AB",
                                            ffi.NULL, 40, 96, [51, 102, 153])
        if code != lib.NoError:
            bad.append(["CreateAvatarFromInitials", code])
        for name, src in SOURCES.items():
            code = lib.SaveBitmapAsPng(src, os.path.join(OUT, f"{tag}-{name}.png"))
            if code != lib.NoError:
                bad.append(["SaveBitmapAsPng", name, code])
            if lib.ValidateImage(BYTES[name], len(BYTES[name])) != 1:
                bad.append(["ValidateImage", name])
        for mime in MIMES:
            code, data = icon_bytes(mime)
            if code != lib.NoError or not data:
                bad.append(["GetIconAsBytes", mime, code])
        return bad

    def done(result):
        vi.destroy_icon(ICON)
        result["alive"] = {k: n for k, n in vp.live_counts().items() if n}
        json.dump(result, open(RESULT, "w"))
""")


@pytest.fixture
def service_inputs(tmp_path) -> dict:
    (tmp_path / "out").mkdir()
    return {"out": str(tmp_path / "out"), "sources": write_pictures(tmp_path / "src"),
            "mimes": MIMES}


# ---- sources that are not regular files ----------------------------------------------------

NOT_A_FILE = textwrap.dedent("""
    import json, os, sys
    from veltrane_tools import icons as vi
    from veltrane_tools import platform as vp
    from veltrane import lib

    result_path, inputs = sys.argv[1], json.loads(sys.argv[2])
    src, target, queued = inputs["source"], inputs["target"], inputs["queued"]
    if queued:
        # The FIFO has a writer (this process, holding both ends) and a whole picture waiting.
        held = os.open(src, os.O_RDWR | os.O_NONBLOCK)
        os.write(held, open(queued, "rb").read())
    result = {"save": lib.SaveBitmapAsPng(src, target), "written": os.path.exists(target)}
    start = vp.ffi.new("GdiplusStartupInput *", {"GdiplusVersion": 1})
    token, image = vp.ffi.new("uintptr_t *"), vp.ffi.new("void **")
    assert vp.lib.GdiplusStartup(token, start, vp.ffi.NULL) == 0
    result["load"] = vp.lib.GdipLoadImageFromFile(src, image)
    result["image_null"] = image[0] == vp.ffi.NULL
    vp.lib.GdiplusShutdown(token[0])
    try:
        vi.destroy_icon(vi.icon_from_file(src))
        result["icon"] = "made"
    except OSError:
        result["icon"] = "refused"
    if queued:
        result["left_in_fifo"] = len(os.read(held, 1 << 16))
    result["alive"] = {k: n for k, n in vp.live_counts().items() if n}
    json.dump(result, open(result_path, "w"))
""")


@pytest.fixture(params=["fifo-without-writer", "fifo-with-writer", "folder", "socket",
                        "device"])
def not_a_file(request, tmp_path):
    """A source path that names something other than a regular file."""
    path = tmp_path / "s"  # short: a socket's path has a small limit
    kind = request.param
    if kind.startswith("fifo"):
        os.mkfifo(path)
    elif kind == "folder":
        path.mkdir()
    elif kind == "device":
        try:  # our own node for the null device, in the test's own folder
            os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        except PermissionError:
            pytest.skip("device nodes cannot be made here")
    if kind == "socket":
        with socket.socket(socket.AF_UNIX) as listener:
            listener.bind(str(path))
            listener.listen()
            yield kind, path
    else:
        yield kind, path


def test_a_source_that_is_not_a_regular_file_is_refused_at_once(not_a_file, tmp_path):
    kind, path = not_a_file
    queued = tmp_path / "queued.png"
    queued.write_bytes(PICTURES["png-rgba"])
    target = tmp_path / "out.png"
    result = run_child(tmp_path, NOT_A_FILE, {
        "source": str(path), "target": str(target),
        "queued": str(queued) if kind == "fifo-with-writer" else None})
    assert code_name(result["save"]) == "SaveImageFailedError"
    assert not result["written"]
    assert result["load"] != 0 and result["image_null"]
    assert result["icon"] == "refused"
    if kind == "fifo-with-writer":
        # Refused before anything was read: the picture is still in the FIFO.
        assert result["left_in_fifo"] == len(PICTURES["png-rgba"])
    assert result["alive"] == {}


# ---- fork ------------------------------------------------------------------------------------

# Threads call every service without pause while the main thread forks; each child calls every
# service once and must finish in time. A child forked in the middle of a lock's hold, of a
# first-use set-up, or after its thread ran OpenMP loops on a pool of threads, would hang.
FORK_UNDER_LOAD = SERVICES + textwrap.dedent("""
    import multiprocessing, shutil, subprocess, time

    HOW, BURST, FORKS, LIMIT = INPUTS["how"], 4, INPUTS["forks"], INPUTS["limit"]
    stop = threading.Event()
    worker_bad = []

    def work(i):
        while not stop.is_set():
            worker_bad.extend(every_service(f"w{i}"))

    def child_status(tag):
        before = vp.live_counts()
        bad = every_service(tag)
        return 0 if not bad and vp.live_counts() == before else 3

    def in_preexec(tag):
        if child_status(tag) != 0:
            raise RuntimeError("a service failed in the forked child")

    def wait(pid):
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            got, status = os.waitpid(pid, os.WNOHANG)
            if got:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.01)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return "hung"

    def start(n):  # a forked child calling every service; gives what waits for its status
        tag = f"c{n}"
        if HOW == "os.fork":
            pid = os.fork()
            if pid == 0:
                os._exit(child_status(tag))
            return lambda: wait(pid)
        if HOW == "multiprocessing":
            p = multiprocessing.get_context("fork").Process(
                target=lambda: sys.exit(child_status(tag)))
            p.start()

            def finished():
                p.join(LIMIT)
                if p.is_alive():
                    p.kill()
                    p.join()
                    return "hung"
                return p.exitcode
            return finished
        try:  # the child runs the services before it starts the program
            status = subprocess.run([shutil.which("true")], preexec_fn=lambda: in_preexec(tag),
                                    timeout=LIMIT).returncode
        except subprocess.SubprocessError as e:
            status = type(e).__name__
        return lambda: status

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    # A burst of forks while the workers set the fonts up and make their first calls, then
    # more after the forking thread has made a GIF palette of its own.
    burst = []
    for n in range(BURST):
        burst.append(start(n))
        time.sleep(0.003)
    statuses = [finished() for finished in burst]
    every_service("main")
    statuses += [start(n)() for n in range(BURST, FORKS)]
    stop.set()
    for t in threads:
        t.join()
    done({"statuses": statuses, "worker_bad": worker_bad})
""")


# GCC 12's AddressSanitizer allocator is not fork-safe: a child forked while other threads
# allocate can hang in the allocator's own lock, whatever the library does.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps its lock across a fork")
@pytest.mark.parametrize("how", ["os.fork", "multiprocessing", "preexec_fn"])
def test_a_child_forked_while_threads_are_in_every_service_can_call_every_service(
        how, service_inputs, tmp_path):
    # Several OpenMP threads whatever the machine, as on a machine with several cores.
    result = run_child(tmp_path, FORK_UNDER_LOAD,
                       {**service_inputs, "how": how, "forks": 8, "limit": FORKED_SECONDS},
                       env={"OMP_NUM_THREADS": "4"})
    assert result["statuses"] == [0] * 8
    assert result["worker_bad"] == []
    assert result["alive"] == {}


GIF_THEN_FORK = SERVICES + textwrap.dedent("""
    import ctypes, time

    def tasks():
        return len(os.listdir("/proc/self/task"))

    gomp = ctypes.CDLL("libgomp.so.1")  # the OpenMP runtime libimagequant runs on
    gomp.omp_set_num_threads(3)  # the host's own setting for this thread
    threads_before = tasks()
    code, parent_gif = icon_bytes("image/gif")
    result = {"code": code, "threads_added": tasks() - threads_before,
              "own_setting": gomp.omp_get_max_threads()}
    other = []
    t = threading.Thread(target=lambda: other.append(gomp.omp_get_max_threads()))
    t.start()
    t.join()
    result["other_thread_setting"] = other[0]

    pid = os.fork()
    if pid == 0:
        code, child_gif = icon_bytes("image/gif")
        os._exit(0 if code == lib.NoError and child_gif == parent_gif else 3)
    deadline = time.monotonic() + INPUTS["limit"]
    status = "hung"
    while time.monotonic() < deadline:
        got, raw = os.waitpid(pid, os.WNOHANG)
        if got:
            status = os.waitstatus_to_exitcode(raw)
            break
        time.sleep(0.01)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    result["child"] = status
    done(result)
""")


def test_a_gif_palette_made_before_a_fork_leaves_the_child_able_to_make_one(service_inputs,
                                                                            tmp_path):
    result = run_child(tmp_path, GIF_THEN_FORK, {**service_inputs, "limit": FORKED_SECONDS},
                       env={"OMP_NUM_THREADS": "4"})
    assert code_name(result["code"]) == "NoError"
    assert result["child"] == 0
    # The palette is made on the calling thread alone: no OpenMP threads stay behind...
    assert result["threads_added"] == 0
    # ...and neither that thread's OpenMP setting nor any other thread's changed.
    assert result["own_setting"] == 3
    assert result["other_thread_setting"] == 4
    assert result["alive"] == {}


# ---- a null cell for the icon's bytes ------------------------------------------------------

NULL_OUT_BYTES = textwrap.dedent("""
    import json, sys
    from veltrane_tools import icons as vi
    from veltrane_tools import platform as vp
    from veltrane import ffi, lib

    with_length = json.loads(sys.argv[2])["with_length"]
    icon = vi.icon_from_bgra(16, 16, bytes(range(256)) * 4)
    before = vp.live_counts()
    length = ffi.new("uint32_t *", 0xA5A5A5A5)
    with vp.trace() as calls:
        code = lib.GetIconAsBytes("image/png", ffi.cast("void *", icon), ffi.NULL,
                                  length if with_length else ffi.NULL)
    result = {"code": code, "calls": calls, "length": length[0],
              "same_counts": vp.live_counts() == before}
    vi.destroy_icon(icon)
    json.dump(result, open(sys.argv[1], "w"))
""")


@pytest.mark.parametrize("with_length", [True, False], ids=["with-length-cell", "no-length-cell"])
def test_a_null_cell_for_the_bytes_gives_get_encoder_failed_before_anything_is_made(
        with_length, tmp_path):
    result = run_child(tmp_path, NULL_OUT_BYTES, {"with_length": with_length})
    assert code_name(result["code"]) == "GetEncoderFailedError"
    assert result["calls"] == []  # no platform call at all: no session, nothing made
    assert result["length"] == 0xA5A5A5A5
    assert result["same_counts"]


# ---- small thread stacks ---------------------------------------------------------------------

AVATARS = {"latin": ("AB", 40, 96), "arabic": ("مح", 40, 96), "devanagari": ("क्ष", 40, 96),
           "cjk": ("山田", 30, 96), "emoji": ("😀", 48, 96), "outlines": ("W", 1500, 1600)}

# Everything on one thread with a 128 KiB stack (musl's default), in a fresh process, so that
# every first use (the font set-up, the first glyph, each codec) happens on that thread. The
# avatars come first: the first one sets the fonts up.
SMALL_STACK = SERVICES + textwrap.dedent("""
    # A line as each case starts and one as it ends, so that a crash names its case.
    progress = open(INPUTS["progress"], "w", buffering=1)

    def case(name, run):
        progress.write(json.dumps([name]) + "\\n")
        progress.write(json.dumps([name, run()]) + "\\n")

    def all_cases():
        for name, (text, em, size) in INPUTS["avatars"].items():
            target = os.path.join(OUT, f"avatar-{name}.png")
            case(f"avatar-{name}", lambda: [lib.CreateAvatarFromInitials(
                target, text, ffi.NULL, em, size, [51, 102, 153]), target])
        for name, src in SOURCES.items():
            target = os.path.join(OUT, f"{name}.png")
            case(f"save-{name}", lambda: [lib.SaveBitmapAsPng(src, target), target])
            case(f"validate-{name}", lambda: [lib.ValidateImage(BYTES[name], len(BYTES[name]))])
        for mime in MIMES:
            target = os.path.join(OUT, "icon." + mime.split("/")[1])
            def encode():
                code, data = icon_bytes(mime)
                open(target, "wb").write(data)
                return [code, target]
            case(f"icon-{mime}", encode)

    threading.stack_size(INPUTS["stack"])
    t = threading.Thread(target=all_cases)
    t.start()
    t.join()
    done({})
""")

SMALL_STACK_CASES = ([f"avatar-{name}" for name in AVATARS]
                     + [f"{what}-{name}" for name in PICTURES for what in ("save", "validate")]
                     + [f"icon-{mime}" for mime in MIMES])


@pytest.fixture(scope="module")
def small_stack_run(tmp_path_factory) -> dict:
    """Runs every case in one child on a 128 KiB thread: what each case gave, and under
    "died" how the child ended if it did not finish."""
    tmp = tmp_path_factory.mktemp("small-stack")
    (tmp / "out").mkdir()
    progress = tmp / "progress.jsonl"
    inputs = {"out": str(tmp / "out"), "sources": write_pictures(tmp / "src"), "mimes": MIMES,
              "avatars": AVATARS, "stack": 128 * 1024, "progress": str(progress)}
    died, alive = None, None
    try:
        # Many OpenMP threads, as on a machine with many cores: libimagequant's scratch on the
        # stack grows with their number.
        env = {"OMP_NUM_THREADS": "16"}
        if SANITIZED:
            # LeakSanitizer's exit-time tracer has crashed in its own code while stopping this
            # child's threads; what is alive is counted by the child itself.
            env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        alive = run_child(tmp, SMALL_STACK, inputs, env=env)["alive"]
    except AssertionError as e:
        died = str(e)
    lines = [json.loads(line) for line in progress.read_text().splitlines()]
    results = {line[0]: line[1] for line in lines if len(line) == 2}
    results["alive"] = alive
    if died:
        results["died"] = f"{died}, in {lines[-1][0] if lines else 'the set-up'}"
    return results


@pytest.mark.parametrize("case", SMALL_STACK_CASES)
def test_every_service_works_on_a_thread_with_a_128_kib_stack(case, small_stack_run):
    if case not in small_stack_run:
        pytest.fail(f"not run: the child died: {small_stack_run.get('died')}")
    got = small_stack_run[case]
    if case.startswith("validate-"):
        assert got == [1]
        return
    code, target = got
    assert code_name(code) == "NoError"
    with Image.open(target) as written:
        written.load()
        if case.startswith("icon-"):
            assert written.size == (256, 256)
        elif case.startswith("save-"):
            with Image.open(io.BytesIO(PICTURES[case.removeprefix("save-")])) as source:
                assert written.size == source.size


def test_the_small_stack_cases_leave_nothing_alive(small_stack_run):
    assert "died" not in small_stack_run, small_stack_run["died"]
    assert small_stack_run["alive"] == {}


# ---- paths with a null character -------------------------------------------------------------

@pytest.mark.parametrize("kind", [str, bytes, pathlib.Path])
def test_an_icon_file_path_with_a_null_character_is_refused(kind, tmp_path):
    (tmp_path / "a.ico").write_bytes(PICTURES["ico-png"])
    before = vi.live_gdi_handles()
    name = str(tmp_path / "a.ico") + "\0.txt"
    with pytest.raises(ValueError):
        vi.icon_from_file(os.fsencode(name) if kind is bytes else kind(name))
    assert vi.live_gdi_handles() == before


@pytest.mark.parametrize("argv", [
    ["convert", "a.png", "x.png\0.txt"],
    ["convert", "a.png\0.txt", "x.png"],
    ["convert", "a.png", "-o", "out\0x"],
    ["avatar", "x.png\0.txt", "--initials", "AB"],
    ["icon", "a.ico\0.txt", "x.png"],
    ["icon", "a.ico", "x.png\0.txt"],
    ["validate", "a.png\0.txt"],
], ids=lambda argv: "-".join(a.replace("\0", "NUL") for a in argv))
def test_the_command_line_refuses_a_path_with_a_null_character_and_does_nothing(
        argv, tmp_path, monkeypatch, capsys):
    (tmp_path / "a.png").write_bytes(PICTURES["png-rgba"])
    (tmp_path / "a.ico").write_bytes(PICTURES["ico-png"])
    monkeypatch.chdir(tmp_path)
    before = sorted(os.listdir(tmp_path))
    try:
        status = veltrane_cli.main(argv)
    except SystemExit as ended:
        status = ended.code
    assert status == 2  # a wrong command line: nothing is done
    assert "nul" in capsys.readouterr().err.lower()
    assert sorted(os.listdir(tmp_path)) == before
