// Font families and fonts. A family is installed when fontconfig lists a family of exactly that
// name, letter case aside; the generic sans-serif family is fontconfig's match for
// "sans-serif". The family list is read once per process: a warm fontconfig match costs more
// than drawing a whole avatar.
#include "gdiplus/drawing.h"

#include "support/files.h"
#include "support/utf16.h"

#include <expat.h>
#include <fontconfig/fontconfig.h>
#include <glib.h>

#include <pthread.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <unordered_map>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace vt {
namespace {

thread_local int t_quiet_depth = 0;

// Pango reports through GLib's structured log, which ends in the writer (plain messages too, by
// way of the default handler), so domain handlers would not see its warnings. Only messages
// raised on a thread inside this library are dropped; the host's own keep their usual way out.
GLogWriterOutput quiet_writer(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                              gpointer) {
    if (t_quiet_depth > 0) return G_LOG_WRITER_HANDLED;
    return g_log_writer_default(level, fields, n_fields, nullptr);
}

// Once, whatever happens after: GLib aborts the process on a second writer.
void install_quiet_writer() {
    static const bool installed = (g_log_set_writer_func(quiet_writer, nullptr, nullptr), true);
    (void)installed;
}

std::string casefold(const char *utf8) {
    std::string out;
    if (!g_utf8_validate(utf8, -1, nullptr)) return out;
    Owned<gchar, g_free> folded(g_utf8_casefold(utf8, -1));
    out = folded.get();
    return out;
}

// fontconfig writes every syntax error in a configuration file to standard error, whatever
// its `complain` flag says (that flag only quiets a missing file). So a file reaches it only
// when expat, the parser fontconfig itself uses, reads it whole with a <fontconfig> root.
constexpr long kMaxConfigFileBytes = long(1) << 24;

struct RootElement {
    bool seen = false;
    bool fontconfig = false;
};

void XMLCALL on_element(void *user, const XML_Char *name, const XML_Char **) {
    auto *root = static_cast<RootElement *>(user);
    if (root->seen) return;
    root->seen = true;
    root->fontconfig = std::strcmp(name, "fontconfig") == 0;
}

bool well_formed_config(const char *path) {
    std::vector<uint8_t> text;
    if (read_file(path, text, uint64_t(kMaxConfigFileBytes)) != Ok) return false;
    const Owned<XML_ParserStruct, XML_ParserFree> parser(XML_ParserCreate("UTF-8"));
    if (!parser) return false;
    RootElement root;
    XML_SetUserData(parser.get(), &root);
    XML_SetStartElementHandler(parser.get(), on_element);
    const bool parsed = XML_Parse(parser.get(), reinterpret_cast<const char *>(text.data()),
                                  int(text.size()), XML_TRUE) == XML_STATUS_OK;
    return parsed && root.fontconfig;
}

// What stands in for a configuration that is missing or unreadable: the usual font and cache
// folders, as fontconfig's own fallback has them, without its complaint.
constexpr char kFallbackConfig[] = R"(<?xml version="1.0"?>
<fontconfig>
  <dir>/usr/share/fonts</dir>
  <dir>/usr/local/share/fonts</dir>
  <dir prefix="xdg">fonts</dir>
  <cachedir>/var/cache/fontconfig</cachedir>
  <cachedir prefix="xdg">fontconfig</cachedir>
</fontconfig>
)";

// The configuration fontconfig would load by itself (FONTCONFIG_FILE or the default file),
// or the fallback, with its fonts; null when not even that can be made.
FcConfig *load_quiet_config() {
    Owned<FcConfig, FcConfigDestroy> config(FcConfigCreate());
    if (!config) return nullptr;
    FcChar8 *file = FcConfigGetFilename(config.get(), nullptr);
    const bool usable = file && well_formed_config(reinterpret_cast<const char *>(file));
    const bool loaded = usable && FcConfigParseAndLoad(config.get(), file, FcFalse);
    if (file) FcStrFree(file);
    if (!loaded) {
        config.reset(FcConfigCreate());
        if (!config ||
            !FcConfigParseAndLoadFromMemory(
                config.get(), reinterpret_cast<const FcChar8 *>(kFallbackConfig), FcFalse))
            return nullptr;
    }
    if (!FcConfigBuildFonts(config.get())) return nullptr;
    return config.release();
}

// Built once, at first use, and kept for the process; read-only afterwards, so threads share
// it freely.
struct FontSystem {
    bool ready = false;
    // Case-folded family name -> fontconfig's spelling.
    std::unordered_map<std::string, std::string> families;
    bool has_generic = false;
    FontFamily generic;

