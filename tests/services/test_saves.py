"""Saves that keep what the user had: what a save does to each kind of target (ordinary file,
hard link, another owner's file, extended attributes, read-only folder, device, FIFO, link
into /proc, folder, socket), on a full disk, when killed, from many threads and on a path as
long as open() accepts. Both services that write files go through the one save.

Device nodes, FIFOs, sockets and mounts are made in each test's own temporary folder; the
machine's /dev is never touched."""

from __future__ import annotations

import contextlib
import dataclasses
import errno
import io
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from collections.abc import Callable

import numpy as np
import pytest
from PIL import Image

from veltrane import lib
from veltrane_tools import platform as vp

from conftest import code_name
from imagetools import gradient

AS_ROOT = os.geteuid() == 0
needs_root = pytest.mark.skipif(not AS_ROOT, reason="needs root")
# A user and group that own nothing on the machine.
OTHER_UID, OTHER_GID = 12345, 12346


@dataclasses.dataclass
class Saver:
    """A service that writes a PNG file: the size of the picture it writes, and the code it
    gives when the file cannot be written."""

    name: str
    call: Callable[[str], int]
    size: tuple[int, int]
    failure: str

    def __call__(self, target) -> str:
        return code_name(self.call(os.fspath(target)))

    def check(self, data: bytes) -> None:
        """`data` is this service's whole picture."""
        with Image.open(io.BytesIO(data)) as im:
            assert im.format == "PNG"
            assert im.size == self.size
            im.load()


def convert_saver(folder: pathlib.Path, picture: Image.Image | None = None) -> Saver:
    picture = picture if picture is not None else gradient(9, 5)
    src = folder / "source.png"
    picture.save(src)
    return Saver("SaveBitmapAsPng", lambda t: lib.SaveBitmapAsPng(str(src), t), picture.size,
                 "SaveImageFailedError")


def avatar_saver() -> Saver:
    return Saver("CreateAvatarFromInitials",
                 lambda t: lib.CreateAvatarFromInitials(t, "AB", "DejaVu Sans", 10, 24,
                                                        [51, 102, 153]),
                 (24, 24), "SaveBitmapFailedError")


def noise(side: int) -> Image.Image:
    """A picture that barely compresses: its PNG is a little over side * side * 4 bytes."""
    return Image.fromarray(np.random.default_rng(side).integers(0, 256, (side, side, 4),
                                                                dtype=np.uint8))


@pytest.fixture
def folder(tmp_path) -> pathlib.Path:
    """The folder the targets live in, apart from the source picture."""
    path = tmp_path / "targets"
    path.mkdir()
    return path


@pytest.fixture(params=["SaveBitmapAsPng", "CreateAvatarFromInitials"])
def saver(request, tmp_path) -> Saver:
    return convert_saver(tmp_path) if request.param == "SaveBitmapAsPng" else avatar_saver()


# The roads a save takes on file systems without unnamed files (O_TMPFILE) or without
# /proc to name them through.
ROADS = {
    "unnamed file": [],
    "temporary name": ["unnamed new file"],
    "unnamed file named without /proc": ["naming through /proc/self/fd"],
}


@pytest.fixture(params=sorted(ROADS))
def road(request) -> str:
    for step in ROADS[request.param]:
        vp.fail_next(step, 1 << 20)  # every save of this thread; cleared after the test
    return request.param


def listing(path: pathlib.Path) -> list[str]:
    return sorted(os.listdir(path))


# Ordinary files.

def test_a_new_file_appears_with_the_usual_mode(folder, saver, road):
    umask = os.umask(0o027)
    try:
        assert saver(folder / "new.png") == "NoError"
    finally:
        os.umask(umask)
    saver.check((folder / "new.png").read_bytes())
    assert stat.S_IMODE(os.stat(folder / "new.png").st_mode) == 0o640
    assert listing(folder) == ["new.png"]


