"""The veltrane command end to end, through the installed console script: every subcommand's
success and failure paths, exit statuses, --json documents, threads and the progress bar."""

from __future__ import annotations

import json
import os
import pathlib
import pty
import subprocess
import sysconfig

import numpy as np
import pytest
from PIL import Image

import veltrane_tools as vt

from imagetools import encoded, gradient, rgba

VELTRANE = pathlib.Path(sysconfig.get_path("scripts")) / "veltrane"
SUBCOMMANDS = ["convert", "avatar", "validate", "icon"]


def run(*args, stdin: bytes | None = None, cwd=None) -> subprocess.CompletedProcess:
    return subprocess.run([str(VELTRANE), *map(str, args)], input=stdin, capture_output=True,
                          cwd=cwd, timeout=120)


def run_json(*args, **kw) -> tuple[int, dict]:
    done = run(*args, "--json", **kw)
    return done.returncode, json.loads(done.stdout)


def text(done: subprocess.CompletedProcess) -> tuple[str, str]:
    return done.stdout.decode(), done.stderr.decode()


def run_on_terminal(*args) -> tuple[int, str]:
    """Runs with standard output and error on a pseudo-terminal, and collects what it shows."""
    master, slave = pty.openpty()
    env = {**os.environ, "TERM": "xterm-256color", "COLUMNS": "120"}
    proc = subprocess.Popen([str(VELTRANE), *map(str, args)], stdin=subprocess.DEVNULL,
                            stdout=slave, stderr=slave, env=env)
    os.close(slave)
    chunks = []
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:  # the terminal closed with the process
            break
        if not data:
            break
        chunks.append(data)
    os.close(master)
    return proc.wait(timeout=120), b"".join(chunks).decode(errors="replace")


def test_the_console_script_is_installed():
    assert VELTRANE.is_file() and os.access(VELTRANE, os.X_OK)


# ---- help ------------------------------------------------------------------------------

def test_help_shows_an_example_for_every_subcommand():
    done = run("--help")
    out, _ = text(done)
    assert done.returncode == 0
    for command in SUBCOMMANDS:
        assert f"\n  veltrane {command} " in out, command


@pytest.mark.parametrize("command", SUBCOMMANDS)
def test_each_subcommand_help_has_its_own_examples_and_json(command):
    done = run(command, "--help")
    out, _ = text(done)
    assert done.returncode == 0
    examples = out.split("examples:")[1]
    assert f"veltrane {command} " in examples and "--json" in out
    others = [c for c in SUBCOMMANDS if c != command]
    assert not any(f"veltrane {c} " in examples for c in others)


@pytest.mark.parametrize("args", [[], ["nonsense"], ["convert"], ["validate"], ["icon", "a"]])
def test_a_wrong_command_line_exits_2(args):
    done = run(*args)
    assert done.returncode == 2 and b"usage:" in done.stderr


# ---- convert ---------------------------------------------------------------------------

SOURCES = {
    "photo.jpg": lambda: encoded(gradient(64, 48), "JPEG", quality=90),
    "screen.bmp": lambda: encoded(gradient(64, 48), "BMP"),
    "badge.png": lambda: encoded(gradient(40, 30, alpha=True), "PNG"),
    "anim.gif": lambda: encoded(gradient(32, 32, "P"), "GIF"),
    "scan.tiff": lambda: encoded(gradient(20, 60), "TIFF"),
    "sticker.webp": lambda: encoded(gradient(33, 17, alpha=True), "WEBP", lossless=True),
}
LOSSLESS = {"screen.bmp", "badge.png", "anim.gif", "scan.tiff", "sticker.webp"}


@pytest.fixture
def sources(tmp_path) -> pathlib.Path:
    folder = tmp_path / "sources"
    folder.mkdir()
    for name, make in SOURCES.items():
        (folder / name).write_bytes(make())
    return folder


