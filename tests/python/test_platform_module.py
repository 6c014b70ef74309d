"""veltrane_tools.platform, the one Python declaration of the platform library: its declarations
come precompiled, its session helper pairs start-up with shut-down, and its encoder list reports
failures as PlatformError."""

import subprocess
import sys
import threading

import pytest

from veltrane_tools import icons as vi
from veltrane_tools import platform as vp

IMPORT_CHILD = """
import sys
import {module}
parsers = sorted(m for m in sys.modules if m.startswith(("pycparser", "cffi")))
print(parsers, type({module}.ffi).__module__,
      {module}.ffi is sys.modules["veltrane_tools.platform"].ffi)
"""


@pytest.mark.parametrize("module", ["veltrane_tools.platform", "veltrane_tools.icons"])
def test_importing_parses_no_c_declarations(module):
    # Only cffi's backend loads: the declarations were parsed when veltrane was built.
    child = subprocess.run([sys.executable, "-c", IMPORT_CHILD.format(module=module)],
                           capture_output=True, text=True, timeout=60)
    assert (child.returncode, child.stderr) == (0, "")
    assert child.stdout == "[] _cffi_backend True\n"


def test_a_session_lasts_as_long_as_its_block_and_sessions_nest():
    calls = vp.ffi.new("uint32_t *"), vp.ffi.new("uint32_t *")
    assert vp.status_name(vp.lib.GdipGetImageEncodersSize(*calls)) == "GdiplusNotInitialized"
    with vp.session():
        assert vp.live_count("sessions") == 1
        with vp.session():
            assert vp.live_count("sessions") == 2
        assert vp.live_count("sessions") == 1
        assert vp.lib.GdipGetImageEncodersSize(*calls) == vp.STATUS["Ok"]
    assert vp.live_count("sessions") == 0


def test_a_session_is_shut_down_when_its_block_raises():
    with pytest.raises(KeyError), vp.session():
        raise KeyError("inside")
    assert vp.live_count("sessions") == 0


def test_sessions_on_several_threads_at_once():
    barrier = threading.Barrier(4)
    inside = []

    def work():
        with vp.session():
            barrier.wait()  # all four are open together
            inside.append(vp.live_count("sessions"))
            barrier.wait()

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert inside == [4] * 4


@pytest.mark.parametrize("operation, status", [("GdiplusStartup", "OutOfMemory"),
                                               ("GdipGetImageEncodersSize", "GenericError"),
                                               ("GdipGetImageEncoders", "InvalidParameter")])
def test_a_failing_call_raises_with_its_name_and_status(operation, status):
    vp.fail_next(operation, 1, status)
    with pytest.raises(vp.PlatformError) as caught:
        vp.encoders()
    assert (caught.value.call, caught.value.status) == (operation, vp.STATUS[status])
    assert status in str(caught.value)
    # The session it opened is shut down again; the icon helper says "no encoders".
    vp.fail_next(operation, 1, status)
    assert vi.encoder_mime_types() == []
    assert list(vp.encoders()) == vi.encoder_mime_types() != []


def test_each_encoder_clsid_is_its_own_copy_of_the_records():
    with vp.session():
        block, records = vp.encoder_records()
        listed = [(vp.ffi.string(r.MimeType), bytes(vp.ffi.buffer(vp.ffi.addressof(r, "Clsid"))))
                  for r in records]
    del block, records  # the copies outlive the encoder list
    got = [(mime, bytes(vp.ffi.buffer(clsid))) for mime, clsid in vp.encoders().items()]
    assert got == listed and len({c for _, c in got}) == len(got)