def test_an_ordinary_file_is_replaced_whole_and_a_reader_keeps_the_old_one(folder, saver, road):
    target = folder / "out.png"
    target.write_bytes(b"old picture " * 500)
    os.chmod(target, 0o604)
    with open(target, "rb") as reader:
        before = os.fstat(reader.fileno())
        assert saver(target) == "NoError"
        # Replaced, not rewritten: the old file is intact for whoever has it open.
        assert reader.read() == b"old picture " * 500
    after = os.stat(target)
    assert after.st_ino != before.st_ino
    assert stat.S_IMODE(after.st_mode) == 0o604
    saver.check(target.read_bytes())
    assert listing(folder) == ["out.png"]


@needs_root
@pytest.mark.parametrize("mode", [0o640, 0o6750], ids=["0640", "set-ID 06750"])
def test_another_owners_file_keeps_owner_group_and_mode(folder, saver, road, mode):
    target = folder / "theirs.png"
    target.write_bytes(b"old")
    os.chown(target, OTHER_UID, OTHER_GID)
    os.chmod(target, mode)  # after chown, which drops set-ID bits
    assert saver(target) == "NoError"
    st = os.stat(target)
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (OTHER_UID, OTHER_GID, mode)
    saver.check(target.read_bytes())
    assert listing(folder) == ["theirs.png"]


def posix_acl(*entries: tuple[int, int, int]) -> bytes:
    """The kernel's form of an ACL: version 2, then (tag, permissions, id) entries."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, ident & 0xFFFFFFFF)
                                           for tag, perm, ident in entries)


USER_OBJ, USER, GROUP_OBJ, MASK, OTHER = 0x01, 0x02, 0x04, 0x10, 0x20
# rw- for the owner, r-- for one more user, r-- for the group, nothing for others.
ACCESS_ACL = posix_acl((USER_OBJ, 6, -1), (USER, 4, OTHER_UID), (GROUP_OBJ, 4, -1), (MASK, 4, -1),
                       (OTHER, 0, -1))

ATTRIBUTES = {
    "user tag": ("user.tag", b"holiday"),
    "trusted tag": ("trusted.tag", b"kept by root"),
    "security label": ("security.veltrane", b"label"),
    "access ACL": ("system.posix_acl_access", ACCESS_ACL),
}


def set_attribute_or_skip(path, name: str, value: bytes) -> None:
    try:
        os.setxattr(path, name, value)
    except OSError as e:
        if e.errno in (errno.ENOTSUP, errno.EPERM, errno.EACCES, errno.EINVAL):
            pytest.skip(f"this file system or user cannot set {name}: {e}")
        raise


@pytest.mark.parametrize("case", sorted(ATTRIBUTES))
def test_extended_attributes_are_kept(folder, saver, road, case):
    name, value = ATTRIBUTES[case]
    target = folder / "tagged.png"
    target.write_bytes(b"old")
    os.chmod(target, 0o640)
    set_attribute_or_skip(target, name, value)
    before = {n: os.getxattr(target, n) for n in os.listxattr(target)}
    mode = stat.S_IMODE(os.stat(target).st_mode)
    assert saver(target) == "NoError"
    assert {n: os.getxattr(target, n) for n in os.listxattr(target)} == before
    assert stat.S_IMODE(os.stat(target).st_mode) == mode
    saver.check(target.read_bytes())


def test_a_folders_default_acl_gives_a_file_without_an_acl_none(folder, saver, road):
    target = folder / "plain.png"
    target.write_bytes(b"old")
    os.chmod(target, 0o600)
    set_attribute_or_skip(folder, "system.posix_acl_default", ACCESS_ACL)
    assert saver(target) == "NoError"
    assert "system.posix_acl_access" not in os.listxattr(target)
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o600
    saver.check(target.read_bytes())


def test_a_hard_linked_target_keeps_both_links(folder, saver):
    first, second = folder / "a.png", folder / "b.png"
    first.write_bytes(b"old, and longer than the new picture " * 200)
    os.link(first, second)
    inode = os.stat(first).st_ino
    assert saver(first) == "NoError"
    for name in (first, second):
        st = os.stat(name)
        assert (st.st_ino, st.st_nlink) == (inode, 2)
    assert first.read_bytes() == second.read_bytes()
    saver.check(second.read_bytes())
    assert listing(folder) == ["a.png", "b.png"]


# As another user: a read-only folder, another owner's file, a file that user may not write.

@pytest.fixture
def shared_folder():
    """A folder under /tmp that another user can reach (pytest's own are root's alone)."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="veltrane-safe-saves-"))
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path)