def test_convert_a_folder_into_a_folder(tmp_path, sources):
    done = run("convert", sources, "-o", tmp_path / "png")
    out, err = text(done)
    assert done.returncode == 0, err
    for name in SOURCES:
        target = tmp_path / "png" / (pathlib.Path(name).stem + ".png")
        assert target.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
        ours, theirs = rgba(target), rgba(sources / name)
        assert ours.shape == theirs.shape
        if name in LOSSLESS:
            assert np.array_equal(ours, theirs), name
        assert f"converted {sources / name} -> {target}" in out
    assert out.splitlines()[-1].startswith(f"{len(SOURCES)} of {len(SOURCES)} converted, 0 failed")


def test_convert_one_file_to_a_named_target_and_into_a_folder(tmp_path, sources):
    done = run("convert", sources / "screen.bmp", tmp_path / "named.png")
    assert done.returncode == 0
    assert np.array_equal(rgba(tmp_path / "named.png"), rgba(sources / "screen.bmp"))
    (tmp_path / "here").mkdir()
    done = run("convert", sources / "screen.bmp", sources / "badge.png", tmp_path / "here")
    assert done.returncode == 0
    assert sorted(p.name for p in (tmp_path / "here").iterdir()) == ["badge.png", "screen.png"]


def test_sources_sharing_a_stem_keep_their_whole_names(tmp_path, sources):
    (sources / "photo.bmp").write_bytes((sources / "screen.bmp").read_bytes())
    done = run("convert", sources / "photo.jpg", sources / "photo.bmp", sources / "badge.png",
               "-o", tmp_path / "out")
    assert done.returncode == 0
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == [
        "badge.png", "photo.bmp.png", "photo.jpg.png"]


def test_failures_name_the_file_say_what_the_code_means_and_exit_1(tmp_path, sources):
    broken = tmp_path / "broken.jpg"
    broken.write_bytes((sources / "photo.jpg").read_bytes()[:200])
    missing = tmp_path / "missing.png"
    done = run("convert", sources / "badge.png", broken, missing, "-o", tmp_path / "out")
    out, err = text(done)
    assert done.returncode == 1
    meaning = vt.describe(8)
    assert (f"failed {broken}: it is a damaged JPEG file: it starts as JPEG does but does not "
            f"load whole (cut short or broken inside); SaveImageFailedError: {meaning}") in err
    assert f"failed {missing}: there is no such file; SaveImageFailedError: {meaning}" in err
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["badge.png"]
    assert "1 of 3 converted, 2 failed" in out


def test_convert_json_lists_every_file_in_order(tmp_path, sources):
    broken = sources / "zz-broken.png"
    broken.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(30))
    code, doc = run_json("convert", sources, "-o", tmp_path / "out", "-j", "3")
    assert code == 1
    assert (doc["command"], doc["ok"], doc["converted"], doc["failed"]) == (
        "convert", False, len(SOURCES), 1)
    names = sorted([*SOURCES, broken.name])
    assert [pathlib.Path(f["source"]).name for f in doc["files"]] == names
    for f in doc["files"]:
        expect = 8 if f["source"] == str(broken) else 5
        assert (f["code"], f["name"], f["meaning"]) == (expect, vt.code_name(expect),
                                                        vt.describe(expect))
        assert f["ok"] is (expect == 5) and pathlib.Path(f["target"]).exists() is f["ok"]


