// Icon (.ico) and cursor (.cur) files: the entry with the largest picture, then the deepest
// colour, as its own header tells them (the directory's sizes and depths are often wrong).
// PNG entries load in their natural format, DIB entries as 32bppARGB with their mask.
#include "codecs/codecs.h"
#include "codecs/ico_container.h"
#include "support/bytes.h"

#include <cstring>

namespace vt {
namespace {

struct Rank {
    uint64_t pixels = 0;
    uint32_t bits = 0;
};

// Size and depth from the entry's own header; an entry whose header is unreadable ranks last.
Rank rank_of(const IcoEntry &e) {
    Rank r;
    const uint8_t *p = e.bytes.data;
    const size_t n = e.bytes.size;
    if (e.is_png) {
        if (n < 26) return r;
        static const uint32_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
        const uint32_t colour = p[25];
        r.pixels = uint64_t(be32(p + 16)) * be32(p + 20);
        r.bits = colour < 7 ? p[24] * kChannels[colour] : 0;
        return r;
    }
    if (n < 12) return r;
    const uint32_t header = le32(p);
    if (header == 12) {
        r.pixels = uint64_t(le16(p + 4)) * (le16(p + 6) / 2);
        r.bits = le16(p + 10);
    } else if (header >= 16 && n >= 16) {
        const int64_t w = static_cast<int32_t>(le32(p + 4));
        const int64_t h = static_cast<int32_t>(le32(p + 8));
        if (w > 0 && h != 0) r.pixels = uint64_t(w) * (uint64_t(h < 0 ? -h : h) / 2);
        r.bits = le16(p + 14);
    }
    return r;
}

bool probe(ByteView b) {
    if (b.size < 6) return false;
    const uint8_t *d = b.data;
    return d[0] == 0 && d[1] == 0 && (d[2] == 1 || d[2] == 2) && d[3] == 0 && (d[4] | d[5]) != 0;
}

// The entry with the largest picture, then the deepest colour.
Status best_entry(ByteView bytes, IcoEntry &best) {
    bool is_cursor = false;
    std::vector<IcoEntry> entries;
    const Status st = read_ico_directory(bytes, is_cursor, entries);
    if (st != Ok) return st;
    if (entries.empty()) return GenericError;
    size_t at = 0;
    Rank best_rank = rank_of(entries[0]);
    for (size_t i = 1; i < entries.size(); ++i) {
        const Rank r = rank_of(entries[i]);
        if (r.pixels > best_rank.pixels ||
            (r.pixels == best_rank.pixels && r.bits > best_rank.bits)) {
            at = i;
            best_rank = r;
        }
    }
    best = entries[at];
    return Ok;
}

// A PNG entry loads as a PNG file does, so a large one is checked and decoded on first use.
Status load(ByteView bytes, LoadedImage &out) {
    IcoEntry best;
    const Status st = best_entry(bytes, best);
    if (st != Ok) return st;
    return best.is_png ? png_decoder.load(best.bytes, out) : decode_ico_entry(best.bytes, out);
}

Status decode(ByteView bytes, const LoadedImage &info, Surface &out) {
    IcoEntry best;
    const Status st = best_entry(bytes, best);
    if (st != Ok) return st;
    return best.is_png ? png_decoder.decode(best.bytes, info, out) : GenericError;
}

}  // namespace

extern const Decoder ico_decoder = {"ico", probe, load, decode};

}  // namespace vt