def as_another_user(call: Callable[[], int]) -> int:
    """`call`'s result in a forked child that runs as a user who owns nothing (the
    interpreter itself may lie where that user cannot reach)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.setgroups([])
            os.setgid(OTHER_GID)
            os.setuid(OTHER_UID)
            os.write(write_end, str(call()).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as r:
        answer = r.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0 and answer, status
    return int(answer)


# Case: folder mode, folder owned by the other user, file mode, result, file rewritten.
AS_ANOTHER_USER = {
    "writable file in a read-only folder": (0o555, False, 0o666, "NoError"),
    "another owner's writable file": (0o755, True, 0o666, "NoError"),
    "a file the user may not write": (0o755, True, 0o644, "SaveImageFailedError"),
}


@needs_root
@pytest.mark.parametrize("case", list(AS_ANOTHER_USER))
def test_as_another_user_a_file_is_rewritten_in_place_or_left_alone(shared_folder, case):
    folder_mode, theirs, file_mode, expected = AS_ANOTHER_USER[case]
    src = shared_folder / "source.png"
    gradient(9, 5).save(src)
    os.chmod(src, 0o644)
    folder = shared_folder / "folder"
    folder.mkdir()
    target = folder / "out.png"
    target.write_bytes(b"old")
    os.chmod(target, file_mode)
    if theirs:
        os.chown(folder, OTHER_UID, OTHER_GID)
    os.chmod(folder, folder_mode)
    before = os.stat(target)
    assert code_name(as_another_user(lambda: lib.SaveBitmapAsPng(str(src), str(target)))) == \
        expected
    after = os.stat(target)
    assert (after.st_ino, after.st_uid, after.st_gid, after.st_mode) == \
        (before.st_ino, before.st_uid, before.st_gid, before.st_mode)
    if expected == "NoError":
        convert_saver(shared_folder).check(target.read_bytes())
    else:
        assert target.read_bytes() == b"old"
    assert listing(folder) == ["out.png"]


# Devices, FIFOs, links into /proc: written into, never replaced.

@pytest.fixture
def make_device(folder):
    def make(name: str, kind: int, major: int, minor: int) -> pathlib.Path:
        if not AS_ROOT:
            pytest.skip("device nodes need root")
        path = folder / name
        try:
            os.mknod(path, kind | 0o666, os.makedev(major, minor))
        except PermissionError as e:
            pytest.skip(f"cannot make device nodes here: {e}")
        return path
    return make


@pytest.mark.parametrize("device, major, minor, expected", [
    ("null", 1, 3, "NoError"),
    ("full", 1, 7, "failure"),  # every write fails with ENOSPC
])
def test_a_character_device_is_written_into_and_stays_a_device(make_device, saver, device,
                                                               major, minor, expected):
    node = make_device(device, stat.S_IFCHR, major, minor)
    code = saver(node)
    assert code == (saver.failure if expected == "failure" else expected)
    st = os.lstat(node)
    assert stat.S_ISCHR(st.st_mode) and st.st_rdev == os.makedev(major, minor)
    assert listing(node.parent) == [device]


@contextlib.contextmanager
def fifo_reader(path):
    """Reads everything written into the FIFO at `path` while the block runs; the list it
    yields holds the bytes afterwards."""
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    own_writer = os.open(path, os.O_WRONLY)  # so that reads wait for data instead of ending
    os.set_blocking(reader, True)
    got: list[bytes] = []

    def read():
        chunks = []
        while chunk := os.read(reader, 1 << 16):
            chunks.append(chunk)
        got.append(b"".join(chunks))

    thread = threading.Thread(target=read)
    thread.start()
    try:
        yield got
    finally:
        os.close(own_writer)
        thread.join(30)
        os.close(reader)


def test_a_fifo_with_a_reader_gets_the_png_and_stays_a_fifo(folder, saver):
    fifo = folder / "pipe.png"
    os.mkfifo(fifo)
    with fifo_reader(fifo) as got:
        assert saver(fifo) == "NoError"
    saver.check(got[0])
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert listing(folder) == ["pipe.png"]


def test_a_png_larger_than_the_pipe_buffer_goes_through_whole(tmp_path, folder):
    big = convert_saver(tmp_path, noise(200))  # about 160 KB
    fifo = folder / "pipe.png"
    os.mkfifo(fifo)
    with fifo_reader(fifo) as got:
        assert big(fifo) == "NoError"
    assert len(got[0]) > 1 << 17
    big.check(got[0])


def test_a_fifo_without_a_reader_fails_at_once(folder, saver):
    fifo = folder / "pipe.png"
    os.mkfifo(fifo)
    result: list[str] = []
    thread = threading.Thread(target=lambda: result.append(saver(fifo)))
    thread.start()
    thread.join(10)
    hung = thread.is_alive()
    if hung:  # let the waiting save go, so that the test can end
        release = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        thread.join()
        os.close(release)
    assert not hung, "the save waited for a reader"
    assert result == [saver.failure]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert listing(folder) == ["pipe.png"]


SIGPIPE_CHILD = textwrap.dedent("""
    import os, signal, sys, threading
    from veltrane import lib
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # as in a program that never set it
    src, fifo = sys.argv[1], sys.argv[2]
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    own_writer = os.open(fifo, os.O_WRONLY)
    os.set_blocking(reader, True)

    def read_a_little_and_leave():
        os.read(reader, 1 << 16)
        os.close(reader)

    thread = threading.Thread(target=read_a_little_and_leave)
    thread.start()
    code = lib.SaveBitmapAsPng(src, fifo)
    thread.join()
    print(code)
