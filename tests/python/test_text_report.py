"""Text that could not be drawn is reported: the platform library keeps, per thread, how many
glyphs of the last text no installed font had and the family it drew with
(vt_diag_last_layout), and the avatar command warns from it, naming the font package that
would cover the script or the family used instead of one that is not installed."""

from __future__ import annotations

import json
import threading

import pytest

import veltrane_tools as vt
from veltrane_tools import _diagnosis
from veltrane_tools import platform as vp

from test_cli import run

VITHKUQI = "\U00010570"  # Unicode 14: newer than Debian 12's Noto fonts
PRIVATE = "\ue000"
UNASSIGNED = "\u0378"


def draw(tmp_path, initials: str, font: str | None = "DejaVu Sans") -> tuple[int, str] | None:
    vt.avatar(tmp_path / "a.png", initials, font, 20, 48, [1, 2, 3])
    return vp.last_layout()


def generic_family(tmp_path) -> str:
    report = draw(tmp_path, "AB", None)
    assert report is not None
    return report[1]


@pytest.mark.parametrize("initials, unknown", [
    ("AB", 0), ("山田", 0), ("م\u200cع", 0), ("👍🏽", 0),
    (VITHKUQI, 1), (f"A{VITHKUQI}B", 1), (VITHKUQI + "\U00010571", 2), (PRIVATE, 1),
    (UNASSIGNED, 1),
])
def test_the_last_layout_counts_the_glyphs_no_font_has(tmp_path, initials, unknown):
    assert draw(tmp_path, initials) == (unknown, "DejaVu Sans")


def test_the_family_drawn_with_is_the_generic_one_when_the_named_is_missing(tmp_path):
    generic = generic_family(tmp_path)
    assert generic
    assert draw(tmp_path, "AB", "No Such Family") == (0, generic)
    assert draw(tmp_path, "AB", "dejavu sans") == (0, "DejaVu Sans")  # fontconfig's spelling


def test_the_report_is_the_calling_threads_and_reset_clears_it(tmp_path):
    assert vp.last_layout() is None
    draw(tmp_path, VITHKUQI)
    seen = []
    other = threading.Thread(target=lambda: seen.append(vp.last_layout()))
    other.start()
    other.join()
    assert seen == [None] and vp.last_layout() == (1, "DejaVu Sans")
    vp.reset()
    assert vp.last_layout() is None


# ---- the avatar command ----------------------------------------------------------------

@pytest.mark.parametrize("args, warnings", [
    (["--initials", "AB", "--font", "DejaVu Sans"], []),
    (["--name", "Ada Lovelace", "--font", "dejavu sans"], []),
    (["--initials", "山田"], []),
    (["--initials", "AB", "--font", "No Such Family"],
     ["the font family 'No Such Family' is not installed; drew with {generic!r} instead"]),
    (["--initials", f"A{VITHKUQI}"],
     [f"1 character of the initials drew as boxes: {VITHKUQI!r} (U+10570, the Vithkuqi "
      "script) is in no installed font"]),
    (["--initials", PRIVATE + UNASSIGNED],
     [f"2 characters of the initials drew as boxes: {PRIVATE!r} (U+E000) is a private-use "
      f"character: only a font made for it has it; {UNASSIGNED!r} (U+0378) is not an "
      "assigned Unicode character: no font has it"]),
], ids=["installed", "letter case aside", "cjk", "family missing", "script missing",
        "private and unassigned"])
def test_the_avatar_command_warns_of_text_it_could_not_draw(tmp_path, args, warnings):
    generic = generic_family(tmp_path)
    expected = [w.format(generic=generic) for w in warnings]
    done = run("avatar", tmp_path / "b.png", *args)
    assert done.returncode == 0
    stderr = done.stderr.decode().splitlines()
    assert len(stderr) == len(expected)
    for line, words in zip(stderr, expected, strict=True):
        assert line.startswith("warning: " + words), line
    assert done.stdout.decode().startswith(f"wrote {tmp_path / 'b.png'} ")
    doc = json.loads(run("avatar", tmp_path / "b.png", *args, "--json").stdout)
    assert doc["warnings"] == [line[len("warning: "):] for line in stderr]


@pytest.mark.parametrize("grapheme, package", [
    ("Ж", "fonts-dejavu-core"), ("Ω", "fonts-dejavu-core"), ("山", "fonts-noto-cjk"),
    ("か", "fonts-noto-cjk"), ("한", "fonts-noto-cjk"), ("ש", "fonts-noto-core"),
    ("क", "fonts-noto-core"), (VITHKUQI, "fonts-noto-core"),
])
def test_the_advice_names_the_package_of_the_script(grapheme, package):
    assert package in _diagnosis.font_advice(grapheme, pictographic=False)


def test_the_advice_for_an_emoji_names_the_emoji_fonts():
    assert "fonts-noto-color-emoji" in _diagnosis.font_advice("🫠", pictographic=True)