def test_four_threads_write_the_same_files_as_one(tmp_path):
    folder = tmp_path / "fifty"
    folder.mkdir()
    rng = np.random.default_rng(50)
    formats = [("png", "PNG", {}), ("bmp", "BMP", {}), ("jpg", "JPEG", {"quality": 85}),
               ("gif", "GIF", {}), ("tif", "TIFF", {}), ("webp", "WEBP", {"lossless": True})]
    for i in range(50):
        ext, fmt, options = formats[i % len(formats)]
        w, h = (int(v) for v in rng.integers(8, 200, 2))
        image = Image.fromarray(rng.integers(0, 256, (h, w, 3), dtype=np.uint8))
        image = image.convert("P") if fmt == "GIF" else image
        image.save(folder / f"image{i:02}.{ext}", fmt, **options)
    one = run("convert", folder, "-o", tmp_path / "j1", "-j", "1")
    four = run("convert", folder, "-o", tmp_path / "j4", "-j", "4")
    assert one.returncode == four.returncode == 0
    files1 = {p.name: p.read_bytes() for p in (tmp_path / "j1").iterdir()}
    files4 = {p.name: p.read_bytes() for p in (tmp_path / "j4").iterdir()}
    assert len(files1) == 50 and files1 == files4
    assert "on 4 threads" in text(four)[0] and "on 1 thread" in text(one)[0]


def _refusals(tmp_path: pathlib.Path, sources: pathlib.Path):
    (tmp_path / "link.png").symlink_to(sources / "badge.png")
    os.link(sources / "screen.bmp", tmp_path / "hard.png")
    return {
        "the same path": [sources / "badge.png", sources / "badge.png"],
        "a symlink to the source": [sources / "badge.png", tmp_path / "link.png"],
        "a hard link to the source": [sources / "screen.bmp", tmp_path / "hard.png"],
        "into the sources' own folder": [sources, "-o", sources],
    }


@pytest.mark.parametrize("case", ["the same path", "a symlink to the source",
                                  "a hard link to the source", "into the sources' own folder"])
def test_a_target_that_is_a_source_is_refused_and_nothing_is_written(tmp_path, sources, case):
    args = _refusals(tmp_path, sources)[case]
    before = {p: p.read_bytes() for p in [*sources.iterdir(), *tmp_path.iterdir()] if p.is_file()}
    listing = sorted(tmp_path.rglob("*"))
    done = run("convert", *args)
    assert done.returncode == 2
    assert b"refusing to write" in done.stderr and b"source" in done.stderr
    assert sorted(tmp_path.rglob("*")) == listing
    assert {p: p.read_bytes() for p in before} == before


@pytest.mark.parametrize("args, words", [
    (["{src}/screen.bmp"], b"needs a source and a target"),
    (["{src}/screen.bmp", "{src}/badge.png", "{tmp}/nofolder"], b"is not a folder"),
    (["{src}", "{tmp}/x.png"], b"is not a folder"),
    (["{src}", "-o", "{src}/screen.bmp"], b"is not a folder"),
    (["{src}/screen.bmp", "-o", "{tmp}/o", "-j", "0"], b"-j needs"),
])
def test_unusable_convert_lines_exit_2_and_write_nothing(tmp_path, sources, args, words):
    listing = sorted(tmp_path.rglob("*"))
    done = run("convert", *[a.format(src=sources, tmp=tmp_path) for a in args])
    assert done.returncode == 2 and words in done.stderr
    assert sorted(tmp_path.rglob("*")) == listing


def test_two_sources_for_one_target_are_refused(tmp_path, sources):
    (tmp_path / "again").mkdir()
    (tmp_path / "again" / "photo.jpg").write_bytes((sources / "photo.jpg").read_bytes())
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "photo.jpg").write_bytes((sources / "photo.jpg").read_bytes())
    done = run("convert", tmp_path / "again" / "photo.jpg", tmp_path / "other" / "photo.jpg",
               "-o", tmp_path / "out")
    assert done.returncode == 2 and b"would both be written" in done.stderr
    assert not (tmp_path / "out").exists()


def test_a_terminal_gets_a_progress_bar_and_a_summary(tmp_path, sources):
    (sources / "broken.gif").write_bytes(b"GIF89a" + bytes(10))
    code, shown = run_on_terminal("convert", sources, "-o", tmp_path / "out", "-j", "2")
    assert code == 1
    assert "━" in shown and f"{len(SOURCES) + 1}/{len(SOURCES) + 1}" in shown
    assert "converted " + str(sources) not in shown  # no per-file lines on a terminal
    assert "failed " + str(sources / "broken.gif") in shown
    assert f"{len(SOURCES)} of {len(SOURCES) + 1} converted, 1 failed" in shown


