"""Types of veltrane_tools: the four functions in safe forms, result codes in words, avatar
helpers, icon bytes, image sizes."""

import os
from collections.abc import Iterable
from typing import Final, NamedTuple, SupportsIndex, TypeAlias

import _cffi_backend
from typing_extensions import Buffer

_RGB = tuple[int, int, int]
_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]
# An icon handle: a plain int as veltrane_tools.icons makes them, or a `void *` cdata.
_Handle: TypeAlias = int | _cffi_backend._CDataBase

__all__ = [
    "CODES", "CodeInfo", "PALETTE", "VeltraneError", "avatar", "code_name", "color_from_name",
    "contrast_ratio", "convert", "describe", "fitting_font_size", "graphemes", "icon_bytes",
    "image_size", "initials_from_name", "parse_color", "to_hex", "validate",
]

class CodeInfo(NamedTuple):
    name: str
    meaning: str

CODES: Final[dict[int, CodeInfo]]
PALETTE: Final[tuple[_RGB, ...]]

class VeltraneError(Exception):
    code: int
    name: str
    meaning: str
    function: str
    def __init__(self, code: int, function: str) -> None: ...

def code_name(code: int) -> str: ...
def describe(code: int) -> str: ...
def validate(data: Buffer) -> bool: ...
def convert(source: _Path, target: _Path) -> None: ...
def avatar(
    path: _Path,
    initials: str,
    font: str | None = None,
    font_size: SupportsIndex | None = None,
    size: SupportsIndex = 128,
    rgb: Iterable[SupportsIndex] | None = None,
) -> None: ...
def graphemes(text: str) -> list[str]: ...
def initials_from_name(name: str) -> str: ...
def contrast_ratio(a: _RGB, b: _RGB = (255, 255, 255)) -> float: ...
def color_from_name(name: str) -> _RGB: ...
def parse_color(text: str) -> _RGB: ...
def to_hex(rgb: _RGB) -> str: ...
def fitting_font_size(initials: str, avatar_size: int) -> int: ...
def icon_bytes(hicon: _Handle, mime: str = "image/png") -> bytes: ...
def image_size(data: Buffer) -> tuple[int, int] | None: ...
