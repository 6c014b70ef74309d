// Arbitrary bytes through the own deflate alone (the PNG encoder's compressor for pictures that
// repeat themselves, with runs only or the tables' heads alone for photos, or thinning out where
// the search keeps failing, for a photo in a flat picture: two bits of the first byte pick
// which), and through the joining of streams that strips of big pictures need (libdeflate's
// streams made to continue, checked against zlib's reading of where each ends, and the own
// deflate's continuing streams). The first byte picks two tight output rooms; the rest is
// compressed into room for any input, which must succeed (and give the same stream when the
// compressor is handed the counts of its bytes), and into each tight room, where the compressor
// may give up. Every stream it gives must inflate, with libdeflate and with zlib, to exactly the
// input, and it never writes past its room: each room is a heap block of exactly that size. The
// walk that joins streams (its guesses ahead spaced as the first byte picks) also reads broken
// ones (cut short, a bit flipped, the input itself) without reading past them.
#include "fuzz_common.h"

#include "deflate/deflate_join.h"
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

// The effort of this input's streams.
const vt::DeflateEffort *g_effort = &vt::kEffortFlat;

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

// Compresses into a room of `capacity`, handed the counts of the input's bytes where `counts`
// is not null (as the encoder does for tiny pictures); returns the stream, empty if it gave up.
std::vector<uint8_t> compress_into(const uint8_t *data, size_t n, size_t capacity, bool must_fit,
                                   const uint32_t *counts = nullptr) {
    std::unique_ptr<uint8_t, FreeDeleter> room(
        static_cast<uint8_t *>(std::malloc(capacity + PictureDeflater::kSlack)));
    check(room != nullptr);
    const size_t size = deflater().compress(data, n, room.get(), capacity, *g_effort, counts);
    check(size <= capacity);
    check(size != 0 || !must_fit);
    if (size) check_inflates_to(room.get(), size, data, n);
    return std::vector<uint8_t>(room.get(), room.get() + size);
}

// Where zlib's inflate, stopping at every block's end, says a whole raw stream's last block
// starts (in bits) and the stream ends (in whole bytes: the end drops the last byte's padding).
void zlib_blocks(const uint8_t *stream, size_t size, size_t n, uint64_t &last_start,
                 size_t &end_bytes) {
    std::vector<uint8_t> out(n + 1);
    z_stream z = {};
    check(inflateInit2(&z, -15) == Z_OK);
    z.next_in = const_cast<Bytef *>(stream);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    last_start = 0;
    int result = Z_OK;
    // At a block's end (128) and not inside the last block (64): a stored last block also
    // stops there once it is through, which is not where it starts.
    while ((result = inflate(&z, Z_BLOCK)) == Z_OK)
        if ((z.data_type & 128) && !(z.data_type & 64))
            last_start = uint64_t(z.total_in) * 8 - (uint64_t(z.data_type) & 7u);
    end_bytes = z.total_in;
    inflateEnd(&z);
    check(result == Z_STREAM_END);
}

// Walks `size` bytes held in a heap block of exactly that size, so that reading past them shows;
// a whole stream it finds ends within them.
bool walk_alone(const uint8_t *stream, size_t size, uint64_t spacing) {
    std::unique_ptr<uint8_t, FreeDeleter> copy(static_cast<uint8_t *>(std::malloc(size + !size)));
    check(copy != nullptr);
    if (size) std::memcpy(copy.get(), stream, size);
    uint64_t last = 0, end = 0;
    const bool whole = vt::deflate_last_block(copy.get(), size, last, end, spacing);
    check(!whole || (last < end && end <= uint64_t(size) * 8));
    return whole;
}

