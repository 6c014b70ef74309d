/*
 * Turns UTF-16 into UTF-8: Utf16Walker yields code points, and each is appended to the caller's
 * string as one to four bytes.
 */
#include "support/utf16.h"

namespace vt {

void append_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC becomes E2 82 AC. Surrogate values are not rejected here, so the caller has to
        // replace them first.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void utf16_to_utf8(const WCHAR *text, size_t max_units, std::string &out) {
    // Null text or zero units yield no code points, so the result is then empty.
    out.clear();
    Utf16Walker walker(text, max_units);
    uint32_t cp = 0;
    bool lone = false;
    while (walker.next(cp, lone)) append_utf8(out, lone ? 0xFFFD : cp);
}

}  // namespace vt
