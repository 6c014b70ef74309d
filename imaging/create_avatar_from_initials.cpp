#include "holders.h"
#include "session.h"

#include <memory>
#include <new>

namespace {

using namespace veltrane;

constexpr LANGID kLanguageNeutral = 0;  // LANG_NEUTRAL

// Opaque whatever rgb holds: only the low 8 bits of each component count.
ARGB fill_colour(const int *rgb) {
    return 0xFF000000u | ((static_cast<ARGB>(rgb[0]) & 0xFF) << 16) |
           ((static_cast<ARGB>(rgb[1]) & 0xFF) << 8) | (static_cast<ARGB>(rgb[2]) & 0xFF);
}

// The platform's generic sans-serif family, asked for at most once per call; a failed answer
// is kept as well. It belongs to the platform and is never released.
class GenericSansSerif {
public:
    GpFontFamily *get() {
        if (!asked_) {
            asked_ = true;
            if (GdipGetGenericFontFamilySansSerif(&family_) != Ok) family_ = nullptr;
        }
        return family_;
    }

private:
    bool asked_ = false;
    GpFontFamily *family_ = nullptr;
};

// The named family first, the generic one when it is not installed or refuses the size; the
// named family lives only while the font is made.
void make_font(GpFont **font, const WCHAR *familyName, REAL emSize) {
    GenericSansSerif generic;
    GpFontFamily *named = nullptr;
    GpFontFamily *family = nullptr;
    if (GdipCreateFontFamilyFromName(familyName, nullptr, &named) == Ok)
        family = named;
    else
        family = generic.get();
    if (family && GdipCreateFont(family, emSize, FontStyleRegular, UnitPixel, font) != Ok) {
        if (GpFontFamily *fallback = generic.get())
            GdipCreateFont(fallback, emSize, FontStyleRegular, UnitPixel, font);
    }
    GdipDeleteFontFamily(named);
}

}  // namespace

extern "C" GdiPlusError CreateAvatarFromInitials(const VT_WCHAR *outputPath,
                                                 const VT_WCHAR *initials,
                                                 const VT_WCHAR *fontFamily, int fontSize,
                                                 int avatarSize, int *rgb) {
    GdiplusSession session;
    CLSID png;
    if (FindEncoderByMimeType(VT_WIDE("image/png"), &png) < 0) return GetEncoderFailedError;

    // Declared in the order of making, so that they are released in the reverse order.
    Held<BitmapHolder> bitmap;
    if (bitmap)
        GdipCreateBitmapFromScan0(avatarSize, avatarSize, 0, PixelFormat32bppARGB, nullptr,
                                  &bitmap->handle);

    Held<GraphicsHolder> graphics;
    if (bitmap && graphics) GdipGetImageGraphicsContext(bitmap->handle, &graphics->handle);

    // A null rgb is never read: the brush stays unmade and the fill fails.
    Held<SolidBrushHolder> fill;
    if (fill && rgb) GdipCreateSolidFill(fill_colour(rgb), &fill->handle);

    if (GdipFillEllipseI(graphics ? graphics->handle : nullptr, fill ? fill->handle : nullptr, 0, 0,
                         avatarSize, avatarSize) != Ok)
        return GraphicsDrawingFailedError;

    Held<FontHolder> font;
    if (font) make_font(&font->handle, fontFamily, static_cast<REAL>(fontSize));

    const REAL side = static_cast<REAL>(avatarSize);
    std::unique_ptr<RectF> layout(new (std::nothrow) RectF{0.0f, 0.0f, side, side});

    Held<StringFormatHolder> format;
    // Without its object the text could not be centred: no text, no file.
    if (!format) return GraphicsDrawingFailedError;
    GdipCreateStringFormat(0, kLanguageNeutral, &format->handle);
    GdipSetStringFormatAlign(format->handle, StringAlignmentCenter);
    GdipSetStringFormatLineAlign(format->handle, StringAlignmentCenter);

    Held<SolidBrushHolder> text;
    if (text) GdipCreateSolidFill(0xFFFFFFFFu, &text->handle);

    if (GdipDrawString(graphics ? graphics->handle : nullptr, initials, -1,
                       font ? font->handle : nullptr, layout.get(), format->handle,
                       text ? text->handle : nullptr) != Ok)
        return GraphicsDrawingFailedError;

    if (GdipSaveImageToFile(bitmap ? bitmap->handle : nullptr, outputPath, &png, nullptr) != Ok)
        return SaveBitmapFailedError;
    return NoError;
}
