// Drawing contexts, brushes, fonts and string formats: the objects behind GpGraphics, GpBrush,
// GpFontFamily, GpFont and GpStringFormat. Drawing is Cairo's, text layout Pango's, font lookup
// fontconfig's.
#pragma once

#include "gdiplus/image.h"
#include "support/core.h"
#include "support/fork.h"
#include "support/owner.h"
#include "support/registry.h"

#include <pango/pangocairo.h>

#include <optional>
#include <string>

namespace vt {

struct Graphics final : GpGraphics {
    LiveObject<vt_live_graphics> live;
    Image *image = nullptr;  // borrowed: a context must be deleted before its image
    Registration<ObjectKind::Graphics> registration{static_cast<const GpGraphics *>(this)};
};

struct SolidFill final : GpSolidFill {
    LiveObject<vt_live_brushes> live;
    ARGB color = 0;
    Registration<ObjectKind::Brush> registration{static_cast<const GpBrush *>(this)};
};

struct FontFamily final : GpFontFamily {
    // Empty for the generic family, which the library owns and nobody releases.
    std::optional<LiveObject<vt_live_font_families>> live;
    std::string name;  // fontconfig's spelling, UTF-8
    bool generic = false;
    Registration<ObjectKind::FontFamily> registration{static_cast<const GpFontFamily *>(this)};
};

struct Font final : GpFont {
    LiveObject<vt_live_fonts> live;
    double em_pixels = 0;
    INT style = FontStyleRegular;
    // Its own copy of the family name: a font outlives its family.
    Owned<PangoFontDescription, pango_font_description_free> description;
    Registration<ObjectKind::Font> registration{static_cast<const GpFont *>(this)};
};

// The string format flags that change layout here; the rest are accepted and change nothing.
constexpr INT StringFormatFlagsDirectionRightToLeft = 0x00000001;
constexpr INT StringFormatFlagsNoWrap = 0x00001000;
constexpr INT StringFormatFlagsNoClip = 0x00004000;

struct StringFormat final : GpStringFormat {
    LiveObject<vt_live_string_formats> live;
    INT flags = 0;
    LANGID language = 0;
    StringAlignment align = StringAlignmentNear;
    StringAlignment line_align = StringAlignmentNear;
    Registration<ObjectKind::StringFormat> registration{static_cast<const GpStringFormat *>(this)};
};

// The object behind a handle, or null for anything that is not a live object of that kind.
Graphics *graphics_from(const GpGraphics *handle);
const SolidFill *brush_from(const GpBrush *handle);
const FontFamily *family_from(const GpFontFamily *handle);
const Font *font_from(const GpFont *handle);
StringFormat *format_from(const GpStringFormat *handle);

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

// Every drawing call runs through this: the platform call's frame, and no fork falls inside
// the work, which holds Cairo's, Pango's, fontconfig's and GLib's own locks.
template <class F>
Status drawing_call(const char *name, F &&body) noexcept {
    return gdip_call(name, [&] {
        ForkGate gate;
        return body();
    });
}

}  // namespace vt
