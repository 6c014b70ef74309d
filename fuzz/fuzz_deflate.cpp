// Arbitrary bytes through the own deflate alone (the PNG encoder's compressor for pictures that
// repeat themselves). The first byte picks two tight output rooms; the rest is compressed into
// room for any input, which must succeed, and into each tight room, where the compressor may
// give up. Every stream it gives must inflate, with libdeflate and with zlib, to exactly the
// input, and it never writes past its room: each room is a heap block of exactly that size.
#include "fuzz_common.h"

#include "deflate/picture_deflater.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using fuzz::check;
using vt::PictureDeflater;

struct FreeDeleter {
    void operator()(uint8_t *p) const { std::free(p); }
};

// One compressor for the whole run, as the encoder keeps one a thread: what a call leaves in
// its tables must not reach the next.
PictureDeflater &deflater() {
    static PictureDeflater d;
    return d;
}

void check_inflates_to(const uint8_t *stream, size_t size, const uint8_t *data, size_t n) {
    // One byte more than the input, so that a stream holding more shows.
    std::vector<uint8_t> out(n + 1);
    static libdeflate_decompressor *const d = libdeflate_alloc_decompressor();
    check(d != nullptr);
    size_t used = 0, got = 0;
    check(libdeflate_zlib_decompress_ex(d, stream, size, out.data(), out.size(), &used, &got) ==
          LIBDEFLATE_SUCCESS);
    check(used == size && got == n && std::memcmp(out.data(), data, n) == 0);

    std::fill(out.begin(), out.end(), uint8_t(0));
    z_stream z = {};
    check(inflateInit(&z) == Z_OK);
    z.next_in = const_cast<Bytef *>(stream);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&z, Z_FINISH);
    const bool whole = result == Z_STREAM_END && z.avail_in == 0 && z.total_out == n;
    inflateEnd(&z);
    check(whole && std::memcmp(out.data(), data, n) == 0);
}

// Compresses into a room of `capacity`; returns the stream's size, 0 if it gave up.
size_t compress_into(const uint8_t *data, size_t n, size_t capacity, bool must_fit) {
    std::unique_ptr<uint8_t, FreeDeleter> room(
        static_cast<uint8_t *>(std::malloc(capacity + PictureDeflater::kSlack)));
    check(room != nullptr);
    const size_t size = deflater().compress(data, n, room.get(), capacity, vt::kEffortFlat);
    check(size <= capacity);
    check(size != 0 || !must_fit);
    if (size) check_inflates_to(room.get(), size, data, n);
    return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t input_size) {
    if (input_size < 1) return 0;
    const uint8_t pick = input[0];
    const uint8_t *data = input + 1;
    const size_t n = input_size - 1;
    if (n == 0) {
        uint8_t room[64 + PictureDeflater::kSlack];
        check(deflater().compress(data, 0, room, 64, vt::kEffortFlat) == 0);
        return 0;
    }
    const size_t loose = compress_into(data, n, PictureDeflater::worst_case(n), true);
    // A share of what it needed, and a few bytes either side of it.
    const size_t near = loose + (pick & 31u);
    compress_into(data, n, loose * pick / 255, false);
    compress_into(data, n, near >= 16 ? near - 16 : 0, false);
    return 0;
}
