"""Types of the veltrane extension module: ``ffi`` and ``lib``."""

from collections.abc import Sequence
from typing import Final, TypeAlias, final

import _cffi_backend

_CData: TypeAlias = _cffi_backend._CDataBase
# Text parameters take a str (passed as UTF-16) or a cdata pointer such as ffi.NULL.
_Text: TypeAlias = str | _CData
# A GdiPlusError value: one of lib's nine constants.
_GdiPlusError: TypeAlias = int

ffi: _cffi_backend.FFI

@final
class _Lib:
    BitmapLockBitsFailedError: Final = 0
    BitmapUnlockBitsFailedError: Final = 1
    GetEncoderFailedError: Final = 2
    GetIconInfoFailedError: Final = 3
    GraphicsDrawingFailedError: Final = 4
    NoError: Final = 5
    ReadStreamFailedError: Final = 6
    SaveBitmapFailedError: Final = 7
    SaveImageFailedError: Final = 8
    @staticmethod
    def CreateAvatarFromInitials(
        outputPath: _Text,
        initials: _Text,
        fontFamily: _Text,
        fontSize: int,
        avatarSize: int,
        rgb: Sequence[int] | _CData,
        /,
    ) -> _GdiPlusError: ...
    @staticmethod
    def GetIconAsBytes(
        mimeType: _Text, icon: _CData, outBytes: _CData, outLength: _CData, /
    ) -> _GdiPlusError: ...
    @staticmethod
    def SaveBitmapAsPng(sourcePath: _Text, targetPath: _Text, /) -> _GdiPlusError: ...
    @staticmethod
    def ValidateImage(data: bytes | _CData, length: int, /) -> int: ...

lib: _Lib
