// Drawing contexts, brushes, fonts and string formats: the objects behind GpGraphics, GpBrush,
// GpFontFamily, GpFont and GpStringFormat. Drawing is Cairo's, text layout Pango's, font lookup
// fontconfig's.
#pragma once

#include "support/core.h"
#include "support/fork.h"
#include "gdiplus/image.h"

#include <pango/pangocairo.h>

#include <memory>
#include <optional>
#include <string>

namespace vt {

struct Graphics final : GpGraphics {
    static constexpr uint32_t kMagic = 0x56544752;  // "RGTV"
    uint32_t magic = kMagic;
    LiveObject<vt_live_graphics> live;
    Image *image = nullptr;  // borrowed: a context must be deleted before its image
    ~Graphics() { magic = 0; }
};

struct SolidFill final : GpSolidFill {
    static constexpr uint32_t kMagic = 0x56544253;  // "SBTV"
    uint32_t magic = kMagic;
    LiveObject<vt_live_brushes> live;
    ARGB color = 0;
    ~SolidFill() { magic = 0; }
};

struct FontFamily final : GpFontFamily {
    static constexpr uint32_t kMagic = 0x56544646;  // "FFTV"
    uint32_t magic = kMagic;
    // Empty for the generic family, which the library owns and nobody releases.
    std::optional<LiveObject<vt_live_font_families>> live;
    std::string name;  // fontconfig's spelling, UTF-8
    bool generic = false;
    ~FontFamily() { magic = 0; }
};

struct PangoFontDescriptionFree {
    void operator()(PangoFontDescription *d) const { pango_font_description_free(d); }
};

struct Font final : GpFont {
    static constexpr uint32_t kMagic = 0x5654464e;  // "NFTV"
    uint32_t magic = kMagic;
    LiveObject<vt_live_fonts> live;
    double em_pixels = 0;
    INT style = FontStyleRegular;
    // Its own copy of the family name: a font outlives its family.
    std::unique_ptr<PangoFontDescription, PangoFontDescriptionFree> description;
    ~Font() { magic = 0; }
};

// The string format flags that change layout here; the rest are accepted and change nothing.
constexpr INT StringFormatFlagsDirectionRightToLeft = 0x00000001;
constexpr INT StringFormatFlagsNoWrap = 0x00001000;
constexpr INT StringFormatFlagsNoClip = 0x00004000;

struct StringFormat final : GpStringFormat {
    static constexpr uint32_t kMagic = 0x56545346;  // "FSTV"
    uint32_t magic = kMagic;
    LiveObject<vt_live_string_formats> live;
    INT flags = 0;
    LANGID language = 0;
    StringAlignment align = StringAlignmentNear;
    StringAlignment line_align = StringAlignmentNear;
    ~StringFormat() { magic = 0; }
};

// The object behind a handle, or null for null or anything this library did not make.
Graphics *graphics_from(const GpGraphics *handle);
const SolidFill *brush_from(const GpBrush *handle);
const FontFamily *family_from(const GpFontFamily *handle);
const Font *font_from(const GpFont *handle);
StringFormat *format_from(const GpStringFormat *handle);

// UTF-8 of at most max_units UTF-16 units, stopping at a NUL; lone surrogates become U+FFFD.
void utf16_to_utf8(const WCHAR *text, size_t max_units, std::string &out);

// Largest em size that text is laid out and rasterised at (FreeType refuses larger).
constexpr double kMaxEmPixels = 32768;

// The calling thread's Pango context over its own font map (Pango objects are not shared
// between threads); null when text cannot be set up.
PangoContext *thread_pango_context();

// While one lives on a thread, GLib messages from that thread are dropped: Pango reports
// through GLib, and nothing here may print.
class QuietGlib {
public:
    QuietGlib();
    ~QuietGlib();
    QuietGlib(const QuietGlib &) = delete;
    QuietGlib &operator=(const QuietGlib &) = delete;
};

// Allocation failures become OutOfMemory at the C boundary, never an exception; and no fork
// falls inside the work, which holds Cairo's, Pango's, fontconfig's and GLib's own locks.
template <class F>
Status guarded(F &&f) noexcept {
    ForkGate gate;
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return OutOfMemory;
    } catch (...) {
        return GenericError;
    }
}

}  // namespace vt
