"""The veltrane command names the cause of a failure, found from the system and the file
itself after a failed code; refuses targets that are not named .png and folders it would have
to make; names the real size limits. Through the installed console script."""

from __future__ import annotations

import contextlib
import json
import os
import pathlib
import shutil
import struct
import subprocess
import tempfile
import zlib

import pytest

import veltrane_tools as vt

from imagetools import encoded, gradient, png_chunk, rgba
from test_cli import VELTRANE, run, run_json, text

MEANING = vt.describe(8)


def png_claiming(width: int, height: int) -> bytes:
    """A PNG whose header claims width by height and whose data is a single row."""
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr)
            + png_chunk(b"IDAT", zlib.compress(bytes(1 + 3 * min(width, 64))))
            + png_chunk(b"IEND", b""))


JPEG = encoded(gradient(40, 30), "JPEG")
PNG = encoded(gradient(40, 30, alpha=True), "PNG")

# Sources that do not convert, and the cause the command must name.
SOURCES = {
    "missing": (None, "there is no such file"),
    "empty": (b"", "it is empty"),
    "text": (b"no picture here\n" * 10, "it is not a picture: it does not start as any "
                                         "image format does"),
    "pdf": (b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n" + bytes(200),
            "it is in the PDF format, which veltrane does not read"),
    "psd": (b"8BPS\0\1" + bytes(100),
            "it is in the Photoshop (PSD) format, which veltrane does not read"),
    "avif": (b"\0\0\0\x20ftypavif" + bytes(100),
             "it is in the AVIF format, which veltrane does not read"),
    "svg": (b'<?xml version="1.0"?>\n<svg xmlns="http://www.w3.org/2000/svg"/>',
            "it is in the SVG format, which veltrane does not read"),
    "cut png": (PNG[:len(PNG) // 2], "it is a damaged PNG file: it starts as PNG does but does "
                                     "not load whole"),
    "cut jpeg": (JPEG[:300], "it is a damaged JPEG file"),
    "gif header only": (b"GIF89a" + bytes(10), "it is a damaged GIF file"),
    "broken webp": (b"RIFF\x20\0\0\0WEBPVP8 " + bytes(20), "it is a damaged WebP file"),
    "huge png": (png_claiming(20000, 20000), "it is a PNG picture of 20000x20000 pixels, more "
                                             "than veltrane's limit of 2^28 (268,435,456) "
                                             "pixels"),
}


@pytest.mark.parametrize("case", SOURCES)
def test_a_source_that_does_not_convert_is_said_why(tmp_path, case):
    data, cause = SOURCES[case]
    src, dst = tmp_path / "source.img", tmp_path / "out.png"
    if data is not None:
        src.write_bytes(data)
    code, doc = run_json("convert", src, dst)
    assert code == 1
    entry = doc["files"][0]
    assert entry["detail"].startswith(cause), entry["detail"]
    assert (entry["code"], entry["ok"]) == (8, False) and not dst.exists()
    done = run("convert", src, dst)
    assert f"failed {src}: {cause}".encode() in done.stderr
    assert f"; SaveImageFailedError: {MEANING}".encode() in done.stderr


def test_a_link_to_nothing_is_said_to_be_one(tmp_path):
    (tmp_path / "link.png").symlink_to(tmp_path / "gone.png")
    code, doc = run_json("convert", tmp_path / "link.png", tmp_path / "out.png")
    assert code == 1
    assert doc["files"][0]["detail"] == "it is a symbolic link to a file that does not exist"


def test_a_pipe_as_a_source_is_refused_without_waiting_for_a_writer(tmp_path):
    os.mkfifo(tmp_path / "pipe.png")
    good = tmp_path / "good.png"
    good.write_bytes(PNG)
    code, doc = run_json("convert", tmp_path / "pipe.png", good, "-o", tmp_path / "out")
    assert code == 1
    pipe, ok = doc["files"]
    assert pipe["detail"] == "it is not an ordinary file (a device, a pipe or a socket)"
    assert ok["ok"] and sorted(p.name for p in (tmp_path / "out").iterdir()) == ["good.png"]


# ---- targets on file systems that refuse them ------------------------------------------

@contextlib.contextmanager
def mounted_tmpfs(options: str):
    """A tmpfs of our own in a temporary folder, unmounted afterwards; skips where this
    process may not mount."""
    folder = tempfile.mkdtemp(prefix="veltrane-mount.")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", folder],
                          capture_output=True, text=True)
    if done.returncode != 0:
        os.rmdir(folder)
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    try:
        yield pathlib.Path(folder)
    finally:
        subprocess.run(["umount", folder], check=True)
        os.rmdir(folder)


def fill(folder: pathlib.Path) -> None:
    fd = os.open(folder / "filler", os.O_WRONLY | os.O_CREAT)
    try:
        while os.write(fd, bytes(4096)):
            pass
    except OSError:
        pass  # full
    finally:
        os.close(fd)