# ---- avatar ----------------------------------------------------------------------------

def argb_at(path: pathlib.Path, x: int, y: int) -> int:
    r, g, b, a = (int(v) for v in rgba(path)[y, x])
    return (a << 24) | (r << 16) | (g << 8) | b


def test_avatar_from_a_name(tmp_path):
    out = tmp_path / "ada.png"
    code, doc = run_json("avatar", out, "--name", "Ada Lovelace")
    assert code == 0 and doc["ok"] and doc["initials"] == "AL"
    rgb = vt.color_from_name("Ada Lovelace")
    assert doc["color"] == vt.to_hex(rgb) and doc["size"] == 128
    assert doc["font_size"] == vt.fitting_font_size("AL", 128)
    with Image.open(out) as im:
        assert im.size == (128, 128)
    assert argb_at(out, 64, 3) == 0xFF000000 | (rgb[0] << 16) | (rgb[1] << 8) | rgb[2]
    assert argb_at(out, 0, 0) == 0


def test_avatar_with_given_initials_colour_and_sizes(tmp_path):
    out = tmp_path / "ab.png"
    done = run("avatar", out, "--initials", "AB", "--color", "#336699", "--size", "100",
               "--font-size", "40", "--font", "DejaVu Sans")
    assert done.returncode == 0
    assert text(done)[0].strip() == (f"wrote {out} (100x100, initials AB, colour #336699, "
                                     "font size 40)")
    assert argb_at(out, 50, 3) == 0xFF336699 and argb_at(out, 99, 99) == 0


def test_the_same_name_draws_the_same_avatar(tmp_path):
    for name in ("one.png", "two.png"):
        assert run("avatar", tmp_path / name, "--name", "山田 太郎").returncode == 0
    assert (tmp_path / "one.png").read_bytes() == (tmp_path / "two.png").read_bytes()


@pytest.mark.parametrize("args, status, words", [
    (["--name", "   "], 2, b"gives no initials"),
    (["--name", "-- !"], 2, b"gives no initials"),
    (["--initials", ""], 2, b"needs some text"),
    (["--name", "A B", "--color", "blue"], 2, b"not a colour"),
    (["--name", "A B", "--size", "0"], 2, b"--size needs"),
    (["--name", "A B", "--font-size", "-3"], 2, b"--font-size needs"),
    ([], 2, b"one of the arguments --initials --name is required"),
    (["--name", "A B", "--initials", "AB"], 2, b"not allowed with"),
])
def test_unusable_avatar_lines_exit_2_and_write_nothing(tmp_path, args, status, words):
    done = run("avatar", tmp_path / "a.png", *args)
    assert done.returncode == status and words in done.stderr
    assert list(tmp_path.iterdir()) == []


def test_an_avatar_that_cannot_be_written_says_why_and_exits_1(tmp_path):
    target = tmp_path / "no-such-folder" / "a.png"
    done = run("avatar", target, "--name", "Ada Lovelace")
    assert done.returncode == 1
    assert (f"failed {target}: the folder {target.parent} does not exist; "
            f"SaveBitmapFailedError: {vt.describe(7)}") in text(done)[1]
    code, doc = run_json("avatar", target, "--name", "Ada Lovelace")
    assert code == 1 and doc["ok"] is False and (doc["code"], doc["name"]) == (
        7, "SaveBitmapFailedError")
    assert doc["detail"] == f"the folder {target.parent} does not exist"
    assert not target.parent.exists()


def test_json_reports_a_usage_error_too(tmp_path):
    code, doc = run_json("avatar", tmp_path / "a.png", "--name", " ")
    assert code == 2 and doc == {"command": "avatar", "ok": False,
                                 "error": "the name ' ' gives no initials"}


