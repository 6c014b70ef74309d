// UTF-16 text as the platform hands it over, walked one code point at a time. Paths and text
// treat a lone surrogate differently, so the walker reports one and lets its caller decide.
#pragma once

#include <veltrane_platform/win32_types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vt {

class Utf16Walker {
public:
    // At most max_units units of text, stopping early at a NUL.
    Utf16Walker(const WCHAR *text, size_t max_units) : text_(text), left_(text ? max_units : 0) {}

    // The next code point; false at the end. A surrogate without its partner comes back as
    // itself with lone set.
    bool next(uint32_t &code_point, bool &lone) {
        if (left_ == 0 || text_[0] == 0) return false;
        const uint32_t u = text_[0];
        lone = false;
        if (u >= 0xD800 && u <= 0xDBFF && left_ >= 2 && text_[1] >= 0xDC00 && text_[1] <= 0xDFFF) {
            code_point = 0x10000 + ((u - 0xD800) << 10) + (uint32_t(text_[1]) - 0xDC00);
            advance(2);
            return true;
        }
        lone = u >= 0xD800 && u <= 0xDFFF;
        code_point = u;
        advance(1);
        return true;
    }

private:
    void advance(size_t n) {
        text_ += n;
        left_ -= n;
    }
    const WCHAR *text_;
    size_t left_;
};

// Appends the code point (below 0x110000) in UTF-8.
void append_utf8(std::string &out, uint32_t code_point);

// UTF-8 for text that Pango lays out and fontconfig names: at most max_units units, stopping at
// a NUL; a lone surrogate becomes U+FFFD.
void utf16_to_utf8(const WCHAR *text, size_t max_units, std::string &out);

}  // namespace vt