@pytest.mark.parametrize("command", ["convert", "avatar"])
def test_a_full_disk_is_named(tmp_path, command):
    src = tmp_path / "photo.png"
    src.write_bytes(encoded(gradient(300, 200), "PNG"))
    with mounted_tmpfs("size=256k") as disk:
        fill(disk)
        target = disk / "out.png"
        args = ([src, target] if command == "convert"
                else [target, "--initials", "AB", "--size", "512"])
        code, doc = run_json(command, *args)
        detail = doc["files"][0]["detail"] if command == "convert" else doc["detail"]
        assert code == 1 and not target.exists()
        assert detail.startswith(f"the disk is full: no room in {disk}"), detail
        assert "(ENOSPC)" in detail


@pytest.mark.parametrize("command", ["convert", "avatar"])
def test_a_read_only_folder_is_named_with_the_os_error(tmp_path, command):
    src = tmp_path / "photo.png"
    src.write_bytes(PNG)
    with mounted_tmpfs("size=1m,ro") as folder:
        target = folder / "out.png"
        args = [src, target] if command == "convert" else [target, "--initials", "AB"]
        code, doc = run_json(command, *args)
        detail = doc["files"][0]["detail"] if command == "convert" else doc["detail"]
        assert code == 1
        assert detail == f"cannot write in the folder {folder}: Read-only file system (EROFS)"


def without_permission_override() -> list[str]:
    """A command prefix under which file permissions hold: root keeps its identity (and so
    its interpreter) but loses the capabilities that pass every permission check."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("setpriv (util-linux) is needed to drop root's permission override")
    return [setpriv, "--bounding-set", "-dac_override,-dac_read_search"]


def test_files_the_user_may_not_read_or_write_are_named(tmp_path):
    secret = tmp_path / "secret.png"
    secret.write_bytes(PNG)
    secret.chmod(0o000)
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o555)
    good = tmp_path / "good.png"
    good.write_bytes(PNG)

    def convert(src, dst):
        done = subprocess.run([*without_permission_override(), str(VELTRANE), "convert",
                               str(src), str(dst), "--json"], capture_output=True, timeout=60)
        assert done.returncode == 1, done.stderr
        return json.loads(done.stdout)["files"][0]["detail"]

    assert convert(secret, tmp_path / "out.png") == ("it cannot be read: Permission denied "
                                                     "(EACCES)")
    assert convert(good, locked / "out.png") == (f"cannot write in the folder {locked}: "
                                                 "Permission denied (EACCES)")
    assert list(locked.iterdir()) == [] and not (tmp_path / "out.png").exists()


# ---- names and folders -----------------------------------------------------------------

@pytest.mark.parametrize("name", ["out.jpg", "out", "out.png.bak", "out.PNG.tmp"])
@pytest.mark.parametrize("command", ["convert", "avatar"])
def test_a_target_not_named_png_is_refused_unless_asked_for(tmp_path, name, command):
    src = tmp_path / "in.bmp"
    src.write_bytes(encoded(gradient(12, 10), "BMP"))
    target = tmp_path / name
    args = [src, target] if command == "convert" else [target, "--initials", "AB"]
    done = run(command, *args)
    assert done.returncode == 2 and not target.exists()
    assert b"does not end in .png" in done.stderr and b"--any-name" in done.stderr
    done = run(command, *args, "--any-name")
    assert done.returncode == 0, done.stderr
    assert target.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


@pytest.mark.parametrize("name", ["out.png", "OUT.PNG", "out.Png"])
def test_any_letter_case_of_png_is_a_png_name(tmp_path, name):
    src = tmp_path / "in.bmp"
    src.write_bytes(encoded(gradient(12, 10), "BMP"))
    assert run("convert", src, tmp_path / name).returncode == 0


def test_convert_makes_no_folder_but_the_one_given_with_o(tmp_path):
    src = tmp_path / "in.bmp"
    src.write_bytes(encoded(gradient(12, 10), "BMP"))
    done = run("convert", src, tmp_path / "missing" / "out.png")
    assert done.returncode == 2 and b"missing does not exist" in done.stderr
    assert not (tmp_path / "missing").exists()
    done = run("convert", src, "-o", tmp_path / "deeper" / "new")
    assert done.returncode == 2 and b"its parent" in done.stderr
    assert not (tmp_path / "deeper").exists()
    done = run("convert", src, "-o", tmp_path / "new")
    assert done.returncode == 0
    assert (rgba(tmp_path / "new" / "in.png") == rgba(src)).all()


@pytest.mark.parametrize("args, words", [
    (["--size", "100000"], "--size can be at most 16384: a picture holds at most 2^28 pixels"),
    (["--size", "16385"], "--size can be at most 16384"),
    (["--font-size", "40000"], "--font-size can be at most 32768"),
])
def test_sizes_past_the_platform_limits_name_the_limit(tmp_path, args, words):
    code, doc = run_json("avatar", tmp_path / "a.png", "--initials", "AB", *args)
    assert code == 2 and doc["error"].startswith(words)
    assert list(tmp_path.iterdir()) == []


def test_the_largest_font_size_is_drawn(tmp_path):
    # At the limit the text is laid out (and clipped to the square); one past it is refused.
    code, doc = run_json("avatar", tmp_path / "a.png", "--initials", "A", "--size", "64",
                         "--font-size", "32768")
    assert code == 0, doc
    assert text(run("avatar", tmp_path / "b.png", "--initials", "A", "--font-size",
                    "32769"))[1].count("at most 32768") == 1
