// Own deflate for pictures that repeat themselves (flat art, text, icons, avatars). libdeflate
// takes every 3-byte match, which in filtered picture data often costs more than the literals
// it replaces (zlib's "filtered" strategy drops short matches for the same reason), and its
// chains fill with such short matches, so a deep search is slow. For photos it has two light
// efforts: runs alone, and the head of each table alone, which needs no chain and no walk of
// libdeflate's streams to join strips.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vt {

// How hard the parse searches.
struct DeflateEffort {
    uint32_t depth;      // chain steps per search
    size_t nice;         // a match this long ends the search
    size_t lazy;         // a match this long is taken without looking one byte further
    size_t good;         // ... and one this long shortens that look to a quarter of the depth
    size_t full_insert;  // longer matches enter only their last few positions in the chains
    size_t checked;      // matches up to this long must cost less than their literals
    // No search: only runs of a byte (matches one byte back) are taken, the rest goes out as
    // literals. For photos, whose filtered bytes repeat little but in runs of zeros.
    bool runs_only = false;
    // Searches that find nothing this many times in a row (0: never) thin out: the positions
    // after them take runs only, more of them the longer the search keeps failing, up to
    // kThinnedMax, and enter no table. For pictures of both kinds (a photo in a window), whose
    // photo repeats only in runs and whose flat part needs the search.
    size_t thin_after = 0;
};
constexpr DeflateEffort kEffortFlat = {16, 128, 32, 16, 32, 6};
constexpr DeflateEffort kEffortRuns = {1, kEffortFlat.nice, 0, 0, 0, kEffortFlat.checked, true};
constexpr DeflateEffort kEffortThinned = {kEffortFlat.depth,
                                          kEffortFlat.nice,
                                          kEffortFlat.lazy,
                                          kEffortFlat.good,
                                          kEffortFlat.full_insert,
                                          kEffortFlat.checked,
                                          false,
                                          256};
constexpr size_t kThinnedMax = 64;
// Photos whose filtered bytes repeat at many distances (JPEG-decoded ones repeat at the
// distances of their blocks, which runs miss): the head of each table alone, every match taken
// at once and none priced. Nothing is learned or priced, and no chain is kept.
constexpr DeflateEffort kEffortPhoto = {1, kEffortFlat.nice, 0, 0, kEffortFlat.full_insert, 0};

class PictureDeflater {
public:
    // The output buffer holds this many bytes past `capacity`: the bit writer stores 8 bytes
    // at a time.
    static constexpr size_t kSlack = 8;
    // A capacity that holds any input the compressor takes, all in stored blocks.
    static constexpr size_t worst_case(size_t n) { return n + n / 1024 + 64; }

    PictureDeflater();
    ~PictureDeflater();
    PictureDeflater(const PictureDeflater &) = delete;
    PictureDeflater &operator=(const PictureDeflater &) = delete;

    // Compresses `in` into a zlib stream in `out` and returns its size; 0 when the input is
    // empty or too large (2 GiB and more), `capacity` would not hold the stream, or memory ran
    // out. Nothing is written past capacity + kSlack. `byte_counts`, where the caller has them,
    // are how often each of the 256 byte values occurs in `in`, which spares counting them.
    size_t compress(const uint8_t *in, size_t n, uint8_t *out, size_t capacity,
                    const DeflateEffort &effort, const uint32_t *byte_counts = nullptr);
    // The same as raw deflate, without the zlib header and checksum. Unless `last`, the stream
    // continues: its last block is not final and an empty stored block ends it at a byte
    // boundary, so that another stream can follow it.
    size_t compress_raw(const uint8_t *in, size_t n, uint8_t *out, size_t capacity,
                        const DeflateEffort &effort, bool last);
    // Frees buffers that grew large.
    void trim();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vt
