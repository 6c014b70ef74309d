"""Bounded cost on hostile input: a broken font configuration stays silent, and a valid
progressive JPEG that needs libjpeg's coefficient memory loads."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from veltrane import lib

from imagetools import rgba

NO_ERROR, GRAPHICS_DRAWING_FAILED = 5, 4
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


def run_child(script: str, *args: str, env: dict | None = None, timeout: float = 60):
    """`script` in a fresh interpreter; it must exit cleanly and print nothing."""
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args],
                           capture_output=True, timeout=timeout, env=env)
    assert child.returncode == 0, child.stderr.decode(errors="replace")
    assert child.stdout == b"" and child.stderr == b"", (child.stdout, child.stderr)


# ---------------------------------------------------------------------------------------------
# A broken font configuration: fontconfig reports a configuration it cannot read on standard
# error, whatever it is asked; nothing may reach descriptors 1 or 2.

AVATAR_CHILD = """
    import sys
    from veltrane import ffi, lib
    family = ffi.NULL if sys.argv[2] == "-" else sys.argv[2]
    code = lib.CreateAvatarFromInitials(sys.argv[1], "AB", family, 40, 100, [51, 102, 153])
    open(sys.argv[1] + ".code", "w").write(str(code))
"""

FONT_CONFIGS = {
    "missing": None,
    "not-xml": b"this is <not XML\n",
    "xml-of-another-kind": b'<?xml version="1.0"?>\n<svg><rect/></svg>\n',
    "cut-short": b'<?xml version="1.0"?>\n<fontconfig><dir>/usr/share/fonts</di',
    "a-folder": b"",
}


def avatar_in_child(tmp_path: pathlib.Path, config: pathlib.Path | None, family: str):
    out = tmp_path / f"avatar-{family.replace(' ', '-')}.png"
    env = dict(os.environ)
    if config is not None:
        env["FONTCONFIG_FILE"] = str(config)
    run_child(AVATAR_CHILD, str(out), family, env=env)
    return int(pathlib.Path(str(out) + ".code").read_text()), out


@pytest.mark.parametrize("kind", sorted(FONT_CONFIGS))
def test_a_broken_font_configuration_prints_nothing(tmp_path, kind):
    config = tmp_path / "fonts.conf"
    if kind == "a-folder":
        config.mkdir()
    elif FONT_CONFIGS[kind] is not None:
        config.write_bytes(FONT_CONFIGS[kind])
    for family in ("DejaVu Sans", "-"):
        code, out = avatar_in_child(tmp_path, config, family)
        assert code in (NO_ERROR, GRAPHICS_DRAWING_FAILED), (family, code)
        assert out.exists() == (code == NO_ERROR)


def test_a_sound_font_configuration_is_the_one_used(tmp_path):
    # The generic family is the configuration's match for sans-serif: the avatar drawn with it
    # under a file that includes the system's configuration is the one drawn without the file.
    config = tmp_path / "fonts.conf"
    config.write_text('<?xml version="1.0"?>\n<fontconfig><include ignore_missing="yes">'
                      '/etc/fonts/fonts.conf</include></fontconfig>\n')
    code, with_file = avatar_in_child(tmp_path, config, "-")
    (tmp_path / "plain").mkdir()
    plain_code, plain = avatar_in_child(tmp_path / "plain", None, "-")
    assert code == plain_code == NO_ERROR
    assert np.array_equal(rgba(with_file), rgba(plain))