# ---- validate --------------------------------------------------------------------------

GOOD = {"a.png": (gradient(30, 20, alpha=True), "PNG", {}),
        "b.jpg": (gradient(17, 40), "JPEG", {}),
        "c.bmp": (gradient(5, 9), "BMP", {}),
        "d.webp": (gradient(64, 2), "WEBP", {"lossless": True})}


@pytest.fixture
def good_files(tmp_path) -> dict[pathlib.Path, tuple[int, int]]:
    files = {}
    for name, (image, fmt, options) in GOOD.items():
        path = tmp_path / name
        path.write_bytes(encoded(image, fmt, **options))
        files[path] = image.size
    return files


def test_validate_good_files_with_their_sizes(good_files):
    done = run("validate", *good_files)
    out, _ = text(done)
    assert done.returncode == 0
    lines = out.splitlines()
    for line, (path, (w, h)) in zip(lines, good_files.items(), strict=False):  # then the summary
        assert line.split() == ["valid", str(path), f"{w}x{h}"]
    assert lines[-1] == f"{len(good_files)} of {len(good_files)} valid"


def test_broken_and_missing_files_are_invalid_and_exit_1(tmp_path, good_files):
    png = next(iter(good_files))
    cut = tmp_path / "cut.png"
    cut.write_bytes(png.read_bytes()[:60])
    text_file = tmp_path / "notes.txt"
    text_file.write_text("no picture here\n")
    missing = tmp_path / "missing.gif"
    done = run("validate", png, cut, text_file, missing, tmp_path)
    out, _ = text(done)
    assert done.returncode == 1
    lines = out.splitlines()
    assert lines[0].startswith("valid") and lines[1].split() == ["invalid", str(cut)]
    assert lines[2].split() == ["invalid", str(text_file)]
    assert lines[3].startswith(f"invalid  {missing}  (cannot read it: No such file")
    assert lines[4].startswith(f"invalid  {tmp_path}  (cannot read it:")
    assert lines[5] == "1 of 5 valid"


@pytest.mark.parametrize("data, valid", [(encoded(gradient(12, 7), "GIF"), True),
                                         (b"GIF89a", False), (b"", False)],
                         ids=["gif", "header only", "nothing"])
def test_validate_standard_input(data, valid):
    code, doc = run_json("validate", "-", stdin=data)
    assert code == (0 if valid else 1)
    entry = doc["files"][0]
    assert (entry["file"], entry["valid"], entry["bytes"]) == ("-", valid, len(data))
    assert (entry.get("width"), entry.get("height")) == ((12, 7) if valid else (None, None))
    done = run("validate", "-", stdin=data)
    assert text(done)[0].split() == (["valid", "-", "12x7"] if valid else ["invalid", "-"])


def test_validate_json_for_several_files(tmp_path, good_files):
    broken = tmp_path / "broken.bmp"
    broken.write_bytes(b"BM" + bytes(100))
    code, doc = run_json("validate", *good_files, broken)
    assert code == 1
    assert (doc["command"], doc["ok"], doc["valid"], doc["invalid"]) == ("validate", False,
                                                                         len(good_files), 1)
    sizes = [(f["width"], f["height"]) for f in doc["files"][:-1]]
    assert sizes == list(good_files.values())
    assert doc["files"][-1] == {"file": str(broken), "valid": False, "bytes": 102}


def test_standard_input_is_read_once_only():
    done = run("validate", "-", "-", stdin=b"")
    assert done.returncode == 2 and b"only once" in done.stderr


# ---- icon ------------------------------------------------------------------------------

@pytest.fixture
def ico(tmp_path) -> pathlib.Path:
    path = tmp_path / "app.ico"
    gradient(48, 48, alpha=True).save(path, sizes=[(16, 16), (32, 32), (48, 48)])
    return path


MIMES = {"image/png": b"\x89PNG", "image/bmp": b"BM", "image/jpeg": b"\xff\xd8\xff",
         "image/gif": b"GIF8", "image/tiff": b"II*\0"}


