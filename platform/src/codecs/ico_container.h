// The .ico / .cur container: a directory of entries, each a PNG or a DIB with an AND mask.
#pragma once

#include "codecs/codec.h"

#include <vector>

namespace vt {

struct IcoEntry {
    uint32_t width = 0;  // from the directory: 0 there means 256
    uint32_t height = 0;
    uint32_t bit_count = 0;
    uint16_t hotspot_x = 0;  // cursors only
    uint16_t hotspot_y = 0;
    bool is_png = false;
    ByteView bytes;
};

// The directory of an icon (type 1) or cursor (type 2) file; every entry lies inside the file.
Status read_ico_directory(ByteView file, bool &is_cursor, std::vector<IcoEntry> &entries);

// One entry's picture, decoded: a PNG in its natural format, a DIB as 32bppARGB with its mask
// applied.
Status decode_ico_entry(ByteView entry, LoadedImage &out);

}  // namespace vt
