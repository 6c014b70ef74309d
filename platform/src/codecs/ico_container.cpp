/*
 * Splits an icon or cursor file into bounds-checked entries and decodes a single entry's picture,
 * telling PNG from DIB by probing the entry's own bytes.
 */
#include "codecs/ico_container.h"
#include "codecs/codecs.h"
#include "support/bytes.h"

#include <cstring>

namespace vt {
namespace {

constexpr size_t kDirHeader = 6;
constexpr size_t kDirEntry = 16;

}  // namespace

Status read_ico_directory(ByteView file, bool &is_cursor, std::vector<IcoEntry> &entries) {
    entries.clear();
    if (file.size < kDirHeader) return GenericError;
    const uint8_t *d = file.data;
    const uint16_t type = le16(d + 2);
    if (le16(d) != 0 || (type != 1 && type != 2)) return UnknownImageFormat;
    is_cursor = type == 2;
    const size_t count = le16(d + 4);
    // Dividing the bytes after the header bounds the table before it is read: a 38-byte file has
    // room for (38 - 6) / 16 = 2 entries.
    if (count == 0 || count > (file.size - kDirHeader) / kDirEntry) return GenericError;
    entries.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *e = d + kDirHeader + i * kDirEntry;
        const size_t size = le32(e + 8), offset = le32(e + 12);
        // A picture may not start inside the directory, and offset is held to the file size first
        // so that the subtraction cannot wrap.
        if (offset < kDirHeader + count * kDirEntry || offset > file.size ||
            size > file.size - offset || size < 8)
            return GenericError;
        IcoEntry entry;
        entry.width = e[0] ? e[0] : 256;
        entry.height = e[1] ? e[1] : 256;
        entry.bit_count = is_cursor ? 0 : le16(e + 6);
        if (is_cursor) {
            entry.hotspot_x = le16(e + 4);
            entry.hotspot_y = le16(e + 6);
        }
        // The view points into the file's memory, so entries must not outlive it.
        entry.bytes = ByteView{d + offset, size};
        entry.is_png = png_decoder.probe(entry.bytes);
        entries.push_back(entry);
    }
    return Ok;
}

Status decode_ico_entry(ByteView entry, LoadedImage &out) {
    if (!png_decoder.probe(entry)) return decode_dib(entry, true, out);
    // A large PNG entry is only checked by its load; an icon wants its pixels now.
    Status st = png_decoder.load(entry, out);
    if (st != Ok || out.decoded) return st;
    st = png_decoder.decode(entry, out, out.pixels);
    return st == Ok ? out.finish_decoded() : st;
}

}  // namespace vt