""")


def test_a_reader_that_leaves_mid_save_gives_a_failure_not_a_killed_process(tmp_path):
    src = tmp_path / "big.png"
    noise(256).save(src)  # far more than a pipe holds
    child = subprocess.run([sys.executable, "-c", SIGPIPE_CHILD, str(src), str(tmp_path / "fifo")],
                           capture_output=True, timeout=60)
    assert child.returncode == 0, (child.returncode, child.stderr.decode(errors="replace"))
    assert child.stderr == b""
    assert code_name(int(child.stdout)) == "SaveImageFailedError"


def test_a_link_to_an_open_pipe_is_written_into(folder, saver):
    # What /dev/stdout is when standard output is a pipe: a link to /proc/self/fd/N.
    read_end, write_end = os.pipe()
    try:
        (folder / "stdout").symlink_to(f"/proc/self/fd/{write_end}")
        for target in (folder / "stdout", pathlib.Path(f"/proc/self/fd/{write_end}")):
            assert saver(target) == "NoError"
            os.set_blocking(read_end, False)
            saver.check(os.read(read_end, 1 << 20))
    finally:
        os.close(read_end)
        os.close(write_end)
    assert os.readlink(folder / "stdout") == f"/proc/self/fd/{write_end}"
    assert listing(folder) == ["stdout"]


def test_a_file_open_by_descriptor_is_rewritten_in_place(folder, saver):
    target = folder / "open.png"
    target.write_bytes(b"old " * 1000)
    fd = os.open(target, os.O_RDONLY)
    try:
        inode = os.fstat(fd).st_ino
        assert saver(f"/proc/self/fd/{fd}") == "NoError"
        assert os.stat(target).st_ino == inode
        saver.check(target.read_bytes())
    finally:
        os.close(fd)
    assert listing(folder) == ["open.png"]


# Links, kept as links: the file they name gets what its kind gets.

def test_links_to_a_hard_linked_file_and_to_a_fifo_are_kept(folder, saver):
    real = folder / "real.png"
    real.write_bytes(b"old " * 100)
    os.link(real, folder / "second.png")
    (folder / "to-linked.png").symlink_to("real.png")
    fifo = folder / "pipe"
    os.mkfifo(fifo)
    (folder / "to-fifo.png").symlink_to(fifo)
    inode = os.stat(real).st_ino
    assert saver(folder / "to-linked.png") == "NoError"
    with fifo_reader(fifo) as got:
        assert saver(folder / "to-fifo.png") == "NoError"
    saver.check(got[0])
    assert os.stat(real).st_ino == os.stat(folder / "second.png").st_ino == inode
    saver.check((folder / "second.png").read_bytes())
    assert os.readlink(folder / "to-linked.png") == "real.png"
    assert os.readlink(folder / "to-fifo.png") == str(fifo)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert listing(folder) == ["pipe", "real.png", "second.png", "to-fifo.png", "to-linked.png"]


# Refused, nothing changed.

def unused_block_major() -> int:
    """A block device number no driver has, so the node can open nothing at all."""
    text = pathlib.Path("/proc/devices").read_text()
    used = {int(line.split()[0]) for line in text.split("Block devices:")[1].splitlines()
            if line.strip()}
    free = [m for m in range(240, 255) if m not in used]
    if not free:
        pytest.skip("no unused block device number to make a node of")
    return free[0]


def block_device(make_device, folder):
    return make_device("disk", stat.S_IFBLK, unused_block_major(), 0)


def unix_socket(make_device, folder):
    path = folder / "sock"
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    server.close()  # the socket file stays
    return path


def sub_folder(make_device, folder):
    path = folder / "folder.png"
    path.mkdir()
    (path / "inside").write_bytes(b"kept")
    return path


@pytest.mark.parametrize("make", [block_device, unix_socket, sub_folder],
                         ids=["block device", "socket", "folder"])
def test_a_block_device_a_socket_or_a_folder_is_refused(make_device, folder, saver, make):
    target = make(make_device, folder)
    before = os.lstat(target)
    assert saver(target) == saver.failure
    after = os.lstat(target)
    assert (after.st_mode, after.st_ino, after.st_rdev, after.st_mtime_ns) == \
        (before.st_mode, before.st_ino, before.st_rdev, before.st_mtime_ns)
    assert listing(folder) == [target.name]
    if target.is_dir():
        assert listing(target) == ["inside"]


# A full disk.

@contextlib.contextmanager
def disk_of(tmp_path: pathlib.Path, size: str):
    """A file system of its own (tmpfs) of `size` bytes ("16k"), mounted while the block runs."""
    if not AS_ROOT:
        pytest.skip("mounting needs root")
    path = tmp_path / "small"
    path.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.decode(errors='replace')}")
    try:
        yield path
    finally:
        # Fails while anything (a save's left-over descriptor) holds the file system.
        subprocess.run(["umount", str(path)], check=True, capture_output=True)


@pytest.fixture
def small_disk(tmp_path):
    """A 16 KiB file system of its own."""
    with disk_of(tmp_path, "16k") as path:
        yield path


def fill(path: pathlib.Path) -> None:
    with open(path, "wb", buffering=0) as f:
        while True:
            try:
                f.write(b"\0" * 512)
            except OSError as e:
                assert e.errno == errno.ENOSPC
                return


@pytest.mark.parametrize("links, refused", [
    (1, []),
    (2, []),
    (2, ["space reserved by fallocate"]),  # a file system without fallocate
], ids=["one link", "two links", "two links, no fallocate"])
def test_a_full_disk_leaves_the_old_file_byte_for_byte(tmp_path, small_disk, links, refused):
    big = convert_saver(tmp_path, noise(64))  # about 16 KB: more than the disk has
    target = small_disk / "keep.png"
    old = bytes(random.Random(1).randrange(256) for _ in range(3000))
    target.write_bytes(old)
    if links == 2:
        os.link(target, small_disk / "second.png")
    fill(small_disk / "filler")
    names = listing(small_disk)
    for step in refused:
        vp.fail_next(step, 1 << 20)
    assert big(target) == "SaveImageFailedError"
    assert target.read_bytes() == old
    assert os.stat(target).st_nlink == links
    assert listing(small_disk) == names


# Big pictures: their strips go into the new file as the encoder makes them; a target written
# in place or a stream gets them made whole first. Either way the bytes are the encoder's.

BIG_SIDE = 2000  # 4 MP, the least that is compressed in strips


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    """A 4 MP photo-like BMP (its PNG about 8 MB) and the PNG the encoder makes of it in memory."""
    folder = tmp_path_factory.mktemp("big")
    y, x = np.mgrid[0:BIG_SIDE, 0:BIG_SIDE]
    base = np.dstack([128 + 90 * np.sin(x / 97), 120 + 80 * np.cos(y / 83), (x + y) % 256])
    noisy = base + np.random.default_rng(3).normal(0, 6, base.shape)
    src = folder / "big.bmp"
    Image.fromarray(np.clip(noisy, 0, 255).astype(np.uint8)).save(src)
    image = vp.ffi.new("void **")
    with platform_session():
        assert vp.lib.GdipLoadImageFromFile(str(src), image) == 0
        try:
            png = vp.encode_for_file(image[0], png_encoder_clsid(), capacity=16 << 20)
        finally:
            vp.lib.GdipDisposeImage(image[0])
    assert png.count(b"IDAT") > 2  # strips
    return src, png


BIG_TARGETS = {
    "new file": lambda folder: None,
    "new file, temporary name": lambda folder: vp.fail_next("unnamed new file", 1 << 20),
    "replaced file": lambda folder: (folder / "out.png").write_bytes(b"old"),
    "hard-linked file": lambda folder: (
        (folder / "out.png").write_bytes(b"old" * 10000), os.link(folder / "out.png",
                                                                  folder / "other.png")),
}


@pytest.mark.parametrize("start", sorted(BIG_TARGETS) + ["fifo"])
def test_a_big_pictures_file_holds_the_encoders_bytes_whatever_the_target(big, folder, start):
    src, png = big
    target = folder / "out.png"
    if start == "fifo":
        os.mkfifo(target)
        with fifo_reader(target) as got:
            assert code_name(lib.SaveBitmapAsPng(str(src), str(target))) == "NoError"
        assert got[0] == png
        return
    BIG_TARGETS[start](folder)
    names = listing(folder) if start != "new file" and start != "new file, temporary name" else []
    assert code_name(lib.SaveBitmapAsPng(str(src), str(target))) == "NoError"
    assert target.read_bytes() == png
    assert listing(folder) == sorted(set(names) | {"out.png"})
    if start == "hard-linked file":
        assert (folder / "other.png").read_bytes() == png


@pytest.mark.parametrize("start", ["absent", "a file"])
def test_a_disk_that_fills_in_the_middle_of_a_big_save_leaves_the_target_as_it_was(
        tmp_path, big, start):
    src, png = big
    with disk_of(tmp_path, "2m") as disk:  # a quarter of the PNG: full after a few strips
        target = disk / "out.png"
        if start == "a file":
            target.write_bytes(b"old")
        names = listing(disk)
        assert code_name(lib.SaveBitmapAsPng(str(src), str(target))) == "SaveImageFailedError"
        assert listing(disk) == names
        if start == "a file":
            assert target.read_bytes() == b"old"
    # The unmount above fails while a descriptor of the unfinished file is left open.


BIG_SAVE_PEAK = textwrap.dedent("""
    import sys
    from veltrane_tools import platform as vp
    src, target = sys.argv[1], sys.argv[2]

    def status(key):
        for line in open("/proc/self/status"):
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

    image = vp.ffi.new("void **")
    with vp.session():
        clsid = vp.encoders()["image/png"]
        assert vp.lib.GdipLoadImageFromFile(src, image) == 0
        vp.fail_next("PNG worker threads", 1 << 20)  # the strips in turn, on this thread
        for _ in range(2):  # the first warms what a thread keeps between saves
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")  # the peak starts again from here
            before = status("VmRSS")
            assert vp.lib.GdipSaveImageToFile(image[0], target, clsid, vp.ffi.NULL) == 0
        print(status("VmHWM") - before)
        vp.lib.GdipDisposeImage(image[0])