    FontSystem() {
        install_quiet_writer();
        FcConfig *config = nullptr;
        {
#ifdef __SANITIZE_ADDRESS__
            // fontconfig 2.14 loses a pattern while loading its configuration, once per process.
            __lsan::ScopedDisabler fontconfig_leaks_once;
#endif
            config = load_quiet_config();
            if (!config) return;
            // Pango initialises fontconfig by itself, which would load (and complain about) the
            // configuration again; a current one is taken as it is. The library keeps its own
            // reference for the life of the process.
            if (!FcConfigSetCurrent(config)) {
                FcConfigDestroy(config);
                return;
            }
        }
        list_families(config);
        match_generic(config);
        ready = true;
    }
    FontSystem(const FontSystem &) = delete;
    FontSystem &operator=(const FontSystem &) = delete;

private:
    void list_families(FcConfig *config) {
        Owned<FcPattern, FcPatternDestroy> all(FcPatternCreate());
        Owned<FcObjectSet, FcObjectSetDestroy> fields(FcObjectSetBuild(FC_FAMILY, nullptr));
        if (!all || !fields) return;
        Owned<FcFontSet, FcFontSetDestroy> fonts(FcFontList(config, all.get(), fields.get()));
        if (!fonts) return;
        for (int i = 0; i < fonts->nfont; ++i) {
            FcChar8 *name = nullptr;
            // A font carries every name it goes by (localised ones included).
            for (int k = 0;
                 FcPatternGetString(fonts->fonts[i], FC_FAMILY, k, &name) == FcResultMatch; ++k) {
                const char *n = reinterpret_cast<const char *>(name);
                std::string key = casefold(n);
                if (!key.empty()) families.emplace(std::move(key), n);
            }
        }
    }

    void match_generic(FcConfig *config) {
        Owned<FcPattern, FcPatternDestroy> wanted(
            FcNameParse(reinterpret_cast<const FcChar8 *>("sans-serif")));
        if (!wanted) return;
        FcConfigSubstitute(config, wanted.get(), FcMatchPattern);
        FcDefaultSubstitute(wanted.get());
        FcResult result = FcResultNoMatch;
        Owned<FcPattern, FcPatternDestroy> found(FcFontMatch(config, wanted.get(), &result));
        FcChar8 *name = nullptr;
        if (found && FcPatternGetString(found.get(), FC_FAMILY, 0, &name) == FcResultMatch) {
            generic.generic = true;
            generic.name = reinterpret_cast<const char *>(name);
            has_generic = true;
        }
    }
};

// fontconfig reads its configuration (nested XML files) on the thread that first asks, with
// more stack than a small thread has (musl's default is 128 KiB): a thread with less room than
// this builds the family list on a thread of ours that has it.
constexpr size_t kFontSetupStack = size_t(1) << 20;

size_t stack_left() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void *low = nullptr;
    size_t size = 0;
    const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
    pthread_attr_destroy(&attr);
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const auto bottom = reinterpret_cast<uintptr_t>(low);
    return known && here > bottom ? size_t(here - bottom) : 0;
}

struct FontSetup {
    const FontSystem *system = nullptr;
    std::exception_ptr failure;
    static void *run(void *p) {
        auto *setup = static_cast<FontSetup *>(p);
        try {
            setup->system = new FontSystem;
        } catch (...) {
            setup->failure = std::current_exception();
        }
        return nullptr;
    }
};

// Runs while the caller holds a fork gate on the helper's behalf; the helper enters none.
const FontSystem *build_with_room() {
    if (stack_left() >= kFontSetupStack) return new FontSystem;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return new FontSystem;
    pthread_attr_setstacksize(&attr, kFontSetupStack);
    // Signals stay with the application's threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    FontSetup setup;
    pthread_t helper;
    const bool started = pthread_create(&helper, &attr, FontSetup::run, &setup) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (!started) return new FontSystem;
    pthread_join(helper, nullptr);
    if (setup.failure) std::rethrow_exception(setup.failure);
    return setup.system;
}

// Built at first use and kept for the process (never destroyed, so no exit order matters);
// read-only afterwards, so threads share it freely.
const FontSystem &font_system() {
    static const FontSystem *const system = build_with_room();
    return *system;
}

// Pango objects belong to one thread; each thread gets its own font map and context.
struct ThreadText {
    bool tried = false;
    Owned<PangoFontMap, g_object_unref> font_map;
    Owned<PangoContext, g_object_unref> context;
    ~ThreadText() {
        ForkGate gate;
        QuietGlib quiet;
        context.reset();
        font_map.reset();
    }
};

thread_local ThreadText t_text;

// Leaves the context null when Pango cannot be set up; drawing text then fails.
void make_thread_text(ThreadText &t) {
    t.font_map.reset(pango_cairo_font_map_new());
    if (!t.font_map) return;
    t.context.reset(pango_font_map_create_context(t.font_map.get()));
    if (!t.context) return;
    // Grey anti-aliasing (no colour fringes in a bitmap) and unhinted advances, so that
    // layout and centring do not depend on the pixel grid.
    Owned<cairo_font_options_t, cairo_font_options_destroy> options(cairo_font_options_create());
    cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_SLIGHT);
    pango_cairo_context_set_font_options(t.context.get(), options.get());
    pango_context_set_round_glyph_positions(t.context.get(), FALSE);
    // Neutral, as the platform's LANG_NEUTRAL: not the process locale.
    pango_context_set_language(t.context.get(), pango_language_from_string("und"));
}

}  // namespace