// The input in up to three parts, each compressed by libdeflate at a level the pick chooses
// or by the own deflate, joined into one zlib stream (every part but the last made to
// continue), must inflate to the input; where our walk says a libdeflate part ends, zlib must
// agree.
void check_joined(const uint8_t *data, size_t n, uint8_t pick, uint64_t spacing) {
    libdeflate_compressor *c = libdeflate_alloc_compressor(1 + pick % 12);
    check(c != nullptr);
    const size_t parts = 1 + (pick >> 4) % 3;
    std::vector<uint8_t> joined = {0x78, 0x9C};
    uint32_t adler = 1;
    for (size_t k = 0; k < parts; ++k) {
        const size_t from = n * k / parts, to = n * (k + 1) / parts;
        const size_t m = to - from;
        if (m == 0) continue;  // strips are never empty
        std::vector<uint8_t> part(libdeflate_deflate_compress_bound(c, m) +
                                  PictureDeflater::worst_case(m) + 16);
        const bool last_part = k + 1 == parts;
        if ((pick & 8) && m) {
            const size_t size = deflater().compress_raw(data + from, m, part.data(),
                                                        PictureDeflater::worst_case(m), *g_effort,
                                                        last_part);
            check(size != 0);
            joined.insert(joined.end(), part.begin(), part.begin() + long(size));
            adler = vt::adler32_combine(adler, libdeflate_adler32(1, data + from, m), m);
            continue;
        }
        size_t size = libdeflate_deflate_compress(c, data + from, m, part.data(), part.size() - 8);
        check(size != 0);
        uint64_t last = 0, end = 0;
        check(vt::deflate_last_block(part.data(), size, last, end, spacing));
        uint64_t zlib_last = 0;
        size_t zlib_end = 0;
        zlib_blocks(part.data(), size, m, zlib_last, zlib_end);
        check(last == zlib_last && (end + 7) / 8 == zlib_end && last < end);
        // Cut short of its end, it is no whole stream; with a bit flipped, it may be or not.
        const size_t short_of_end = static_cast<size_t>((end + 7) / 8 - 1);
        check(!walk_alone(part.data(), short_of_end, spacing) &&
              !walk_alone(part.data(), short_of_end * pick / 256, spacing));
        const size_t flip = (size_t(pick) * 131 + m) % (size * 8);
        part[flip / 8] = uint8_t(part[flip / 8] ^ (1u << (flip % 8)));
        walk_alone(part.data(), size, spacing);
        part[flip / 8] = uint8_t(part[flip / 8] ^ (1u << (flip % 8)));
        if (!last_part) check(vt::deflate_make_continuable(part.data(), size));
        joined.insert(joined.end(), part.begin(), part.begin() + long(size));
        adler = vt::adler32_combine(adler, libdeflate_adler32(1, data + from, m), m);
    }
    libdeflate_free_compressor(c);
    for (int shift = 24; shift >= 0; shift -= 8) joined.push_back(uint8_t(adler >> shift));
    check(adler == libdeflate_adler32(1, data, n));
    check_inflates_to(joined.data(), joined.size(), data, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t input_size) {
    if (input_size < 1) return 0;
    const uint8_t pick = input[0];
    g_effort = (pick & 64)    ? ((pick & 128) ? &vt::kEffortPhoto : &vt::kEffortRuns)
               : (pick & 128) ? &vt::kEffortThinned
                              : &vt::kEffortFlat;
    const uint8_t *data = input + 1;
    const size_t n = input_size - 1;
    if (n == 0) {
        uint8_t room[64 + PictureDeflater::kSlack];
        check(deflater().compress(data, 0, room, 64, vt::kEffortFlat) == 0);
        return 0;
    }
    const size_t loose = compress_into(data, n, PictureDeflater::worst_case(n), true).size();
    // Handed the counts of its bytes, the compressor writes the same stream.
    uint32_t counts[256] = {};
    for (size_t i = 0; i < n; ++i) ++counts[data[i]];
    check(compress_into(data, n, PictureDeflater::worst_case(n), true, counts) ==
          compress_into(data, n, PictureDeflater::worst_case(n), true));
    // A share of what it needed, and a few bytes either side of it.
    const size_t near = loose + (pick & 31u);
    compress_into(data, n, loose * pick / 255, false);
    compress_into(data, n, near >= 16 ? near - 16 : 0, false);
    // The walk guesses ahead at its own spacing, which inputs this small hardly reach, or at a
    // few bits to a few hundred, where guesses meet its walk, miss it and pass the end often.
    const uint64_t spacing = (pick & 3) == 0 ? 0 : 1 + (pick >> 2) * 5u;
    check_joined(data, n, pick, spacing);
    walk_alone(data, n, spacing);  // the input itself, as a stream
    return 0;
}