@pytest.mark.parametrize("mime", sorted(MIMES))
def test_icon_in_every_format(tmp_path, ico, mime):
    out = tmp_path / "out.bin"
    code, doc = run_json("icon", ico, out, "--size", "32", "--mime", mime)
    assert code == 0 and doc["ok"] and doc["mime"] == mime
    data = out.read_bytes()
    assert data.startswith(MIMES[mime]) and doc["bytes"] == len(data)
    assert (doc["width"], doc["height"]) == (32, 32)
    with Image.open(out) as im:
        assert im.size == (32, 32)


def test_icon_png_keeps_the_entry_exactly(tmp_path, ico):
    out = tmp_path / "app32.png"
    done = run("icon", ico, out, "--size", "32")
    assert done.returncode == 0
    assert text(done)[0].strip() == f"wrote {out} (image/png, {out.stat().st_size} bytes, 32x32)"
    with Image.open(ico) as im:
        im.size = (32, 32)
        expected = np.asarray(im.convert("RGBA"))
    assert np.array_equal(rgba(out), expected)


@pytest.mark.parametrize("suffix, magic", [(".bmp", b"BM"), (".JPG", b"\xff\xd8"),
                                           (".gif", b"GIF8"), (".tif", b"II*\0"),
                                           (".other", b"\x89PNG")])
def test_the_mime_type_follows_the_output_name(tmp_path, ico, suffix, magic):
    out = tmp_path / ("icon" + suffix)
    assert run("icon", ico, out).returncode == 0
    assert out.read_bytes().startswith(magic)


def test_a_png_icon_at_its_own_size(tmp_path):
    src = tmp_path / "logo.png"
    src.write_bytes(encoded(gradient(24, 20, alpha=True), "PNG"))
    code, doc = run_json("icon", src, tmp_path / "logo.bmp")
    assert code == 0 and (doc["width"], doc["height"], doc["mime"]) == (24, 20, "image/bmp")


def test_an_unknown_mime_type_says_what_the_encoders_take(tmp_path, ico):
    out = tmp_path / "x.png"
    done = run("icon", ico, out, "--mime", "image/PNG")
    _, err = text(done)
    assert done.returncode == 1
    assert f"GetEncoderFailedError: {vt.describe(2)}" in err
    assert "image/bmp, image/jpeg, image/gif, image/tiff, image/png" in err
    assert not out.exists()


@pytest.mark.parametrize("make, words", [
    (lambda p: p.write_bytes(encoded(gradient(8, 8), "JPEG")), "neither a PNG file nor"),
    (lambda p: p.write_bytes(b"\0\0\1\0" + bytes(2)), "no icon could be made"),
    (lambda p: p.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(20)), "no icon could be made"),
    (lambda p: None, "cannot read it"),
], ids=["jpeg", "cut ico", "broken png", "missing"])
def test_sources_that_make_no_icon_exit_1(tmp_path, make, words):
    src, out = tmp_path / "src.bin", tmp_path / "out.png"
    make(src)
    code, doc = run_json("icon", src, out)
    assert code == 1 and doc["ok"] is False and words in doc["error"]
    done = run("icon", src, out)
    assert done.returncode == 1 and f"failed {src}: ".encode() in done.stderr
    assert not out.exists()


def test_icon_refuses_to_overwrite_its_source_and_size_on_a_png(tmp_path, ico):
    before = ico.read_bytes()
    done = run("icon", ico, ico)
    assert done.returncode == 2 and b"refusing to write" in done.stderr
    assert ico.read_bytes() == before
    png = tmp_path / "p.png"
    png.write_bytes(encoded(gradient(8, 8, alpha=True), "PNG"))
    done = run("icon", png, tmp_path / "o.png", "--size", "16")
    assert done.returncode == 2 and b"--size picks an entry" in done.stderr
    assert not (tmp_path / "o.png").exists()
