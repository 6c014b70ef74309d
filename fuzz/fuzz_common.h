// What the fuzz targets share: aborting on a broken promise, and reading a whole lock.
#pragma once

#include <veltrane_platform.h>
#include <veltrane_platform/diagnostics.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fuzz {

inline void check(bool ok) {
    if (!ok) std::abort();
}

// Every byte of a 32bppARGB lock is read, so that a short or stale buffer shows.
inline void read_every_byte(const BitmapData &locked) {
    check(locked.Scan0 != nullptr);
    unsigned sum = 0;
    for (UINT y = 0; y < locked.Height; ++y) {
        const auto *row = static_cast<const uint8_t *>(locked.Scan0) + ptrdiff_t(y) * locked.Stride;
        for (UINT x = 0; x < 4 * locked.Width; ++x) sum += row[x];
    }
    volatile unsigned sink = sum;
    (void)sink;
}

// The stream's bytes, read back from its start.
inline std::vector<uint8_t> contents(IStream *s) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    ULARGE_INTEGER end;
    check(s->Seek(zero, STREAM_SEEK_END, &end) == S_OK);
    check(s->Seek(zero, STREAM_SEEK_SET, nullptr) == S_OK);
    std::vector<uint8_t> bytes(static_cast<size_t>(end.QuadPart));
    ULONG got = 0;
    if (!bytes.empty()) check(s->Read(bytes.data(), ULONG(bytes.size()), &got) == S_OK);
    check(got == bytes.size());
    return bytes;
}

// The platform's encoders in its order, and which of them writes PNG.
struct Encoder {
    CLSID clsid;
    bool png;
};
inline std::vector<Encoder> encoders() {
    UINT count = 0, size = 0;
    check(GdipGetImageEncodersSize(&count, &size) == Ok);
    std::vector<unsigned char> block(size);
    auto *list = reinterpret_cast<ImageCodecInfo *>(block.data());
    check(GdipGetImageEncoders(count, size, list) == Ok);
    static const WCHAR kPng[] = {'i', 'm', 'a', 'g', 'e', '/', 'p', 'n', 'g', 0};
    std::vector<Encoder> out;
    for (UINT i = 0; i < count; ++i)
        out.push_back({list[i].Clsid, std::memcmp(list[i].MimeType, kPng, sizeof kPng) == 0});
    return out;
}

}  // namespace fuzz