QuietGlib::QuietGlib() { ++t_quiet_depth; }
QuietGlib::~QuietGlib() { --t_quiet_depth; }

PangoContext *thread_pango_context() {
    if (!font_system().ready) return nullptr;
    ThreadText &t = t_text;
    if (!t.tried) {
        t.tried = true;
        QuietGlib quiet;
        make_thread_text(t);
    }
    return t.context.get();
}

const FontFamily *family_from(const GpFontFamily *handle) {
    if (!is_registered(handle, ObjectKind::FontFamily)) return nullptr;
    return static_cast<const FontFamily *>(handle);
}

const Font *font_from(const GpFont *handle) {
    if (!is_registered(handle, ObjectKind::Font)) return nullptr;
    return static_cast<const Font *>(handle);
}

}  // namespace vt

using namespace vt;

namespace {

// Pixels per unit at the 96 dots per inch that pixel contexts have.
double pixels_per_unit(Unit unit) {
    switch (unit) {
    case UnitWorld:
    case UnitPixel: return 1.0;
    case UnitPoint: return 96.0 / 72.0;
    case UnitInch: return 96.0;
    case UnitDocument: return 96.0 / 300.0;
    case UnitMillimeter: return 96.0 / 25.4;
    default: return 0.0;  // UnitDisplay has no meaning for a font
    }
}

}  // namespace

VT_API GpStatus WINAPI GdipCreateFontFamilyFromName(GDIPCONST WCHAR *name,
                                                    GpFontCollection *fontCollection,
                                                    GpFontFamily **fontFamily) {
    return drawing_call("GdipCreateFontFamilyFromName", [&] {
        // No font collection is ever made here, so a non-null one cannot be valid.
        if (!fontFamily || fontCollection) return InvalidParameter;
        if (!name) return FontFamilyNotFound;
        const FontSystem &system = font_system();
        std::string utf8;
        utf16_to_utf8(name, SIZE_MAX, utf8);
        const auto it = system.families.find(casefold(utf8.c_str()));
        if (it == system.families.end()) return FontFamilyNotFound;
        auto family = std::make_unique<FontFamily>();
        family->live.emplace();
        family->name = it->second;
        *fontFamily = family.release();
        return Ok;
    });
}

VT_API GpStatus WINAPI GdipGetGenericFontFamilySansSerif(GpFontFamily **nativeFamily) {
    return drawing_call("GdipGetGenericFontFamilySansSerif", [&] {
        if (!nativeFamily) return InvalidParameter;
        const FontSystem &system = font_system();
        if (!system.has_generic) return FontFamilyNotFound;
        *nativeFamily = const_cast<FontFamily *>(&system.generic);
        return Ok;
    });
}

VT_API GpStatus WINAPI GdipDeleteFontFamily(GpFontFamily *fontFamily) {
    return drawing_call("GdipDeleteFontFamily", [&] {
        const FontFamily *family = family_from(fontFamily);
        if (!family) return InvalidParameter;
        // The generic family is the library's; releasing it is harmless and does nothing.
        if (!family->generic) delete family;
        return Ok;
    });
}

VT_API GpStatus WINAPI GdipCreateFont(GDIPCONST GpFontFamily *fontFamily, REAL emSize, INT style,
                                      Unit unit, GpFont **font) {
    return drawing_call("GdipCreateFont", [&] {
        const FontFamily *family = family_from(fontFamily);
        if (!family || !font) return InvalidParameter;
        const double em = double(emSize) * pixels_per_unit(unit);
        if (!std::isfinite(em) || !(em > 0) || (style & ~0xF) != 0) return InvalidParameter;
        auto made = std::make_unique<Font>();
        made->em_pixels = em;
        made->style = style;
        made->description.reset(pango_font_description_new());
        if (!made->description) return OutOfMemory;
        PangoFontDescription *d = made->description.get();
        pango_font_description_set_family(d, family->name.c_str());
        // Larger sizes are refused when drawn; the description only has to stay in range.
        pango_font_description_set_absolute_size(d, std::fmin(em, kMaxEmPixels) * PANGO_SCALE);
        pango_font_description_set_weight(d, (style & FontStyleBold) ? PANGO_WEIGHT_BOLD
                                                                     : PANGO_WEIGHT_NORMAL);
        pango_font_description_set_style(d, (style & FontStyleItalic) ? PANGO_STYLE_ITALIC
                                                                      : PANGO_STYLE_NORMAL);
        *font = made.release();
        return Ok;
    });
}

VT_API GpStatus WINAPI GdipDeleteFont(GpFont *font) {
    return drawing_call("GdipDeleteFont", [&] {
        const Font *f = font_from(font);
        if (!f) return InvalidParameter;
        delete f;
        return Ok;
    });
}
