// Drawing contexts, solid brushes, string formats, filled ellipses and text. Cairo draws into
// a premultiplied copy of the affected pixels, tile by tile, and each drawing call writes its
// pixels back into the bitmap's own storage before it returns, so a save while the context
// lives sees them. Pixel (x, y) is the unit square from (x, y) to (x + 1, y + 1).
#include "gdiplus/drawing.h"

#include "support/pixel_math.h"
#include "support/utf16.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "32-bit pixels are read as native words: blue, green, red, alpha in memory");

namespace vt {

Graphics *graphics_from(const GpGraphics *handle) {
    if (!is_registered(handle, ObjectKind::Graphics)) return nullptr;
    return static_cast<Graphics *>(const_cast<GpGraphics *>(handle));
}

const SolidFill *brush_from(const GpBrush *handle) {
    if (!is_registered(handle, ObjectKind::Brush)) return nullptr;
    return static_cast<const SolidFill *>(static_cast<const GpSolidFill *>(handle));
}

StringFormat *format_from(const GpStringFormat *handle) {
    if (!is_registered(handle, ObjectKind::StringFormat)) return nullptr;
    return static_cast<StringFormat *>(const_cast<GpStringFormat *>(handle));
}

namespace {

// Cairo draws at most 32767 pixels a side and keeps coordinates in 24.8 fixed point: tiles
// keep both in range and bound the scratch memory.
constexpr int64_t kTile = 1024;
// Geometry beyond this many pixels from the origin overflows the rasteriser: ValueOverflow.
constexpr double kMaxCoordinate = double(1 << 20);
// Text this large is filled as outlines: glyph images of that size would cost hundreds of MB.
constexpr double kOutlineEmPixels = 1024;

struct IntRect {
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

IntRect intersect(const IntRect &a, const IntRect &b) {
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// The pixels a float rectangle touches; callers have bounded the values.
IntRect covering(double x0, double y0, double x1, double y1) {
    return {int64_t(std::floor(x0)), int64_t(std::floor(y0)), int64_t(std::ceil(x1)),
            int64_t(std::ceil(y1))};
}

bool drawable_format(PixelFormat f) {
    return f == PixelFormat32bppARGB || f == PixelFormat32bppPARGB || f == PixelFormat32bppRGB;
}

inline uint32_t load32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void store32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

// Pixels go eight at a time: a run that is all opaque, or all transparent, is the same
// premultiplied or not and needs no arithmetic; only mixed runs (rims, glyph edges) do.
constexpr size_t kRun = 8;
constexpr uint64_t kAlphas = 0xFF000000FF000000u;

struct Run {
    uint64_t and_all, or_all;
    explicit Run(const void *p) {
        uint64_t q[kRun / 2];
        std::memcpy(q, p, sizeof q);
        and_all = q[0] & q[1] & q[2] & q[3];
        or_all = q[0] | q[1] | q[2] | q[3];
    }
    bool opaque() const { return (and_all & kAlphas) == kAlphas; }
    bool zero() const { return or_all == 0; }
    bool transparent() const { return (or_all & kAlphas) == 0; }
};

void premultiply_row(const uint8_t *in, size_t w, uint32_t *out) {
    size_t i = 0;
    for (; i + kRun <= w; i += kRun) {
        const Run run(in + 4 * i);
        if (run.opaque() || run.zero()) {
            std::memcpy(out + i, in + 4 * i, 4 * kRun);
        } else {
            for (size_t k = i; k < i + kRun; ++k) out[k] = premultiply_word(load32(in + 4 * k));
        }
    }
    for (; i < w; ++i) out[i] = premultiply_word(load32(in + 4 * i));
}

inline void unpremultiply_pixel(uint32_t d, uint8_t *out) {
    // A pixel that drawing left as it was keeps its bytes: colour under zero alpha survives.
    if ((d >> 24) == 255 || d != premultiply_word(load32(out))) store32(out, unpremultiply_word(d));
}

void unpremultiply_row(const uint32_t *in, size_t w, uint8_t *out) {
    size_t i = 0;
    for (; i + kRun <= w; i += kRun) {
        const Run drawn(in + i);
        if (drawn.opaque()) {
            std::memcpy(out + 4 * i, in + i, 4 * kRun);
        } else if (!(drawn.zero() && Run(out + 4 * i).transparent())) {
            for (size_t k = i; k < i + kRun; ++k) unpremultiply_pixel(in[k], out + 4 * k);
        }
    }
    for (; i < w; ++i) unpremultiply_pixel(in[i], out + 4 * i);
}

void load_tile(const Surface &s, const IntRect &t, uint32_t *out) {
    const size_t w = size_t(t.x1 - t.x0);
    for (int64_t y = t.y0; y < t.y1; ++y, out += w) {
        const uint8_t *in = s.row(uint32_t(y)) + 4 * t.x0;
        switch (s.format) {
        case PixelFormat32bppPARGB: std::memcpy(out, in, 4 * w); break;
        case PixelFormat32bppRGB:
            for (size_t i = 0; i < w; ++i) out[i] = load32(in + 4 * i) | 0xFF000000u;
            break;
        default: premultiply_row(in, w, out); break;
        }
    }
}

void store_tile(const uint32_t *in, const IntRect &t, Surface &s) {
    const size_t w = size_t(t.x1 - t.x0);
    for (int64_t y = t.y0; y < t.y1; ++y, in += w) {
        uint8_t *out = s.row(uint32_t(y)) + 4 * t.x0;
        switch (s.format) {
        case PixelFormat32bppPARGB: std::memcpy(out, in, 4 * w); break;
        case PixelFormat32bppRGB:
            // The fourth byte is unused: a pixel drawing did not change keeps its own.
            for (size_t i = 0; i < w; ++i) {
                const uint32_t old = load32(out + 4 * i);
                if (in[i] != (old | 0xFF000000u)) store32(out + 4 * i, in[i]);
            }
            break;
        default: unpremultiply_row(in, w, out); break;
        }
    }
}

// One tile's worth of premultiplied pixels per thread, reused between calls.
thread_local std::vector<uint32_t> t_tile;

Status cairo_to_status(cairo_status_t st) {
    if (st == CAIRO_STATUS_SUCCESS) return Ok;
    return st == CAIRO_STATUS_NO_MEMORY ? OutOfMemory : GenericError;
}

// Runs paint(cr) over the part of the bitmap in `region`, tile by tile, in bitmap coordinates.
template <class Paint>
Status paint_region(Graphics &g, IntRect region, Paint &&paint) {
    Image *image = image_from(g.image);
    if (!image) return InvalidParameter;
    if (image->locked) return WrongState;
    Status st = ensure_pixels(*image);
    if (st != Ok) return st;
    Surface &s = image->pixels;
    if (!drawable_format(s.format)) return NotImplemented;
    region = intersect(region, IntRect{0, 0, int64_t(s.width), int64_t(s.height)});
    for (int64_t ty = region.y0; ty < region.y1; ty += kTile) {
        for (int64_t tx = region.x0; tx < region.x1; tx += kTile) {
            const IntRect tile{tx, ty, std::min(tx + kTile, region.x1),
                               std::min(ty + kTile, region.y1)};
            const int w = int(tile.x1 - tile.x0);
            const int h = int(tile.y1 - tile.y0);
            t_tile.resize(size_t(w) * size_t(h));
            load_tile(s, tile, t_tile.data());
            Owned<cairo_surface_t, cairo_surface_destroy> surface(
                cairo_image_surface_create_for_data(reinterpret_cast<unsigned char *>(
                                                        t_tile.data()),
                                                    CAIRO_FORMAT_ARGB32, w, h, w * 4));
            st = cairo_to_status(cairo_surface_status(surface.get()));
            if (st != Ok) return st;
            Owned<cairo_t, cairo_destroy> cr(cairo_create(surface.get()));
            cairo_translate(cr.get(), -double(tx), -double(ty));
            paint(cr.get());
            st = cairo_to_status(cairo_status(cr.get()));
            cr.reset();
            cairo_surface_flush(surface.get());
            surface.reset();
            if (st != Ok) return st;
            store_tile(t_tile.data(), tile, s);
        }
    }
    return Ok;
}

void set_source(cairo_t *cr, ARGB c) {
    cairo_set_source_rgba(cr, ((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0,
                          (c & 255) / 255.0, (c >> 24) / 255.0);
}

bool within_range(double v) { return std::fabs(v) <= kMaxCoordinate; }

Status fill_ellipse(Graphics &g, ARGB color, double x, double y, double w, double h) {
    if (w < 0) {
        x += w;
        w = -w;
    }
    if (h < 0) {
        y += h;
        h = -h;
    }
    if (!within_range(x) || !within_range(y) || !within_range(w) || !within_range(h))
        return ValueOverflow;
    if (w == 0 || h == 0) return Ok;
    return paint_region(g, covering(x, y, x + w, y + h), [&](cairo_t *cr) {
        set_source(cr, color);
        cairo_save(cr);
        cairo_translate(cr, x + w / 2, y + h / 2);
        cairo_scale(cr, w / 2, h / 2);
        cairo_arc(cr, 0, 0, 1, 0, 2 * G_PI);
        cairo_restore(cr);
        cairo_fill(cr);
    });
}

// Near is the left edge, or the right one when the text runs right to left.
StringAlignment leftward(StringAlignment a, bool rtl) {
    if (!rtl || a == StringAlignmentCenter) return a;
    return a == StringAlignmentNear ? StringAlignmentFar : StringAlignmentNear;
}

PangoAlignment pango_alignment(StringAlignment a) {
    if (a == StringAlignmentCenter) return PANGO_ALIGN_CENTER;
    return a == StringAlignmentNear ? PANGO_ALIGN_LEFT : PANGO_ALIGN_RIGHT;
}

// Where the block of lines starts along one axis: near, centred or far in the extent.
double aligned_start(double start, double extent, double used, StringAlignment a) {
    if (a == StringAlignmentCenter) return start + (extent - used) / 2;
    if (a == StringAlignmentFar) return start + extent - used;
    return start;
}

constexpr double kScale = PANGO_SCALE;

// ---------------------------------------------------------------------------------------------
// Long text is laid out only as far as it can show. Pango's line breaking costs the square of
// a word's length (each line tries a break at the end of the text, shaping the rest of the
// word), and nothing outside the box can be seen: the text is laid out a growing number of
// graphemes at a time, until the lines laid out no longer fit the box (then more text could
// only add lines that do not fit either) or the text ends. Text that fits is laid out whole,
// exactly as it would be.
//
// Each round asks for as many graphemes as the last one's lines suggest fill the box, with a
// margin, and lays them out with a paragraph separator after them: there is no break before
// one, so no line shapes the rest of the word, and the lines are those of the text.
constexpr size_t kFirstGraphemes = 64;
constexpr char kSeparator[] = "\xE2\x80\xA9";  // U+2029
// A round asks for at most this many times the graphemes of the last one (a first round of
// narrow letters may come before wide ones), and at least this many (each lays out anew).
constexpr double kMaxGrowth = 32;
constexpr double kMinGrowth = 1.25;
// Graphemes beyond the estimate, and lines beyond the box: the last line laid out may still
// change, and then lies out of sight of centred text.
constexpr double kGrowthMargin = 1.1;
constexpr double kLinesPastBox = 2;
// Pango also shapes a line from its start at each break it tries near the line's end, those
// within three of the font's approximate character widths (a colour emoji font's is wider than
// the box at any size). Where lines like a round's would shape more than kChunkedFromGlyphs
// glyphs in the box (at the tiniest sizes), the next round lays its prefix out in chunks of
// kChunkGraphemes graphemes, each an item of its own (an attribute that changes nothing ends
// each), which bounds what a line shapes.
constexpr size_t kChunkGraphemes = 16;
constexpr double kChunkedFromGlyphs = 65536;
constexpr double kBreakSearchWidths = 3;
// Chunks are shaped apart: a kerning pair or a ligature across their ends may be lost, and a
// line may hold a grapheme more or less. Chunked lines show that the text cannot show whole
// only past the box by this share of its height and these lines more.
constexpr double kChunkedSlackShare = 0.125;
constexpr double kChunkedSlackLines = 2;
// Looked at for grapheme boundaries: a grapheme of more bytes is cut (a pathological one; an
// emoji sequence with skin tones takes about 35).
constexpr size_t kBytesPerGrapheme = 64;
// Graphemes that draw nothing (format characters) never fill the box; no more than this many
// a square em of the box are laid out, which no text with something to show comes near.
constexpr double kMaxGraphemesPerEmSquare = 64;
// Above this size text is thinned (InvisibleRuns); below it, left as it is.
constexpr size_t kThinnedFromBytes = 1024;
constexpr uint32_t kMaxContinuing = 15;
constexpr uint32_t kMaxRepeatedInvisible = 2;

// Marks, joiners, variation selectors, skin-tone modifiers and tags: code points that extend
// the character before them into one grapheme.
bool continues_grapheme(gunichar c) {
    switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK: return true;
    default:
        return c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) ||
               (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F);
    }
}

// Format characters that draw nothing and mean no more when repeated.
bool invisible_format(gunichar c) {
    return c == 0x00AD || c == 0x034F || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

// More than kMaxContinuing marks and joiners after one character, or a run of one invisible
// format character, cost layout the square of their number and cannot change what a reader
// sees: they are cut to that many.
class InvisibleRuns {
public:
    // Whether the code point stays, after those that came before it.
    bool keep(gunichar c) {
        continuing_ = continues_grapheme(c) ? continuing_ + 1 : 0;
        repeats_ = c == prev_ && invisible_format(c) ? repeats_ + 1 : 0;
        prev_ = c;
        return continuing_ <= kMaxContinuing && repeats_ < kMaxRepeatedInvisible;
    }

private:
    uint32_t continuing_ = 0, repeats_ = 0;
    gunichar prev_ = 0;
};

// The text in UTF-8, converted only as far as it is read: the bound reads no more than it lays
// out. Bounded text of more than kThinnedFromBytes bytes is thinned as it is converted.
class ShownText {
public:
    ShownText(const WCHAR *text, size_t max_units, bool bounded) : walker_(text, max_units) {
        reach(bounded ? kThinnedFromBytes + 1 : SIZE_MAX);
        if (!bounded || ended_) return;
        std::string raw;
        raw.swap(text_);
        thinned_ = true;
        for (const char *p = raw.data(); p < raw.data() + raw.size(); p = g_utf8_next_char(p))
            if (runs_.keep(g_utf8_get_char(p))) append_utf8(text_, g_utf8_get_char(p));
    }

    // At least `bytes` bytes of the text, or all of it when it is shorter.
    const std::string &reach(size_t bytes) {
        uint32_t c = 0;
        bool lone = false;
        while (text_.size() < bytes && !ended_) {
            ended_ = !walker_.next(c, lone);
            if (ended_) break;
            if (lone) c = 0xFFFD;
            if (!thinned_ || runs_.keep(c)) append_utf8(text_, c);
        }
        return text_;
    }

    const std::string &so_far() const { return text_; }

private:
    Utf16Walker walker_;
    std::string text_;
    InvisibleRuns runs_;
    bool thinned_ = false, ended_ = false;
};

// Scripts whose line breaks Pango works out item by item (Indic clusters, Thai words, and those
// of their kind): no chunk ends within them.
bool breaks_by_item(gunichar c) {
    switch (g_unichar_get_script(c)) {
    case G_UNICODE_SCRIPT_DEVANAGARI:
    case G_UNICODE_SCRIPT_BENGALI:
    case G_UNICODE_SCRIPT_GURMUKHI:
    case G_UNICODE_SCRIPT_GUJARATI:
    case G_UNICODE_SCRIPT_ORIYA:
    case G_UNICODE_SCRIPT_TAMIL:
    case G_UNICODE_SCRIPT_TELUGU:
    case G_UNICODE_SCRIPT_KANNADA:
    case G_UNICODE_SCRIPT_MALAYALAM:
    case G_UNICODE_SCRIPT_SINHALA:
    case G_UNICODE_SCRIPT_THAI:
    case G_UNICODE_SCRIPT_LAO:
    case G_UNICODE_SCRIPT_KHMER:
    case G_UNICODE_SCRIPT_MYANMAR:
    case G_UNICODE_SCRIPT_TIBETAN: return true;
    default: return false;
    }
}

// The bytes of the first `graphemes` graphemes of the text, and whether that is all of it. The
// text is looked at from its start, as far as `guess` bytes first (a prefix's graphemes end at
// the same places in any longer one), then twice as far until they are found. With `chunk_ends`,
// also where chunks of at least kChunkGraphemes graphemes within the prefix end.
size_t grapheme_prefix(ShownText &source, size_t graphemes, size_t guess, bool &whole,
                       std::vector<size_t> *chunk_ends) {
    const size_t most_bytes = graphemes * kBytesPerGrapheme;
    size_t window_bytes = std::min(most_bytes, std::max(guess, graphemes));
    std::vector<PangoLogAttr> attrs;
    for (;;) {
        // A byte past the window tells whether the text ends with it.
        const std::string &text = source.reach(window_bytes + 1);
        window_bytes = std::min(window_bytes, text.size());
        // Cut back to a character boundary.
        const char *start = text.data();
        const char *window_end = g_utf8_find_prev_char(start, start + window_bytes + 1);
        if (window_bytes == text.size() || !window_end) window_end = start + window_bytes;
        const glong chars = g_utf8_strlen(start, window_end - start);
        attrs.assign(size_t(chars) + 1, PangoLogAttr{});
        pango_get_log_attrs(start, int(window_end - start), -1, pango_language_from_string("und"),
                            attrs.data(), int(attrs.size()));
        if (chunk_ends) chunk_ends->clear();
        const char *p = start;
        size_t found = 0, in_chunk = 0;
        for (glong i = 1; i <= chars; ++i) {
            const char *prev = p;
            p = g_utf8_next_char(p);
            if (!attrs[size_t(i)].is_cursor_position) continue;
            if (++found == graphemes && i < chars) {
                whole = false;
                return size_t(p - start);
            }
            if (chunk_ends && ++in_chunk >= kChunkGraphemes && i < chars &&
                !breaks_by_item(g_utf8_get_char(prev)) && !breaks_by_item(g_utf8_get_char(p))) {
                chunk_ends->push_back(size_t(p - start));
                in_chunk = 0;
            }
        }
        if (window_bytes == most_bytes || window_bytes == text.size()) {
            whole = window_end == start + text.size();
            return size_t(window_end - start);
        }
        window_bytes = std::min(most_bytes, window_bytes * 2);
    }
}

// The lines of a layout, the empty one after a separator that ends its text left out.
struct LaidOutLines {
    size_t count = 0;
    double settled_height = 0;  // of all lines but the last
    double widest_settled = 0;
    double last_width = 0, last_height = 0;
};

LaidOutLines laid_out_lines(PangoLayout *l, bool separated) {
    LaidOutLines m;
    GSList *lines = pango_layout_get_lines_readonly(l);
    const size_t n = size_t(g_slist_length(lines)) - (separated ? 1 : 0);
    for (GSList *it = lines; it && m.count < n; it = it->next, ++m.count) {
        PangoRectangle line;
        pango_layout_line_get_extents(static_cast<PangoLayoutLine *>(it->data), nullptr, &line);
        m.settled_height += m.last_height;
        m.widest_settled = std::max(m.widest_settled, m.last_width);
        m.last_width = line.width / kScale;
        m.last_height = line.height / kScale;
    }
    return m;
}

// Whether the text laid out so far already cannot show whole in a box of w x h: only its last
// line can change when more text follows (the line breaking before it is settled), and more
// text only adds lines and widens them.
bool cannot_show_whole(const LaidOutLines &m, double box_w, double box_h, double em) {
    // The last line's end may shape otherwise (a joining form, a ligature): a margin of 2 em.
    return m.settled_height > box_h || m.widest_settled > box_w || m.last_width - 2 * em > box_w;
}

// The lines' average height, and how many lines' worth of the box they use: a line that wraps
// is the box's width, the last as far as it reaches; without wrapping each line is one.
double average_line_height(const LaidOutLines &m) {
    return m.count > 1 ? m.settled_height / double(m.count - 1) : m.last_height;
}

double lines_used(const LaidOutLines &m, bool wraps, double box_w) {
    return wraps ? double(m.count - 1) + std::min(1.0, m.last_width / box_w) : double(m.count);
}

// How many graphemes the next round asks for, from the lines of this round's: the lines a box
// of `height` takes and kLinesPastBox more, at the graphemes a line this round held (a line
// that wraps counts as the box's width, the last one as far as it reaches); without wrapping,
// also as far as the last line must reach to pass the box's width.
size_t next_graphemes(const LaidOutLines &m, size_t graphemes, bool wraps, double box_w,
                      double height, double em) {
    const double lines_wanted = height / average_line_height(m) + kLinesPastBox;
    double growth = lines_wanted / lines_used(m, wraps, box_w);
    if (!wraps) growth = std::min(growth, (box_w + 2 * em) / m.last_width);
    // Nothing measured (an empty box, lines of no height or width): grow at the most.
    if (!std::isfinite(growth)) growth = kMaxGrowth;
    growth = std::clamp(growth * kGrowthMargin, kMinGrowth, kMaxGrowth);
    return size_t(std::ceil(double(graphemes) * growth));
}

// Whether a round of lines like these, as many as the box takes, would shape more than
// kChunkedFromGlyphs glyphs: each line shapes its graphemes once for every break tried, the
// breaks between words where lines have them, else those between graphemes.
bool worth_chunking(PangoLayout *l, const LaidOutLines &m, size_t graphemes, double box_w,
                    double box_h) {
    const double per_line = double(graphemes) / lines_used(m, true, box_w);
    if (!std::isfinite(per_line) || per_line < 2 * kChunkGraphemes) return false;
    int n_attrs = 0;
    const PangoLogAttr *attrs = pango_layout_get_log_attrs_readonly(l, &n_attrs);
    // Within the prefix: not before it, nor before the separator or after it.
    size_t breaks = 0;
    for (int i = 1; i + 2 < n_attrs; ++i) breaks += attrs[i].is_line_break;
    const double breaks_per_grapheme = double(breaks) / double(graphemes);
    const double candidates = breaks_per_grapheme * per_line >= 1 ? breaks_per_grapheme : 1;
    double search = 0;
    PangoFont *last = nullptr;
    for (GSList *line = pango_layout_get_lines_readonly(l); line; line = line->next) {
        for (GSList *run = static_cast<PangoLayoutLine *>(line->data)->runs; run; run = run->next) {
            const PangoAnalysis &a = static_cast<PangoGlyphItem *>(run->data)->item->analysis;
            if (!a.font || a.font == last) continue;
            last = a.font;
            Owned<PangoFontMetrics, pango_font_metrics_unref> metrics(
                pango_font_get_metrics(a.font, a.language));
            if (metrics)
                search = std::max(search,
                                  kBreakSearchWidths *
                                      pango_font_metrics_get_approximate_char_width(metrics.get()) /
                                      kScale);
        }
    }
    const double advance = box_w / per_line;
    const double tried = std::min(2 * search, box_w + search) / advance * candidates + 1;
    const double lines = box_h / average_line_height(m) + kLinesPastBox;
    return lines * per_line * tried > kChunkedFromGlyphs;
}

// How far past the box chunked lines must reach to show that the text cannot show whole.
double chunked_slack(const LaidOutLines &m, double box_h) {
    return kChunkedSlackShare * box_h + kChunkedSlackLines * average_line_height(m);
}

// The layout's attributes, and with chunk ends an attribute that changes nothing (fallback
// fonts allowed, as they are anyway) over each chunk, so that each is an item of its own.
void set_chunks(PangoLayout *l, PangoAttrList *attrs, const std::vector<size_t> &chunk_ends) {
    if (chunk_ends.empty()) {
        pango_layout_set_attributes(l, attrs);
        return;
    }
    Owned<PangoAttrList, pango_attr_list_unref> chunked(attrs ? pango_attr_list_copy(attrs)
                                                              : pango_attr_list_new());
    guint chunk_start = 0;
    for (size_t end : chunk_ends) {
        PangoAttribute *a = pango_attr_fallback_new(TRUE);
        a->start_index = chunk_start;
        a->end_index = guint(end);
        pango_attr_list_insert(chunked.get(), a);
        chunk_start = guint(end);
    }
    pango_layout_set_attributes(l, chunked.get());
}

// Sets as much of the text as can show in the box; everything when `bounded` is false.
// `separated` tells whether the text set ends in a separator whose empty line is no part of it.
Status set_shown_text(PangoLayout *l, ShownText &text, bool bounded, double box_w, double box_h,
                      double em, bool &separated) {
    separated = false;
    if (!bounded) {
        const std::string &all = text.so_far();
        if (all.size() > size_t(INT32_MAX)) return OutOfMemory;
        pango_layout_set_text(l, all.data(), int(all.size()));
        return Ok;
    }
    const double most = kMaxGraphemesPerEmSquare * box_w * box_h / (em * em);
    const bool wraps = pango_layout_get_width(l) >= 0;
    PangoAttrList *attrs = pango_layout_get_attributes(l);
    Owned<PangoAttrList, pango_attr_list_unref> kept(attrs ? pango_attr_list_ref(attrs) : nullptr);
    std::string measured;
    std::vector<size_t> chunk_ends;
    size_t graphemes = kFirstGraphemes, guess = 0;
    bool chunked = false;
    for (;;) {
        bool whole = false;
        const size_t n =
            grapheme_prefix(text, graphemes, guess, whole, chunked ? &chunk_ends : nullptr);
        if (n > size_t(INT32_MAX) - sizeof(kSeparator)) return OutOfMemory;
        // Text of a first round is laid out as it is, at once.
        if (whole && graphemes == kFirstGraphemes) {
            pango_layout_set_text(l, text.so_far().data(), int(n));
            return Ok;
        }
        measured.assign(text.so_far(), 0, n).append(kSeparator);
        if (!chunked) chunk_ends.clear();
        set_chunks(l, kept.get(), chunk_ends);
        pango_layout_set_text(l, measured.data(), int(measured.size()));
        const LaidOutLines m = laid_out_lines(l, true);
        const double slack = chunked ? chunked_slack(m, box_h) : 0;
        separated = true;
        if (cannot_show_whole(m, box_w, box_h + slack, em)) return Ok;
        if (whole) {
            set_chunks(l, kept.get(), {});
            pango_layout_set_text(l, text.so_far().data(), int(n));
            separated = false;
            return Ok;
        }
        if (double(graphemes) >= most) return Ok;
        chunked = wraps && worth_chunking(l, m, graphemes, box_w, box_h);
        const size_t next = next_graphemes(m, graphemes, wraps, box_w,
                                           box_h + (chunked ? chunked_slack(m, box_h) : 0), em);
        // Bytes as many a grapheme as this round's, and a margin.
        guess = size_t(double(n) / double(graphemes) * double(next) * kGrowthMargin);
        graphemes = size_t(std::min(double(next), std::ceil(most)));
    }
}

// The ink and logical extents of what is laid out; the empty line of a separator that ends the
// text adds no height (its ink is none, and it lies where an empty line of the text would).
void shown_extents(PangoLayout *l, bool separated, PangoRectangle &ink, PangoRectangle &logical) {
    pango_layout_get_extents(l, &ink, &logical);
    if (!separated) return;
    PangoRectangle line;
    pango_layout_line_get_extents(
        pango_layout_get_line_readonly(l, pango_layout_get_line_count(l) - 1), nullptr, &line);
    logical.height -= line.height;
}

Status draw_string(Graphics &g, const WCHAR *string, INT length, const Font &font,
                   const RectF &rect, const StringFormat *format, ARGB color) {
    const double sides[] = {rect.X, rect.Y, rect.Width, rect.Height};
    for (double v : sides)
        if (!std::isfinite(v)) return InvalidParameter;
    for (double v : sides)
        if (!within_range(v)) return ValueOverflow;
    if (font.em_pixels > kMaxEmPixels) return ValueOverflow;

    const bool bounded = !step_refused("bounding laid-out text");
    ShownText text(string, length < 0 ? SIZE_MAX : size_t(length), bounded);
    if (text.reach(1).empty()) return Ok;

    const INT flags = format ? format->flags : 0;
    const bool rtl = (flags & StringFormatFlagsDirectionRightToLeft) != 0;
    const StringAlignment across = leftward(format ? format->align : StringAlignmentNear, rtl);
    const StringAlignment line_align = format ? format->line_align : StringAlignmentNear;
    const double width = std::max(double(rect.Width), 0.0);
    const double height = std::max(double(rect.Height), 0.0);
    const bool wrap = width > 0 && !(flags & StringFormatFlagsNoWrap);
    const bool clip_x = width > 0 && !(flags & StringFormatFlagsNoClip);
    const bool clip_y = height > 0 && !(flags & StringFormatFlagsNoClip);

    QuietGlib quiet;
    PangoContext *context = thread_pango_context();
    if (!context) return GenericError;
    pango_context_set_base_dir(context, rtl ? PANGO_DIRECTION_RTL : PANGO_DIRECTION_LTR);
    Owned<PangoLayout, g_object_unref> layout(pango_layout_new(context));
    if (!layout) return OutOfMemory;
    PangoLayout *l = layout.get();
    // The base direction is the format's, never guessed from the text.
    pango_layout_set_auto_dir(l, FALSE);
    pango_layout_set_font_description(l, font.description.get());
    Owned<PangoAttrList, pango_attr_list_unref> attrs(pango_attr_list_new());
    // A word broken across lines gets no hyphen, as on the platform.
    pango_attr_list_insert(attrs.get(), pango_attr_insert_hyphens_new(FALSE));
    if (font.style & FontStyleUnderline)
        pango_attr_list_insert(attrs.get(), pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (font.style & FontStyleStrikeout)
        pango_attr_list_insert(attrs.get(), pango_attr_strikethrough_new(TRUE));
    pango_layout_set_attributes(l, attrs.get());
    if (wrap) {
        pango_layout_set_width(l, int(width * kScale));
        // Breaks between words, and inside a word only when the word alone does not fit.
        pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
    }
    pango_layout_set_alignment(l, pango_alignment(across));
    // What can show: the layout rectangle where it clips, the bitmap elsewhere.
    const Image *target = image_from(g.image);
    const double bitmap_w = target ? double(target->width) : 0;
    const double bitmap_h = target ? double(target->height) : 0;
    const double box_w = clip_x ? width : wrap ? std::max(width, bitmap_w) : bitmap_w;
    const double box_h = clip_y ? height : bitmap_h;
    bool separated = false;
    const Status st = set_shown_text(l, text, bounded, box_w, box_h, font.em_pixels, separated);
    if (st != Ok) return st;

    PangoRectangle ink, logical;
    shown_extents(l, separated, ink, logical);
    // A character that no installed font has is drawn as a box; callers may want to know.
    note_layout(pango_layout_get_unknown_glyphs_count(l),
                pango_font_description_get_family(font.description.get()));
    // With a width Pango places each line within it; without one the block is placed here.
    const double ox =
        wrap ? double(rect.X)
             : aligned_start(rect.X, width, logical.width / kScale, across) - logical.x / kScale;
    const double oy =
        aligned_start(rect.Y, height, logical.height / kScale, line_align) - logical.y / kScale;
    if (!within_range(ox) || !within_range(oy)) return ValueOverflow;

    // Only the pixels the ink can reach (a pixel of margin for anti-aliasing), within the clip.
    const double ink_x0 = ox + ink.x / kScale, ink_y0 = oy + ink.y / kScale;
    IntRect region = covering(ink_x0 - 1, ink_y0 - 1, ink_x0 + ink.width / kScale + 1,
                              ink_y0 + ink.height / kScale + 1);
    const double cx0 = clip_x ? double(rect.X) : double(region.x0);
    const double cy0 = clip_y ? double(rect.Y) : double(region.y0);
    const double cx1 = clip_x ? double(rect.X) + width : double(region.x1);
    const double cy1 = clip_y ? double(rect.Y) + height : double(region.y1);
    region = intersect(region, covering(cx0, cy0, cx1, cy1));
    if (region.empty()) return Ok;

    const bool outlines = font.em_pixels > kOutlineEmPixels;
    return paint_region(g, region, [&](cairo_t *cr) {
        cairo_rectangle(cr, cx0, cy0, cx1 - cx0, cy1 - cy0);
        cairo_clip(cr);
        double top, bottom, unused;
        cairo_clip_extents(cr, &unused, &top, &unused, &bottom);
        set_source(cr, color);
        Owned<PangoLayoutIter, pango_layout_iter_free> it(pango_layout_get_iter(l));
        do {
            PangoRectangle line_ink, line_logical;
            pango_layout_iter_get_line_extents(it.get(), &line_ink, &line_logical);
            const double y0 = oy + std::min(line_ink.y, line_logical.y) / kScale;
            const double y1 =
                oy + std::max(line_ink.y + line_ink.height, line_logical.y + line_logical.height) /
                         kScale;
            if (y1 < top - 1 || y0 > bottom + 1) continue;
            PangoLayoutLine *line = pango_layout_iter_get_line_readonly(it.get());
            cairo_move_to(cr, ox + line_logical.x / kScale,
                          oy + pango_layout_iter_get_baseline(it.get()) / kScale);
            if (outlines)
                pango_cairo_layout_line_path(cr, line);
            else
                pango_cairo_show_layout_line(cr, line);
        } while (pango_layout_iter_next_line(it.get()));
        if (outlines) cairo_fill(cr);
    });
}

}  // namespace

}  // namespace vt

using namespace vt;

VT_API GpStatus WINAPI GdipGetImageGraphicsContext(GpImage *image, GpGraphics **graphics) {
    return drawing_call("GdipGetImageGraphicsContext", [&] {
        Image *img = image_from(image);
        if (!img || !graphics) return InvalidParameter;
        if (!drawable_format(img->format)) return NotImplemented;
        if (img->locked) return WrongState;
        // A loaded image is decoded now, so that drawing has pixels to work on.
        const Status st = ensure_pixels(*img);
        if (st != Ok) return st;
        auto g = std::make_unique<Graphics>();
        g->image = img;
        *graphics = g.release();
        return Ok;
    });
}

VT_API GpStatus WINAPI GdipDeleteGraphics(GpGraphics *graphics) {
    return drawing_call("GdipDeleteGraphics", [&] {
        Graphics *g = graphics_from(graphics);
        if (!g) return InvalidParameter;
        delete g;
        return Ok;
    });
}

VT_API GpStatus WINAPI GdipCreateSolidFill(ARGB color, GpSolidFill **brush) {
    return drawing_call("GdipCreateSolidFill", [&] {
        if (!brush) return InvalidParameter;
        auto b = std::make_unique<SolidFill>();
        b->color = color;
        *brush = b.release();
        return Ok;
    });
}

VT_API GpStatus WINAPI GdipDeleteBrush(GpBrush *brush) {
    return drawing_call("GdipDeleteBrush", [&] {
        const SolidFill *b = brush_from(brush);
        if (!b) return InvalidParameter;
        delete b;
        return Ok;
    });
}

VT_API GpStatus WINAPI GdipFillEllipseI(GpGraphics *graphics, GpBrush *brush, INT x, INT y,
                                        INT width, INT height) {
    return drawing_call("GdipFillEllipseI", [&] {
        Graphics *g = graphics_from(graphics);
        const SolidFill *b = brush_from(brush);
        if (!g || !b) return InvalidParameter;
        return fill_ellipse(*g, b->color, x, y, width, height);
    });
}

VT_API GpStatus WINAPI GdipCreateStringFormat(INT formatAttributes, LANGID language,
                                              GpStringFormat **format) {
    return drawing_call("GdipCreateStringFormat", [&] {
        if (!format) return InvalidParameter;
        auto f = std::make_unique<StringFormat>();
        f->flags = formatAttributes;
        f->language = language;
        *format = f.release();
        return Ok;
    });
}

VT_API GpStatus WINAPI GdipDeleteStringFormat(GpStringFormat *format) {
    return drawing_call("GdipDeleteStringFormat", [&] {
        StringFormat *f = format_from(format);
        if (!f) return InvalidParameter;
        delete f;
        return Ok;
    });
}

namespace {

bool valid_alignment(StringAlignment a) {
    return a == StringAlignmentNear || a == StringAlignmentCenter || a == StringAlignmentFar;
}

}  // namespace

VT_API GpStatus WINAPI GdipSetStringFormatAlign(GpStringFormat *format, StringAlignment align) {
    return drawing_call("GdipSetStringFormatAlign", [&] {
        StringFormat *f = format_from(format);
        if (!f || !valid_alignment(align)) return InvalidParameter;
        f->align = align;
        return Ok;
    });
}

VT_API GpStatus WINAPI GdipSetStringFormatLineAlign(GpStringFormat *format, StringAlignment align) {
    return drawing_call("GdipSetStringFormatLineAlign", [&] {
        StringFormat *f = format_from(format);
        if (!f || !valid_alignment(align)) return InvalidParameter;
        f->line_align = align;
        return Ok;
    });
}

VT_API GpStatus WINAPI GdipDrawString(GpGraphics *graphics, GDIPCONST WCHAR *string, INT length,
                                      GDIPCONST GpFont *font, GDIPCONST RectF *layoutRect,
                                      GDIPCONST GpStringFormat *stringFormat,
                                      GDIPCONST GpBrush *brush) {
    return drawing_call("GdipDrawString", [&] {
        Graphics *g = graphics_from(graphics);
        const Font *f = font_from(font);
        const SolidFill *b = brush_from(brush);
        if (!g || !string || !f || !b || !layoutRect || length < -1) return InvalidParameter;
        const StringFormat *format = format_from(stringFormat);
        if (stringFormat && !format) return InvalidParameter;
        note_layout(-1, nullptr);
        return draw_string(*g, string, length, *f, *layoutRect, format, b->color);
    });
}