""")


def test_a_big_save_does_not_gather_its_file_in_memory(big, folder):
    src, png = big
    target = folder / "out.png"
    child = subprocess.run([sys.executable, "-c", BIG_SAVE_PEAK, str(src), str(target)],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert target.read_bytes() == png
    rise = int(child.stdout)
    assert rise < len(png) // 4, f"the save's peak rose by {rise / 2**20:.1f} MiB"


# Killed mid-save, concurrent saves, long paths.

KILLED_CHILD = textwrap.dedent("""
    import sys, threading
    from veltrane import lib
    src, out, run = sys.argv[1], sys.argv[2], sys.argv[3]

    def save(first):
        # Every save makes a new file: a kill must leave it whole or not there.
        for i in range(first, first + 100000):
            target = f"{out}/{run}-{i}.png"
            if i % 2:
                lib.SaveBitmapAsPng(src, target)
            else:
                lib.CreateAvatarFromInitials(target, "K", "DejaVu Sans", 10, 20, [1, 2, 3])

    for t in range(4):
        threading.Thread(target=save, args=(t * 100000,)).start()
""")


def test_a_process_killed_in_the_middle_of_saves_leaves_only_whole_targets(tmp_path, folder):
    src = tmp_path / "source.png"
    gradient(9, 5).save(src)
    rng = random.Random(5)
    for run in range(4):
        child = subprocess.Popen(
            [sys.executable, "-c", KILLED_CHILD, str(src), str(folder), str(run)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        kill_at = len(os.listdir(folder)) + 20 + rng.randrange(200)
        deadline = time.monotonic() + 60
        while len(os.listdir(folder)) < kill_at and time.monotonic() < deadline:
            time.sleep(0.001)
        child.kill()
        out, err = child.communicate(timeout=60)
        assert child.returncode == -signal.SIGKILL and out == b"" and err == b"", err
    names = os.listdir(folder)
    assert names and [n for n in names if not re.fullmatch(r"\d-\d+\.png", n)] == []
    for name in names:
        with Image.open(folder / name) as im:
            im.load()


@pytest.mark.parametrize("start", ["absent", "a file", "a hard-linked file"])
def test_eight_threads_saving_to_one_target_leave_one_whole_png(tmp_path, folder, start):
    sizes = [(20 + 7 * i, 10 + 3 * i) for i in range(8)]
    sources = []
    for i, (w, h) in enumerate(sizes):
        sources.append(tmp_path / f"src{i}.png")
        gradient(w, h).save(sources[-1])
    target = folder / "one.png"
    if start != "absent":
        target.write_bytes(b"old " * 5000)
    if start == "a hard-linked file":
        os.link(target, folder / "other.png")
    barrier = threading.Barrier(len(sources))
    results: list[str] = []

    def work(src):
        barrier.wait()
        for _ in range(20):
            results.append(code_name(lib.SaveBitmapAsPng(str(src), str(target))))

    threads = [threading.Thread(target=work, args=(src,)) for src in sources]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert set(results) == {"NoError"}
    with Image.open(target) as im:
        assert im.size in sizes
        np.testing.assert_array_equal(np.asarray(im.convert("RGB")),
                                      np.asarray(gradient(*im.size)))
    if start == "a hard-linked file":
        assert (folder / "other.png").read_bytes() == target.read_bytes()
        assert listing(folder) == ["one.png", "other.png"]
    else:
        assert listing(folder) == ["one.png"]


def path_of_length(base: pathlib.Path, total: int, name_length: int) -> pathlib.Path:
    """A path of exactly `total` bytes through nested new folders, ending in a name of
    `name_length` bytes."""
    path = os.fsencode(base)
    rest = total - len(path) - 1 - name_length  # for the folders, each a slash and a name
    count = -(-rest // 201)
    for i in range(count):
        path += b"/" + b"d" * ((rest - count) // count + (i < (rest - count) % count))
        os.mkdir(path)
    path += b"/" + b"n" * (name_length - 4) + b".png"
    assert len(path) == total
    return pathlib.Path(os.fsdecode(path))


def test_a_path_as_long_as_open_accepts_is_saved(folder, saver, road):
    # 4,082 bytes, with a short name: a temporary name beside it would be too long.
    target = path_of_length(folder, 4082, 10)
    assert saver(target) == "NoError"
    assert saver(target) == "NoError"  # and replaced
    saver.check(target.read_bytes())
    assert listing(target.parent) == [target.name]


# Nothing of a replaced file outlives the calls.

def descriptors_of(st: os.stat_result) -> list[int]:
    found = []
    for name in os.listdir("/proc/self/fd"):
        try:
            other = os.stat(f"/proc/self/fd/{name}")
        except OSError:
            continue
        if (other.st_dev, other.st_ino) == (st.st_dev, st.st_ino):
            found.append(int(name))
    return found


@contextlib.contextmanager
def platform_session():
    token = vp.ffi.new("uintptr_t *")
    start = vp.ffi.new("GdiplusStartupInput *", {"GdiplusVersion": 1})
    assert vp.lib.GdiplusStartup(token, start, vp.ffi.NULL) == 0
    try:
        yield
    finally:
        vp.lib.GdiplusShutdown(token[0])


def png_encoder_clsid():
    count, size = vp.ffi.new("uint32_t *"), vp.ffi.new("uint32_t *")
    assert vp.lib.GdipGetImageEncodersSize(count, size) == 0
    block = vp.ffi.new("char[]", size[0])
    codecs = vp.ffi.cast("ImageCodecInfo *", block)
    assert vp.lib.GdipGetImageEncoders(count[0], size[0], codecs) == 0
    for i in range(count[0]):
        if vp.ffi.string(codecs[i].MimeType) == "image/png":
            return vp.ffi.new("GUID *", codecs[i].Clsid)
    raise AssertionError("no PNG encoder")


def test_no_descriptor_of_a_replaced_file_is_left_after_the_next_call_or_shutdown(tmp_path):
    src = tmp_path / "source.png"
    gradient(9, 5).save(src)
    target = tmp_path / "out.png"
    target.write_bytes(b"old")
    replaced = []
    with platform_session():
        clsid = png_encoder_clsid()
        image = vp.ffi.new("void **")
        assert vp.lib.GdipLoadImageFromFile(str(src), image) == 0
        try:
            for _ in range(3):
                replaced.append(os.stat(target))
                assert vp.lib.GdipSaveImageToFile(image[0], str(target), clsid, vp.ffi.NULL) == 0
                width = vp.ffi.new("uint32_t *")
                assert vp.lib.GdipGetImageWidth(image[0], width) == 0  # the next call
                assert descriptors_of(replaced[-1]) == []
        finally:
            vp.lib.GdipDisposeImage(image[0])
    assert [descriptors_of(st) for st in replaced] == [[], [], []]
    # A service's own session is the last one: its call leaves nothing either.
    replaced.append(os.stat(target))
    assert code_name(lib.SaveBitmapAsPng(str(src), str(target))) == "NoError"
    assert descriptors_of(replaced[-1]) == []
