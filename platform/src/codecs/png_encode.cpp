// PNG encoder: rows in PNG's layout, the choice of filter (png_filters.h) and compressor
// (the own deflate of picture_deflater.h, searching for pictures that repeat themselves and at a
// light effort for photos; libdeflate for the photos where that is larger), and the chunks
// around them. No single row filter wins on every kind of picture (photos want "up" or
// "average", screenshots and avatars "none", icon art a per-row choice), so the filter and
// compressor are picked per picture: by trial-compressing a few sample bands, or for small and
// very flat pictures by a cheap look at how flat they are. Then the whole is compressed once,
// into one IDAT unless it is huge.
#include "codecs/codecs.h"
#include "codecs/png_chunks.h"
#include "codecs/png_filters.h"
#include "codecs/png_layout.h"
#include "deflate/deflate_common.h"
#include "deflate/deflate_join.h"
#include "deflate/picture_deflater.h"
#include "support/byte_counts.h"
#include "support/bytes.h"
#include "support/scratch.h"
#include "support/switches.h"
#include "support/worker_pool.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vt {
namespace {

// libdeflate cannot stream, so the compressed stream is cut into IDAT chunks afterwards.
constexpr size_t kMaxIdatBytes = size_t(1) << 30;
// Rows are converted and filtered in blocks of about this size, which stay in cache.
constexpr size_t kBlockBytes = size_t(256) << 10;

// Below this much filtered data a trial costs too much against the compression itself and its
// sample would be too small to tell; a cheap look at the pixels decides instead, over about
// this many pairs of rows, and only photo-like pictures get a trial, with a larger share.
constexpr size_t kTrialMinBytes = size_t(512) << 10;
constexpr uint32_t kLookPairs = 64;
// The sample: this share of the picture, at least and at most so much, in a few evenly spaced
// bands; bands of a few rows alone rank the per-row choice above "up" on photos.
constexpr size_t kTrialShare = 64;
constexpr size_t kSmallTrialShare = 8;
constexpr size_t kTrialMinSample = size_t(48) << 10;
// ... and for pictures flat in places (the look finds them neither photo-like nor very flat), at
// least this: in a window with a photo in it, bands of three rows ranked "up" first where on
// the whole picture the mixed filter was 8% smaller.
constexpr size_t kFlatTrialMinSample = size_t(128) << 10;
constexpr size_t kTrialMaxBytes = size_t(256) << 10;
constexpr uint32_t kTrialBands = 4;
// The final level for photos: rankings at level 1 put "paeth" and the per-row choice above
// "up", which libdeflate's matches then undo.
constexpr int kTrialLevel = 2;

// Samples that compress to under 1/kRedundantShare of their size go to the own deflate: flat
// areas and text, and pictures of both, as a window with a photo in it, where libdeflate's
// level 2 came out 5-8% larger than the own deflate (and than Pillow), though on the sample
// the two were about even: its short bands miss what the own deflate gains over long runs of
// rows. Photo-like samples go to libdeflate at a level for such data, where higher levels cost
// twice as much for a few percent and the own deflate is no smaller.
constexpr size_t kRedundantShare = 4;
// Where the sample can be trusted less (choose() says why): a redundant sample takes the mixed
// filter where it is at most 1/kMixedSlack larger than the best; pictures flat in places take
// runs where they are at most 1/kFlatRunsSlack larger than libdeflate's best, and then the own
// deflate's search where it is at most 1/kSearchSlack larger than runs.
constexpr size_t kMixedSlack = 33;
constexpr size_t kFlatRunsSlack = 20;
constexpr size_t kSearchSlack = 33;
// Photos take the own deflate at its photo effort where on the sample it is at most 1/kPhotoSlack
// larger than libdeflate's level 2: on the sample's bands it came out 0-1% larger against
// libdeflate than on the whole picture (five JPEG-decoded photos).
constexpr size_t kPhotoSlack = 100;
// Level 2 (greedy, short chains) with "up" is the size of zlib-ng's level 3 at two thirds of
// level 4's time; level 1 is a tenth larger.
constexpr int kLevelPhoto = 2;
// libdeflate's level for flat pictures, should the own deflate fail or be refused.
constexpr int kLevelFlat = 6;

// ---------------------------------------------------------------------------------------------
// Per-thread state: compressors are costly to set up and fresh pages cost a fault each.

struct ThreadState {
    libdeflate_compressor *compressors[13] = {};
    Scratch own_row;     // one row in the surface's own layout
    Scratch filtered;    // the whole picture, filtered, one type byte before each row
    Scratch compressed;  // the zlib stream
    Scratch trial_raw;   // sample bands before filtering, each with the row above it; a spare row
    Scratch trial_filtered;
    Scratch trial_compressed;
    PictureDeflater deflater;
    uint16_t repeat_heads[4096];  // find_repeats(), on tiny pictures only
    // Of the bytes of each filtering in trial_filtered, ditto: six for each of a picture's two
    // layouts (TinyEstimate::half).
    uint32_t tiny_counts[12][256];

    ThreadState() = default;
    ThreadState(const ThreadState &) = delete;
    ThreadState &operator=(const ThreadState &) = delete;
    ~ThreadState() {
        for (libdeflate_compressor *c : compressors) libdeflate_free_compressor(c);
    }

    libdeflate_compressor *compressor(int level) {
        libdeflate_compressor *&c = compressors[level];
        if (!c) c = libdeflate_alloc_compressor(level);
        return c;
    }
    // Kept between calls: at most kKeptBytes of the buffers above (with the own deflate's
    // tables and the output buffer, under 8 MiB a thread), so that small and mid-sized
    // pictures reuse warm pages and big ones give theirs back.
    static constexpr size_t kKeptBytes = size_t(4) << 20;
    void trim() {
        Scratch *const buffers[] = {&own_row,   &filtered,       &compressed,
                                    &trial_raw, &trial_filtered, &trial_compressed};
        trim_scratch(buffers, sizeof buffers / sizeof buffers[0], kKeptBytes);
        deflater.trim();
    }
};

// Held on the heap: code specialised for a thread-local object would recompute its address at
// every use of a member, in the innermost loops too.
thread_local std::unique_ptr<ThreadState> thread_state;

ThreadState *state_for_thread() {
    if (!thread_state) thread_state.reset(new (std::nothrow) ThreadState);
    return thread_state.get();
}

struct TrimOnExit {
    ThreadState &state;
    ~TrimOnExit() { state.trim(); }
};

// ---------------------------------------------------------------------------------------------
// The whole picture, filtered, into `buf`: h slots of a type byte and row_bytes. Blocks go
// bottom-up so that each row is still raw when the row below it needs it, and a block is
// converted and filtered while it is in cache; or, `converted`, the rows are in their slots
// already (convert_rows()). `spare`: null or a row's bytes for filter_row_into().
void fill_filtered(const Surface &s, const PngLayout &L, uint8_t filter, uint8_t *own,
                   uint8_t *spare, uint8_t *buf, bool converted = false) {
    const size_t n = L.row_bytes;
    const size_t slot = n + 1;
    const uint32_t h = s.height;
    if (filter == kFilterNone) {
        for (uint32_t y = 0; y < h; ++y) {
            buf[y * slot] = kFilterNone;
            if (!converted) png_row(s, L, y, own, buf + y * slot + 1);
        }
        return;
    }
    const uint32_t block_rows = static_cast<uint32_t>(std::max<size_t>(1, kBlockBytes / slot));
    uint32_t converted_from = converted ? 0 : h;
    uint32_t top = h;
    while (top > 0) {
        const uint32_t bottom = top;
        top = bottom > block_rows ? bottom - block_rows : 0;
        const uint32_t first = top > 0 ? top - 1 : 0;
        for (uint32_t y = first; y < converted_from; ++y) png_row(s, L, y, own, buf + y * slot + 1);
        converted_from = first;
        for (uint32_t y = bottom; y-- > top;) {
            uint8_t *row = buf + y * slot;
            filter_row_into(filter, row + 1, y > 0 ? row + 1 - slot : nullptr, row, n,
                            L.pixel_bytes, spare);
        }
    }
}

// Every row into its slot of `buf`, as fill_filtered() lays them out.
void convert_rows(const Surface &s, const PngLayout &L, uint8_t *own, uint8_t *buf) {
    const size_t slot = L.row_bytes + 1;
    for (uint32_t y = 0; y < s.height; ++y) png_row(s, L, y, own, buf + y * slot + 1);
}

// Pictures too large for the look alone still take its choice, and skip the trial, where at
// least this share of their bytes repeats a neighbour exactly (percent): windows and text
// repeat about 92%, and there the trial chose as the look does at a seventh of the encode's
// cost. A screenshot with a photo in a quarter of it repeats 67%, and there the trial's choice
// is 5% smaller than the look's.
constexpr uint64_t kVeryFlatPercent = 85;
// Pictures where fewer than one byte in this many repeats neither neighbour are solid shapes:
// flat art of 12 shapes has 0.04% such bytes (paeth 23% smaller than unfiltered), windows and
// text 5-10% (unfiltered 25-30% smaller).
constexpr uint64_t kSolidShare = 100;

// For pictures too small for a trial, and very flat large ones (`very_flat`, when not null): a
// look at how flat they are, over evenly spaced pairs of rows. Unfiltered wins when much of the
// picture repeats the row above at least about as often as its left neighbour and the rest is
// edges (avatars, flat icons, screenshots), but for its smooth rows, which take the per-row
// choice, and for solid shapes with hardly an edge, which take "paeth"; vertical gradients and
// smooth art want the per-row choice throughout. Photo-like pictures, where exact repeats are
// rare, are left to the trial. `rows`: null, or the rows converted (convert_rows()).
Status look_at_picture(ThreadState &ts, const Surface &s, const PngLayout &L, const uint8_t *rows,
                       bool &photo_like, uint8_t &filter, bool *very_flat = nullptr) {
    const size_t n = L.row_bytes, slot = n + 1;
    photo_like = false;
    filter = kFilterAdaptive;
    if (s.height < 2) return Ok;
    if (!rows && !ts.trial_raw.reserve(2 * n)) return OutOfMemory;
    const uint32_t step = std::max<uint32_t>(1, s.height / kLookPairs);
    Flatness f;
    bool all_unfiltered = true;
    for (uint32_t y = 1; y < s.height; y += step) {
        const uint8_t *above = rows ? rows + (y - 1) * slot + 1 : ts.trial_raw.data;
        const uint8_t *row = rows ? above + slot : ts.trial_raw.data + n;
        if (!rows) {
            png_row(s, L, y - 1, ts.own_row.data, ts.trial_raw.data);
            png_row(s, L, y, ts.own_row.data, ts.trial_raw.data + n);
        }
        const Flatness before = f;
        add_flatness(row, above, n, L.pixel_bytes, f);
        all_unfiltered = all_unfiltered &&
                         stays_unfiltered(f.either - before.either, f.smooth - before.smooth,
                                          f.bytes - before.bytes);
    }
    const uint64_t repeats = std::max(f.same_above, f.same_left);
    if (very_flat) *very_flat = 100 * repeats >= kVeryFlatPercent * f.bytes;
    if (10 * repeats < 3 * f.bytes) {
        photo_like = true;
    } else if (10 * f.same_above >= 4 * f.bytes && 10 * f.same_above >= 9 * f.same_left &&
               f.small_step < 2 * f.large_step) {
        // Where some rows are smooth (a photo in a screenshot), those take the per-row choice:
        // unfiltered, a photo costs about twice as much. Where hardly a byte is new (solid
        // shapes, no text), "paeth" turns the rows into runs of zeros, matched a byte back, while
        // unfiltered each run of a row is matched a row back, with a costly distance.
        if (kSolidShare * (f.bytes - f.either) < f.bytes)
            filter = kFilterPaeth;
        else
            filter = all_unfiltered ? kFilterNone : kFilterMixed;
    }
    return Ok;
}

struct Choice {
    uint8_t filter = kFilterNone;
    bool own_deflate = true;  // PictureDeflater (or libdeflate at kLevelFlat); else at `level`
    int level = kLevelPhoto;
    bool runs = false;   // not own_deflate: PictureDeflater's runs (or libdeflate at `level`)
    bool photo = false;  // not own_deflate: PictureDeflater at kEffortPhoto (or as `runs`)
    bool compare_whole = false;  // own_deflate, and then libdeflate at kLevelFlat if smaller
    bool thinned = false;        // own_deflate: its search thins out where it keeps failing
};

// The own deflate's effort for the choice, or null where libdeflate compresses alone.
const DeflateEffort *own_effort(const Choice &choice, bool own_allowed) {
    if (!own_allowed) return nullptr;
    if (choice.own_deflate) return choice.thinned ? &kEffortThinned : &kEffortFlat;
    if (choice.runs) return &kEffortRuns;
    return choice.photo ? &kEffortPhoto : nullptr;
}

// A test may refuse the own deflate for one save, so that libdeflate compresses everything
// and the two can be compared.
constexpr const char *kOwnDeflateStep = "PNG own deflate";

// A sample of the picture for trials: up to kTrialBands evenly spaced bands of rows, each with
// the row above it, filtered one way or another.
struct Sample {
    uint32_t bands = 0;
    uint32_t band_rows = 0;
    size_t filtered_bytes = 0;
    bool has_above[kTrialBands] = {};
};

// False when rows are too long for a band of `bytes`.
bool take_sample(ThreadState &ts, const Surface &s, const PngLayout &L, size_t bytes, Sample &m,
                 Status &st) {
    const size_t n = L.row_bytes, slot = n + 1;
    st = Ok;
    if (slot > bytes) return false;
    const uint32_t h = s.height;
    m.bands = static_cast<uint32_t>(std::min<size_t>(kTrialBands, bytes / slot));
    m.band_rows = static_cast<uint32_t>(bytes / slot / m.bands);
    m.filtered_bytes = size_t(m.bands) * m.band_rows * slot;
    const size_t raw_bytes = size_t(m.bands) * (m.band_rows + 1) * n;
    const size_t room =
        std::max(m.filtered_bytes + m.filtered_bytes / 16 + 1024,
                 PictureDeflater::worst_case(m.filtered_bytes) + PictureDeflater::kSlack);
    if (!ts.trial_raw.reserve(raw_bytes) || !ts.trial_filtered.reserve(m.filtered_bytes) ||
        !ts.trial_compressed.reserve(room)) {
        st = OutOfMemory;
        return false;
    }
    const uint32_t spacing = h / m.bands;
    for (uint32_t b = 0; b < m.bands; ++b) {
        const uint32_t start = b * spacing + (spacing - m.band_rows) / 2;
        m.has_above[b] = start > 0;
        uint8_t *raw = ts.trial_raw.data + size_t(b) * (m.band_rows + 1) * n;
        if (start > 0) png_row(s, L, start - 1, ts.own_row.data, raw);
        for (uint32_t r = 0; r < m.band_rows; ++r)
            png_row(s, L, start + r, ts.own_row.data, raw + (r + 1) * n);
    }
    return true;
}

void filter_sample(ThreadState &ts, const PngLayout &L, const Sample &m, uint8_t f) {
    const size_t n = L.row_bytes, slot = n + 1;
    for (uint32_t b = 0; b < m.bands; ++b) {
        const uint8_t *raw = ts.trial_raw.data + size_t(b) * (m.band_rows + 1) * n;
        uint8_t *out = ts.trial_filtered.data + size_t(b) * m.band_rows * slot;
        for (uint32_t r = 0; r < m.band_rows; ++r) {
            const uint8_t *cur = raw + (r + 1) * n;
            const uint8_t *prev = (r > 0 || m.has_above[b]) ? cur - n : nullptr;
            filter_row_into(f, cur, prev, out + r * slot, n, L.pixel_bytes);
        }
    }
}

size_t libdeflate_sample(ThreadState &ts, const Sample &m, libdeflate_compressor *c) {
    return libdeflate_zlib_compress(c, ts.trial_filtered.data, m.filtered_bytes,
                                    ts.trial_compressed.data, ts.trial_compressed.capacity);
}

size_t own_sample(ThreadState &ts, const Sample &m, const DeflateEffort &effort = kEffortFlat) {
    return ts.deflater.compress(ts.trial_filtered.data, m.filtered_bytes, ts.trial_compressed.data,
                                ts.trial_compressed.capacity - PictureDeflater::kSlack, effort);
}

// Flat pictures of one byte a pixel (gray, palettes): their matches are short, which the own
// deflate's long hash misses (a gray screenshot came out a quarter larger than libdeflate's), so
// a sample of this share decides between them, at least so large.
constexpr size_t kNarrowShare = 16;
constexpr size_t kNarrowMinSample = size_t(16) << 10;
// Up to this size both compress the whole picture and the smaller stream is kept: there the
// sample is a few short bands, blind to what repeats from one line of text to the next (gray
// text lines came out 18% larger than libdeflate's, and 11% larger than Pillow's), and the
// second compression costs well under a millisecond.
constexpr size_t kNarrowWholeBytes = size_t(128) << 10;

// The own deflate or libdeflate at kLevelFlat for a flat picture filtered with choice.filter.
Status own_or_flat(ThreadState &ts, const Surface &s, const PngLayout &L, size_t total,
                   const Sample *taken, Choice &choice) {
    choice.own_deflate = true;
    if (L.pixel_bytes != 1) return Ok;
    if (total <= kNarrowWholeBytes) {
        choice.compare_whole = true;
        return Ok;
    }
    Sample fresh;
    const Sample *m = taken;
    if (!m) {
        Status st = Ok;
        const size_t bytes = std::min(total, std::max(kNarrowMinSample, total / kNarrowShare));
        if (!take_sample(ts, s, L, bytes, fresh, st)) return st;
        m = &fresh;
    }
    libdeflate_compressor *c = ts.compressor(kLevelFlat);
    if (!c) return OutOfMemory;
    filter_sample(ts, L, *m, choice.filter);
    const size_t flat = libdeflate_sample(ts, *m, c);
    const size_t own = own_sample(ts, *m, *own_effort(choice, true));
    if (flat != 0 && (own == 0 || flat < own)) {
        choice.own_deflate = false;
        choice.level = kLevelFlat;
    }
    return Ok;
}

// Flat pictures go to the own deflate after a look; the rest by trial: a few evenly spaced
// sample bands, filtered each way and compressed with libdeflate, the smallest wins. Then the
// own deflate takes the whole picture if the sample was redundant enough (unless `own_allowed`
// is false). `rows`: null, or the rows converted (convert_rows()), for the look at a small
// picture.
Status choose(ThreadState &ts, const Surface &s, const PngLayout &L, size_t total, bool own_allowed,
              Choice &choice, const uint8_t *rows = nullptr) {
    const bool small = total < kTrialMinBytes;
    bool flat_in_places = false;  // the look's: neither photo-like nor very flat
    if (small || L.filterable) {
        bool photo_like = false, very_flat = false;
        if (L.filterable) {
            const Status st = look_at_picture(ts, s, L, rows, photo_like, choice.filter,
                                              small ? nullptr : &very_flat);
            if (st != Ok) return st;
        }
        if (!photo_like && (small || very_flat))
            return own_allowed ? own_or_flat(ts, s, L, total, nullptr, choice) : Ok;
        flat_in_places = L.filterable && !photo_like;
    }
    const size_t bytes =
        std::min(total, std::min(kTrialMaxBytes,
                                 std::max(flat_in_places ? kFlatTrialMinSample : kTrialMinSample,
                                          total / (small ? kSmallTrialShare : kTrialShare))));
    Sample m;
    Status st = Ok;
    if (!take_sample(ts, s, L, bytes, m, st)) {
        // Rows too long for a sample band: few, very wide rows.
        choice.filter = L.filterable ? kFilterAdaptive : kFilterNone;
        return st;
    }
    libdeflate_compressor *c = ts.compressor(kTrialLevel);
    if (!c) return OutOfMemory;
    // Cheapest first; a dearer filter must win by 1% to be taken. "sub" never won on its own in
    // measurements, nor "average" on photos at level 2; packed and palette samples stay
    // unfiltered.
    static const uint8_t filterable[] = {kFilterNone, kFilterUp, kFilterPaeth, kFilterAdaptive};
    const size_t count = L.filterable ? sizeof filterable : 1;
    size_t best = SIZE_MAX;
    for (size_t k = 0; k < count; ++k) {
        const uint8_t f = filterable[k];
        filter_sample(ts, L, m, f);
        const size_t size = libdeflate_sample(ts, m, c);
        if (size != 0 && (best == SIZE_MAX || size < best - best / 100)) {
            best = size;
            choice.filter = f;
        }
    }
    choice.level = kLevelPhoto;
    choice.own_deflate = best < m.filtered_bytes / kRedundantShare;
    if (best == SIZE_MAX) return Ok;
    if (choice.own_deflate && L.filterable) {
        // Redundant samples are mostly flat rows, often with a photo in them. Unfiltered, flat
        // rows repeat rows far above, which the sample's bands hardly hold: on windows with a
        // photo in them, the mixed filter came out 2-5% smaller on the whole picture than the
        // sample said, against "up" or the per-row choice.
        filter_sample(ts, L, m, kFilterMixed);
        const size_t mixed = libdeflate_sample(ts, m, c);
        if (mixed != 0 && mixed <= best + best / kMixedSlack) {
            best = mixed;
            choice.filter = kFilterMixed;
        }
    }
    if (!own_allowed) return Ok;
    // A photo in a flat picture: where its rows keep the search failing, it thins out.
    choice.thinned = flat_in_places;
    if (choice.own_deflate) return own_or_flat(ts, s, L, total, &m, choice);
    // Photos whose filtered bytes repeat only in runs (most camera pictures): the own deflate's
    // runs are several times as fast as libdeflate's level 2, and where they are no larger on
    // the sample they take the picture. Runs gain most from the per-row choice, which the
    // sample still holds, or from the filter libdeflate liked best.
    uint8_t runs_filter = filterable[count - 1], held = runs_filter;
    size_t runs = own_sample(ts, m, kEffortRuns);
    if (choice.filter != runs_filter) {
        held = choice.filter;
        filter_sample(ts, L, m, held);
        const size_t other = own_sample(ts, m, kEffortRuns);
        if (other != 0 && (runs == 0 || other < runs)) {
            runs = other;
            runs_filter = held;
        }
    }
    // Pictures flat in places whose sample is not redundant: a photo in a window, a photo with
    // a sky or a dark surround. The sample's bands hold few of the flat rows' repeats, and on
    // seven such pictures runs came out 1-10% smaller than libdeflate where the sample had
    // them up to 1.5% larger; so runs may be a little larger there. The own deflate's search
    // finds those repeats: on windows it came out 3-8% smaller against runs than on the
    // sample, on photos as the sample said. It takes the picture where on the sample it is
    // about as small as runs: a photo with a sky 5% smaller, a photo in a third of a window 3%.
    // Its search thins out over the photo's rows, which keeps a window with a photo in half of
    // it at about twice the time of runs (the plain search took six times).
    const size_t runs_limit = flat_in_places ? best + best / kFlatRunsSlack : best;
    if (runs == 0 || runs > runs_limit) {
        // Photos that repeat at many distances (JPEG-decoded ones): the own deflate's heads
        // alone are faster than libdeflate's level 2 and the walk its strips need. The sample
        // holds choice.filter, the last filtered whichever branch above ran. Flat places want
        // the deeper search, which libdeflate makes.
        if (!flat_in_places) {
            const size_t photo = own_sample(ts, m, kEffortPhoto);
            choice.photo = photo != 0 && photo <= best + best / kPhotoSlack;
        }
        return Ok;
    }
    choice.runs = true;
    choice.filter = runs_filter;
    if (!flat_in_places) return Ok;
    if (held != runs_filter) filter_sample(ts, L, m, runs_filter);
    const size_t searched = own_sample(ts, m, kEffortThinned);
    if (searched != 0 && searched <= runs + runs / kSearchSlack) {
        choice.runs = false;
        choice.own_deflate = true;
    }
    return Ok;
}

// Files this small are compressed whole a few ways and the smallest stream is kept: a trial on
// samples would cost as much, and on a few kilobytes one wrong guess costs more than all the
// trials (a gradient written unfiltered is eight times as large). The trials cost about four
// compressions, so streams (icon bytes, which want speed) keep the cheap look.
constexpr size_t kTinyBytes = size_t(12) << 10;

// log2 of the counts up to kLog2Counts, exactly as std::log2 gives them: most byte counts of a
// tiny picture are small. Built while the library loads (a table built at first use would
// leave a child forked in the middle of building it waiting for ever).
constexpr uint32_t kLog2Counts = 1024;
struct Log2Table {
    float of[kLog2Counts];
    Log2Table() {
        // 0 for a count of 0, whose term is then 0 with no test for it: a few hundred bytes
        // leave most counts 0 in no order a branch could learn.
        of[0] = 0;
        for (uint32_t c = 1; c < kLog2Counts; ++c) of[c] = std::log2(float(c));
    }
};
const Log2Table g_log2_table;

// Inputs below this size are counted into one table by entropy_bits().
constexpr size_t kOneTableBytes = 1024;

// Bits the filtered bytes would take coded by their frequencies alone: a cheap ranking of the
// fixed filters. The counts of the byte values go to `counts`.
float entropy_bits(const uint8_t *p, size_t n, uint32_t *counts) {
    // A few hundred bytes count straight into `counts`: there clearing and summing the four
    // tables would cost more than the counting.
    if (n < kOneTableBytes) {
        std::fill(counts, counts + 256, 0u);
        for (size_t i = 0; i < n; ++i) ++counts[p[i]];
    } else {
        ByteCounts parts;
        parts.add(p, n);
        for (uint32_t v = 0; v < 256; ++v) counts[v] = parts.of(v);
    }
    float bits = 0;
    const float log_n = std::log2(float(n));
    const float *const log2_of = g_log2_table.of;
    for (uint32_t v = 0; v < 256; ++v) {
        const uint32_t c = counts[v];
        bits += float(c) * (log_n - (c < kLog2Counts ? log2_of[c] : std::log2(float(c))));
    }
    return bits;
}

void swap_scratch(Scratch &a, Scratch &b) {
    std::swap(a.data, b.data);
    std::swap(a.capacity, b.capacity);
}

constexpr uint8_t kTinyFilters[6] = {kFilterNone,    kFilterSub,   kFilterUp,
                                     kFilterAverage, kFilterPaeth, kFilterAdaptive};
// Their places in kTinyFilters.
constexpr size_t kTinyNone = 0, kTinyPaeth = 4, kTinyAdaptive = 5;

// A tiny picture filtered each way, kept for the trials, and what each filter promises: its
// bits by frequency, the fewest first. At first only unfiltered and the per-row choice may be
// there (`full` false); complete_estimate() adds the rest.
struct TinyEstimate {
    uint8_t order[6];
    float bits[6];
    size_t total = 0;
    size_t row_bytes = 0, pixel_bytes = 0;
    uint32_t rows = 0;
    bool full = false;
    // Where its filterings start in ts.trial_filtered, and which six of ts.tiny_counts it has:
    // the two layouts of a picture of few colours keep theirs side by side.
    size_t base = 0;
    uint32_t half = 0;
    float fewest() const { return bits[order[0]]; }
    // The picture filtered with kTinyFilters[k], in ts.trial_filtered.
    uint8_t *filtered(ThreadState &ts, size_t k) const {
        return ts.trial_filtered.data + base + k * total;
    }
    // The counts of its bytes.
    uint32_t *counts(ThreadState &ts, size_t k) const { return ts.tiny_counts[6 * half + k]; }
};

// The rows filtered with kTinyFilters[k], and its bits. The unfiltered rows are the raw ones,
// which the other filterings read.
void filter_tiny(ThreadState &ts, TinyEstimate &e, size_t k) {
    const size_t n = e.row_bytes, slot = n + 1;
    uint8_t *out = e.filtered(ts, k);
    if (k != kTinyNone) {
        const uint8_t *const raw = e.filtered(ts, kTinyNone) + 1;
        for (uint32_t y = 0; y < e.rows; ++y) {
            const uint8_t *cur = raw + size_t(y) * slot;
            filter_row_into(kTinyFilters[k], cur, y ? cur - slot : nullptr, out + y * slot, n,
                            e.pixel_bytes);
        }
    }
    e.bits[k] = entropy_bits(out, e.total, e.counts(ts, k));
}

// The filters that `e` still lacks, and their order.
void complete_estimate(ThreadState &ts, TinyEstimate &e) {
    if (e.full) return;
    for (size_t k = 1; k < kTinyAdaptive; ++k) filter_tiny(ts, e, k);
    for (uint8_t k = 0; k < 6; ++k) e.order[k] = k;
    std::stable_sort(e.order, e.order + 6,
                     [&](uint8_t a, uint8_t b) { return e.bits[a] < e.bits[b]; });
    e.full = true;
}

// The rows in layout L, filtered into ts.trial_filtered: every way, or (not `full`)
// unfiltered and by the per-row choice only. The second of two estimates kept side by side
// goes after the first, whose rows are `first_total` bytes (0: this is the first); the caller
// reserved room for both.
Status estimate_tiny(ThreadState &ts, const Surface &s, const PngLayout &L, size_t total,
                     TinyEstimate &e, bool full = true, size_t first_total = 0) {
    const size_t n = L.row_bytes, slot = n + 1;
    e.base = 6 * first_total;
    e.half = first_total != 0 ? 1 : 0;
    if (!ts.trial_filtered.reserve(e.base + 6 * total)) return OutOfMemory;
    e.total = total;
    e.row_bytes = n;
    e.pixel_bytes = L.pixel_bytes;
    e.rows = s.height;
    e.full = false;
    // The rows go straight into their unfiltered slots.
    uint8_t *const none = e.filtered(ts, kTinyNone);
    for (uint32_t y = 0; y < s.height; ++y) {
        none[y * slot] = kFilterNone;
        png_row(s, L, y, ts.own_row.data, none + y * slot + 1);
    }
    filter_tiny(ts, e, kTinyNone);
    filter_tiny(ts, e, kTinyAdaptive);
    if (full) complete_estimate(ts, e);
    return Ok;
}

// What a greedy search for repeats of 4 bytes or more finds: the bytes they cover and how many.
struct Repeats {
    size_t covered = 0;
    size_t matches = 0;
};

inline uint32_t repeat_hash(uint32_t v) { return (v * 0x9E3779B1u) >> 20; }

// The search stops early, with what it found so far, once `enough(scanned, r)` says so; it is
// asked every kRepeatChunk positions.
constexpr size_t kRepeatChunk = 256;
template <class Enough>
Repeats find_repeats(ThreadState &ts, const uint8_t *p, size_t n, Enough enough) {
    static_assert(kTinyBytes <= 65536, "tiny pictures' positions fit the entries");
    uint16_t *const heads = ts.repeat_heads;
    // Entries are positions. An empty entry reads as position 0, but the bytes there have the
    // hash of the entry that position 0 went into, so only that entry can match them.
    std::fill(heads, heads + 4096, uint16_t(0));
    Repeats r;
    if (n < 4) return r;
    // Enters position j, and whether the entry it replaces holds its 4 bytes (at c).
    auto repeats_at = [&](size_t j, uint32_t &c) {
        uint32_t v, w;
        std::memcpy(&v, p + j, 4);
        const uint32_t h = repeat_hash(v);
        c = heads[h];
        heads[h] = static_cast<uint16_t>(j);
        std::memcpy(&w, p + c, 4);
        return w == v;
    };
    size_t i = 1;  // position 0 is entered already and repeats nothing
    while (i + 4 <= n) {
        const size_t chunk_end = std::min(n - 3, i + kRepeatChunk);
        // The next position before chunk_end that repeats, into i: most repeat nothing, so
        // two are looked at a turn while both are in the chunk.
        auto next_repeat = [&](uint32_t &c) {
            for (; i + 1 < chunk_end; i += 2) {
                if (repeats_at(i, c)) return true;
                if (repeats_at(i + 1, c)) {
                    ++i;
                    return true;
                }
            }
            if (i >= chunk_end) return false;
            if (repeats_at(i, c)) return true;
            ++i;
            return false;
        };
        uint32_t c;
        while (next_repeat(c)) {
            const size_t limit = std::min<size_t>(258, n - i);
            const size_t len = 4 + match_length(p + c + 4, p + i + 4, limit - 4);
            r.covered += len;
            ++r.matches;
            i += len;
        }
        if (enough(i, r)) break;
    }
    return r;
}

// Bytes that a filtering promises: its bits by frequency over the bytes that repeats do not
// cover, and about three bytes a repeat. Once it is sure to pass `ceiling` the search stops,
// and what is returned is then only known to be above the ceiling.
double repeat_estimate(ThreadState &ts, const TinyEstimate &e, size_t k,
                       double ceiling = HUGE_VAL) {
    const double total = double(e.total);
    const double per_byte = e.bits[k] / 8.0;
    // It never falls as either count grows, rounding included, so the counts of the part
    // searched so far give a floor for the whole.
    auto estimate = [&](size_t uncovered, size_t matches) {
        return per_byte * double(uncovered) / total + 3.0 * double(matches);
    };
    auto sure_above = [&](size_t scanned, Repeats found) {
        return per_byte >= 0 && estimate(scanned - found.covered, found.matches) > ceiling;
    };
    const Repeats r = find_repeats(ts, e.filtered(ts, k), e.total, sure_above);
    return estimate(e.total - r.covered, r.matches);
}

// libdeflate's level 6 misses matches in a kilobyte or two, or in data that compresses to under
// a quarter, that its deeper search finds, and there the search is short.
constexpr size_t kTinyDeepBytes = size_t(2) << 10;
constexpr size_t kTinyDeepShare = 4;
constexpr int kLevelTinyDeep = 8;
// Above those, the own deflate on the per-row choice alone, and on the unfiltered rows too where
// their repeats promise at most this much more (over PngSuite and icons, unfiltered won only up
// to 1.01 times, and lost from 1.16): libdeflate's trials won there by less than Pillow's margin.
constexpr double kTinyNoneMargin = 1.08;

// A few filters, each compressed with the own deflate (with libdeflate where the own deflate is
// refused), then libdeflate's deeper search on the winner where it is cheap; or, for pictures
// that do not compress that well, the own deflate alone. The smallest stream is left in
// ts.compressed. Expects estimate_tiny() just before.
Status compress_tiny(ThreadState &ts, TinyEstimate &e, bool own_allowed, size_t &zsize) {
    const size_t total = e.total;
    libdeflate_compressor *c = ts.compressor(kLevelFlat);
    if (!c) return OutOfMemory;
    const size_t bound = std::max(libdeflate_zlib_compress_bound(c, total),
                                  PictureDeflater::worst_case(total) + PictureDeflater::kSlack);
    if (!ts.compressed.reserve(bound) || !ts.trial_compressed.reserve(bound)) return OutOfMemory;
    const size_t own_capacity = PictureDeflater::worst_case(total);
    size_t own_adaptive = 0;
    if (own_allowed && total > kTinyDeepBytes) {
        own_adaptive = ts.deflater.compress(e.filtered(ts, kTinyAdaptive), total,
                                            ts.compressed.data, own_capacity, kEffortFlat,
                                            e.counts(ts, kTinyAdaptive));
        if (own_adaptive >= total / kTinyDeepShare) {
            zsize = own_adaptive;
            const double ceiling = kTinyNoneMargin * repeat_estimate(ts, e, kTinyAdaptive);
            if (repeat_estimate(ts, e, kTinyNone, ceiling) <= ceiling) {
                const size_t own = ts.deflater.compress(e.filtered(ts, kTinyNone), total,
                                                        ts.trial_compressed.data, own_capacity,
                                                        kEffortFlat, e.counts(ts, kTinyNone));
                if (own != 0 && own < zsize) {
                    zsize = own;
                    swap_scratch(ts.compressed, ts.trial_compressed);
                }
            }
            return Ok;
        }
    }
    complete_estimate(ts, e);
    // The per-row choice, the fixed filter the estimate likes best, and no filter where the
    // estimate does not rule it out (matches make flat art small whatever its byte frequencies).
    size_t fixed = kTinyPaeth;
    for (uint8_t k : e.order)
        if (k != kTinyNone && k != kTinyAdaptive) {
            fixed = k;
            break;
        }
    const size_t candidates[3] = {kTinyAdaptive, fixed, kTinyNone};
    // Ranked by the own deflate where it is allowed: libdeflate clears its tables at each call,
    // which on a few hundred bytes costs more than compressing them (4 us at 64 bytes, where
    // the own deflate, which keeps its tables, takes under 2), so only its deeper level, which
    // finds what both miss, compresses the winner. Over PngSuite that was 35 bytes larger in all.
    size_t best = kTinyNone, best_size = 0;  // the candidates' smallest
    zsize = own_adaptive;                    // in ts.compressed, when made
    for (size_t k : candidates) {
        size_t size = 0;
        if (!own_allowed) {
            size = libdeflate_zlib_compress(c, e.filtered(ts, k), total, ts.trial_compressed.data,
                                            bound);
        } else if (k == kTinyAdaptive && own_adaptive != 0) {
            best_size = own_adaptive;  // made already, and in ts.compressed
            best = k;
            continue;
        } else {
            size = ts.deflater.compress(e.filtered(ts, k), total, ts.trial_compressed.data,
                                        own_capacity, kEffortFlat, e.counts(ts, k));
        }
        if (size == 0 || (best_size != 0 && size >= best_size)) continue;
        best_size = size;
        best = k;
        if (zsize == 0 || size < zsize) {
            zsize = size;
            swap_scratch(ts.compressed, ts.trial_compressed);
        }
    }
    if (zsize == 0) return GenericError;
    const bool deeper = total <= kTinyDeepBytes || best_size < total / kTinyDeepShare;
    if (deeper) {
        libdeflate_compressor *d = ts.compressor(kLevelTinyDeep);
        if (!d) return OutOfMemory;
        const size_t size = libdeflate_zlib_compress(d, e.filtered(ts, best), total,
                                                     ts.trial_compressed.data, bound);
        if (size != 0 && size < zsize) {
            zsize = size;
            swap_scratch(ts.compressed, ts.trial_compressed);
        }
    }
    return Ok;
}

// ---------------------------------------------------------------------------------------------

// The chunks before the image data: signature, IHDR, pHYs, PLTE, tRNS. `room` more bytes are
// reserved after them.
Status append_head(const Surface &s, const PngLayout &L, const EncodeOptions &options, size_t room,
                   std::vector<uint8_t> &out) {
    // Palette chunks: PLTE, tRNS up to the last translucent entry; or a gray or RGB key in tRNS.
    uint8_t plte[256 * 3];
    uint8_t trns[256];
    size_t trns_count = 0;
    for (uint32_t i = 0; i < L.palette_entries; ++i) {
        const ARGB e = L.palette[i];
        plte[3 * i] = static_cast<uint8_t>(e >> 16);
        plte[3 * i + 1] = static_cast<uint8_t>(e >> 8);
        plte[3 * i + 2] = static_cast<uint8_t>(e);
        trns[i] = static_cast<uint8_t>(e >> 24);
        if (trns[i] != 255) trns_count = i + 1;
    }
    if (L.keyed) {
        trns_count = L.color_type == kPngRgb ? 6 : 2;
        for (size_t c = 0; c < trns_count / 2; ++c) put_be16(trns + 2 * c, L.key[c]);
    }
    // Pixels per metre across and down, and whether they are (unit 1) or only a ratio (0).
    uint8_t phys[9];
    const Resolution &res = options.resolution;
    const bool has_phys = res.x != 0 && res.y != 0;
    put_be32(phys, res.x);
    put_be32(phys + 4, res.y);
    phys[8] = res.per_metre ? 1 : 0;

    const size_t head = 8 + 25 + (has_phys ? 21 : 0) +
                        (L.palette_entries ? 12 + 3 * size_t(L.palette_entries) : 0) +
                        (trns_count ? 12 + trns_count : 0);
    if (room > SIZE_MAX - head || out.size() > SIZE_MAX - head - room) return OutOfMemory;
    try {
        out.reserve(out.size() + head + room);
    } catch (const std::bad_alloc &) {
        return OutOfMemory;
    } catch (const std::length_error &) {
        return OutOfMemory;
    }
    out.insert(out.end(), kPngSignature, kPngSignature + 8);
    uint8_t ihdr[13];
    put_be32(ihdr, s.width);
    put_be32(ihdr + 4, s.height);
    ihdr[8] = L.bit_depth;
    ihdr[9] = L.color_type;
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering
    ihdr[12] = 0;  // not interlaced
    append_png_chunk(out, "IHDR", ihdr, sizeof ihdr);
    if (has_phys) append_png_chunk(out, "pHYs", phys, sizeof phys);
    if (L.palette_entries) append_png_chunk(out, "PLTE", plte, 3 * size_t(L.palette_entries));
    if (trns_count) append_png_chunk(out, "tRNS", trns, trns_count);
    return Ok;
}

// ---------------------------------------------------------------------------------------------
// Big pictures: strips of rows, each filtered and compressed apart as raw deflate (on worker
// threads when there are free cores), joined into one zlib stream, one IDAT chunk a strip. The
// strips do not depend on the threads, so neither do the bytes. A strip starts with an empty
// dictionary: that costs 0.1% of the size at 1 MiB strips. Only the strips in flight are held,
// never the whole filtered picture.
constexpr uint64_t kStripPixels = 4000000;
constexpr size_t kStripBytes = size_t(1) << 20;
// Workers beside the caller for one picture: each holds a strip and its stream (about 2 MiB),
// so more would raise a save's peak memory by more than a fifth of a 12 MP photo's for a speed
// that 4 cores already give three times over.
constexpr size_t kMaxStripHelpers = 3;
// A test may run every strip on the calling thread, to compare the bytes; or refuse strips, so
// that the whole picture is one stream as for smaller pictures.
constexpr const char *kWorkerThreadsStep = "PNG worker threads";
constexpr const char *kStripsStep = "PNG strips";

struct StripPiece {
    OwnedBytes data;
    size_t size = 0;
    uint32_t adler = 1;
    size_t raw_bytes = 0;
    bool ready = false;
};

struct StripJob {
    const Surface *s;
    const PngLayout *L;
    Choice choice;
    bool own_allowed;
    uint32_t rows;  // a strip
    size_t strips;
    std::vector<StripPiece> pieces;
    std::mutex lock;  // the rest
    std::vector<uint8_t> *out;
    ByteSink *sink;  // null: everything gathers in out
    size_t appended = 0;
    uint32_t adler = 1;
    Status status = Ok;
};

// Strip y0..y1 into buf, each row filtered, with the row above the strip converted into `above`.
void fill_strip(const Surface &s, const PngLayout &L, uint8_t filter, uint8_t *own, uint8_t *above,
                uint32_t y0, uint32_t y1, uint8_t *buf) {
    const size_t n = L.row_bytes, slot = n + 1;
    for (uint32_t y = y0; y < y1; ++y) png_row(s, L, y, own, buf + (y - y0) * slot + 1);
    if (y0 > 0 && filter != kFilterNone) png_row(s, L, y0 - 1, own, above);
    for (uint32_t y = y1; y-- > y0;) {
        uint8_t *row = buf + (y - y0) * slot;
        const uint8_t *prev = y > y0 ? row + 1 - slot : y0 > 0 ? above : nullptr;
        filter_row_into(filter, row + 1, prev, row, n, L.pixel_bytes);
    }
}

// Appends one strip's stream as an IDAT chunk: the first after the zlib header, the last with
// the Adler-32 of the whole, for which `data` has 4 bytes of room. With a sink, what out holds
// and the chunk go there, the stream straight from `data`; the chunk's CRC waits in out for the
// next write. Under job.lock.
Status append_piece(StripJob &job, uint8_t *data, size_t size, uint32_t adler, size_t raw_bytes) {
    std::vector<uint8_t> &out = *job.out;
    job.adler = adler32_combine(job.adler, adler, raw_bytes);
    const bool first = job.appended == 0, last = job.appended + 1 == job.strips;
    if (last) {
        put_be32(data + size, job.adler);
        size += 4;
    }
    // The zlib header: 32K window, the check bits making it divisible by 31.
    static const uint8_t kZlibHeader[2] = {0x78, 0x9C};
    uint8_t head[10];
    put_be32(head, static_cast<uint32_t>(size + (first ? 2 : 0)));
    std::memcpy(head + 4, "IDAT", 4);
    std::memcpy(head + 8, kZlibHeader, 2);
    const size_t head_size = first ? 10 : 8;
    uint32_t crc = libdeflate_crc32(0, head + 4, head_size - 4);
    crc = libdeflate_crc32(crc, data, size);
    out.insert(out.end(), head, head + head_size);  // within the room reserved
    if (job.sink) {
        Status st = job.sink->write(out.data(), out.size());
        if (st == Ok) st = job.sink->write(data, size);
        if (st != Ok) return st;
        out.clear();
    } else {
        out.insert(out.end(), data, data + size);
    }
    uint8_t tail[4];
    put_be32(tail, crc);
    out.insert(out.end(), tail, tail + 4);
    ++job.appended;
    return Ok;
}

// Appends the pieces that wait, ready, in order. Under job.lock.
Status append_ready(StripJob &job) {
    while (job.appended < job.strips && job.pieces[job.appended].ready) {
        StripPiece &piece = job.pieces[job.appended];
        const Status st =
            append_piece(job, piece.data.get(), piece.size, piece.adler, piece.raw_bytes);
        if (st != Ok) return st;
        piece.data.reset();
    }
    return Ok;
}

Status compress_strip(StripJob &job, size_t i) {
    const Surface &s = *job.s;
    const PngLayout &L = *job.L;
    ThreadState *const state = state_for_thread();
    if (!state) return OutOfMemory;
    ThreadState &ts = *state;
    const size_t n = L.row_bytes, slot = n + 1;
    const uint32_t y0 = static_cast<uint32_t>(i * job.rows);
    const uint32_t y1 =
        static_cast<uint32_t>(std::min<uint64_t>(s.height, uint64_t(y0) + job.rows));
    const size_t bytes = size_t(y1 - y0) * slot;
    if (!ts.own_row.reserve(png_row_scratch(s, L)) || !ts.trial_raw.reserve(n) ||
        !ts.filtered.reserve(bytes))
        return OutOfMemory;
    fill_strip(s, L, job.choice.filter, ts.own_row.data, ts.trial_raw.data, y0, y1,
               ts.filtered.data);
    const bool last = i + 1 == job.strips;
    const DeflateEffort *own = own_effort(job.choice, job.own_allowed);
    libdeflate_compressor *c =
        ts.compressor(job.choice.own_deflate ? kLevelFlat : job.choice.level);
    if (!c) return OutOfMemory;
    // Room for either compressor's worst case, the joining empty block and the Adler-32. The
    // thread's own buffer, warm from the strip before: fresh pages for every strip cost a
    // fault each, a fifth of the time of a big photo.
    const size_t capacity =
        std::max(libdeflate_deflate_compress_bound(c, bytes), PictureDeflater::worst_case(bytes));
    constexpr size_t kRoom = PictureDeflater::kSlack + 16;
    if (!ts.compressed.reserve(capacity + kRoom)) return OutOfMemory;
    uint8_t *data = ts.compressed.data;
    size_t size = 0;
    if (own) size = ts.deflater.compress_raw(ts.filtered.data, bytes, data, capacity, *own, last);
    if (size == 0) {
        size = libdeflate_deflate_compress(c, ts.filtered.data, bytes, data, capacity);
        if (size == 0 || (!last && !deflate_make_continuable(data, size))) return GenericError;
    }
    const uint32_t adler = libdeflate_adler32(1, ts.filtered.data, bytes);
    std::lock_guard<std::mutex> hold(job.lock);
    if (job.appended == i) {
        // Next in order (always so on one thread): straight from the thread's buffer.
        const Status st = append_piece(job, data, size, adler, bytes);
        return st != Ok ? st : append_ready(job);
    }
    StripPiece &piece = job.pieces[i];
    piece.data.reset(static_cast<uint8_t *>(std::malloc(size + 4)));
    if (!piece.data) return OutOfMemory;
    std::memcpy(piece.data.get(), data, size);
    piece.size = size;
    piece.adler = adler;
    piece.raw_bytes = bytes;
    piece.ready = true;
    return Ok;
}

void run_strip(void *context, size_t i) {
    StripJob &job = *static_cast<StripJob *>(context);
    {
        std::lock_guard<std::mutex> hold(job.lock);
        if (job.status != Ok) return;
    }
    Status st = Ok;
    try {
        st = compress_strip(job, i);
    } catch (...) {  // memory for the output
        st = OutOfMemory;
    }
    ThreadState *const state = state_for_thread();
    if (state) state->trim();
    if (st != Ok) {
        std::lock_guard<std::mutex> hold(job.lock);
        if (job.status == Ok) job.status = st;
    }
}

Status encode_strips(ThreadState &ts, const Surface &s, const PngLayout &L,
                     const EncodeOptions &options, bool own_allowed, size_t total,
                     std::vector<uint8_t> &out) {
    StripJob job;
    job.s = &s;
    job.L = &L;
    job.own_allowed = own_allowed;
    Status st = choose(ts, s, L, total, own_allowed, job.choice);
    if (st != Ok) return st;
    const size_t slot = L.row_bytes + 1;
    job.rows = static_cast<uint32_t>(std::max<size_t>(1, kStripBytes / slot));
    job.strips = (s.height + job.rows - 1) / job.rows;
    // Room for the whole stream at its worst, where it gathers; pages not written to cost
    // nothing. With a sink only chunk heads and tails pass through out.
    const size_t room = options.sink ? 64 : total + total / 1024 + 128 * job.strips + 64;
    const size_t start = out.size();
    st = append_head(s, L, options, room, out);
    if (st != Ok) return st;
    try {
        job.pieces.resize(job.strips);
    } catch (const std::bad_alloc &) {
        return OutOfMemory;
    }
    job.out = &out;
    job.sink = options.sink;
    run_pieces(job.strips, run_strip, &job,
               step_refused(kWorkerThreadsStep) ? 0 : kMaxStripHelpers);
    if (job.status != Ok || job.appended != job.strips) {
        out.resize(std::min(start, out.size()));
        return job.status != Ok ? job.status : GenericError;
    }
    append_png_chunk(out, "IEND", nullptr, 0);
    return Ok;
}

// Very redundant pictures of up to a megabyte that the own deflate compressed: short matches
// its long hash misses (vertical gradient bands, a row apart once filtered "up") can make
// libdeflate's deeper search a tenth smaller or more, and on such data it is cheap next to
// the save.
constexpr size_t kDeepShare = 48;
constexpr size_t kDeepMaxBytes = size_t(1) << 20;
constexpr int kLevelDeep = 8;

// `rows` compressed by libdeflate at `level`, kept in ts.compressed if smaller than the `zsize`
// bytes there.
Status try_level(ThreadState &ts, int level, const uint8_t *rows, size_t total, size_t &zsize) {
    libdeflate_compressor *c = ts.compressor(level);
    if (!c) return OutOfMemory;
    if (!ts.trial_compressed.reserve(zsize)) return OutOfMemory;
    // Room for one byte less than the stream it must beat: libdeflate gives up past it.
    const size_t size =
        libdeflate_zlib_compress(c, rows, total, ts.trial_compressed.data, zsize - 1);
    if (size != 0 && size < zsize) {
        zsize = size;
        swap_scratch(ts.compressed, ts.trial_compressed);
    }
    return Ok;
}

// The rows filtered "up" and compressed at kLevelDeep, kept in ts.compressed if smaller than
// the `zsize` bytes there.
Status try_deeper_up(ThreadState &ts, const Surface &s, const PngLayout &L, size_t total,
                     size_t &zsize) {
    if (!ts.trial_filtered.reserve(total)) return OutOfMemory;
    fill_filtered(s, L, kFilterUp, ts.own_row.data, nullptr, ts.trial_filtered.data);
    return try_level(ts, kLevelDeep, ts.trial_filtered.data, total, zsize);
}

// The PNG of the surface in layout L, appended to out. `ready`: null, or a tiny picture's
// estimate of L, whose rows ts still holds.
Status encode_layout(ThreadState &ts, const Surface &s, const PngLayout &L,
                     const EncodeOptions &options, bool own_allowed, std::vector<uint8_t> &out,
                     const TinyEstimate *ready = nullptr) {
    size_t total = 0;
    if (L.row_bytes + 1 < L.row_bytes || mul_overflows(L.row_bytes + 1, s.height, &total))
        return OutOfMemory;
    if (uint64_t(s.width) * s.height >= kStripPixels && s.height > 1 && !step_refused(kStripsStep))
        return encode_strips(ts, s, L, options, own_allowed, total, out);
    size_t zsize = 0;
    Status st = Ok;
    if (total <= kTinyBytes && options.smallest_layout) {
        TinyEstimate e;
        if (ready)
            e = *ready;
        else
            st = estimate_tiny(ts, s, L, total, e, false);
        if (st == Ok) st = compress_tiny(ts, e, own_allowed, zsize);
        if (st != Ok) return st;
    } else {
        // Small pictures that get a look have their rows converted once, for the look and the
        // filtering.
        const bool converted = total < kTrialMinBytes && L.filterable;
        if (converted) {
            if (!ts.filtered.reserve(total)) return OutOfMemory;
            convert_rows(s, L, ts.own_row.data, ts.filtered.data);
        }
        Choice choice;
        st = choose(ts, s, L, total, own_allowed, choice, converted ? ts.filtered.data : nullptr);
        if (st != Ok) return st;
        // Room for the own deflate's worst case (stored blocks) and its writer's slack.
        const size_t own_capacity = PictureDeflater::worst_case(total);
        if (own_capacity < total || !ts.filtered.reserve(total) ||
            !ts.compressed.reserve(own_capacity + PictureDeflater::kSlack) ||
            !ts.trial_raw.reserve(L.row_bytes))
            return OutOfMemory;
        fill_filtered(s, L, choice.filter, ts.own_row.data, ts.trial_raw.data, ts.filtered.data,
                      converted);
        if (const DeflateEffort *own = own_effort(choice, own_allowed))
            zsize = ts.deflater.compress(ts.filtered.data, total, ts.compressed.data, own_capacity,
                                         *own);
        if (zsize != 0 && choice.compare_whole) {
            st = try_level(ts, kLevelFlat, ts.filtered.data, total, zsize);
            if (st != Ok) return st;
        }
        if (zsize != 0 && zsize < total / kDeepShare && total <= kDeepMaxBytes && L.filterable) {
            st = try_deeper_up(ts, s, L, total, zsize);
            if (st != Ok) return st;
        }
        if (zsize == 0) {
            libdeflate_compressor *c =
                ts.compressor(choice.own_deflate ? kLevelFlat : choice.level);
            if (!c) return OutOfMemory;
            const size_t bound = libdeflate_zlib_compress_bound(c, total);
            if (bound < total || !ts.compressed.reserve(bound)) return OutOfMemory;
            zsize = libdeflate_zlib_compress(c, ts.filtered.data, total, ts.compressed.data, bound);
            if (zsize == 0) return GenericError;
        }
    }
    const size_t idat_chunks = (zsize + kMaxIdatBytes - 1) / kMaxIdatBytes;
    if (zsize > SIZE_MAX - 12 * idat_chunks - 12) return OutOfMemory;
    st = append_head(s, L, options, zsize + 12 * idat_chunks + 12, out);
    if (st != Ok) return st;
    for (size_t off = 0; off < zsize; off += kMaxIdatBytes)
        append_png_chunk(out, "IDAT", ts.compressed.data + off,
                         std::min(kMaxIdatBytes, zsize - off));
    append_png_chunk(out, "IEND", nullptr, 0);
    return Ok;
}

// Palette pictures up to this size are also written without the palette, and the smaller
// file is kept: smooth pictures of few colours filter better as RGB.
// Tiny ones are written one way where the bits by frequency promise this much less (the
// promise leaves out repeats: a shaded 32 px icon of 137 colours was promised 1128 bytes as
// RGBA and 994 with its palette, and took 787 and 950).
constexpr size_t kBothLayoutsBytes = size_t(64) << 10;
constexpr double kTinyLayoutMargin = 1.5;

Status encode_with(const Surface &s, const EncodeOptions &options, std::vector<uint8_t> &out) {
    Status st = check_encodable(s);
    if (st != Ok) return st;
    // About 4 KB each: on the heap, as encoders may run on threads with small stacks.
    std::unique_ptr<PngLayout> layout(new (std::nothrow) PngLayout);
    if (!layout) return OutOfMemory;
    PngLayout &L = *layout;
    st = own_png_layout(s, L);
    if (st != Ok) return st;

    ThreadState *const state = state_for_thread();
    if (!state) return OutOfMemory;
    ThreadState &ts = *state;
    TrimOnExit trim{ts};
    if (!ts.own_row.reserve(png_row_scratch(s, L))) return OutOfMemory;
    const bool own_allowed = !step_refused(kOwnDeflateStep);
    std::unique_ptr<PngLayout> without_palette;
    if (options.smallest_layout) {
        if (L.kind != RowKind::Indexed && size_t(s.width) * s.height <= kBothLayoutsBytes) {
            without_palette.reset(new (std::nothrow) PngLayout(L));
            if (!without_palette) return OutOfMemory;
        }
        reduce_png_layout(s, ts.own_row.data, true, L);
        if (without_palette && L.reduction == Reduction::Colours)
            reduce_png_layout(s, ts.own_row.data, false, *without_palette);
        else
            without_palette.reset();
    }
    // Tiny pictures: the layout whose rows promise fewer bytes, the palette counted in, where
    // one promises clearly fewer; else both are made, as for larger pictures.
    TinyEstimate with_e, without_e;
    // The estimates that chose, kept side by side for the files: L's and the other's.
    const TinyEstimate *ready = nullptr, *other_ready = nullptr;
    const size_t with_total = (L.row_bytes + 1) * s.height;
    const size_t without_total = without_palette ? (without_palette->row_bytes + 1) * s.height : 0;
    if (without_palette && with_total <= kTinyBytes && without_total <= kTinyBytes) {
        if (!ts.trial_filtered.reserve(6 * (with_total + without_total))) return OutOfMemory;
        st = estimate_tiny(ts, s, L, with_total, with_e);
        if (st == Ok)
            st = estimate_tiny(ts, s, *without_palette, without_total, without_e, true, with_total);
        if (st != Ok) return st;
        ready = &with_e;
        other_ready = &without_e;
        const double with_bits = with_e.fewest() + 8.0 * 4 * L.palette_entries;
        const double without_bits = without_e.fewest();
        if (without_bits * kTinyLayoutMargin < with_bits) {
            L = *without_palette;
            without_palette.reset();
            ready = &without_e;
        } else if (with_bits * kTinyLayoutMargin < without_bits) {
            without_palette.reset();
        }
    }
    const size_t start = out.size();
    st = encode_layout(ts, s, L, options, own_allowed, out, ready);
    if (st != Ok || !without_palette) return st;
    std::vector<uint8_t> other;
    st = encode_layout(ts, s, *without_palette, options, own_allowed, other, other_ready);
    if (st != Ok) return Ok;  // the palette file stands
    if (other.size() < out.size() - start) {
        out.resize(start);
        out.insert(out.end(), other.begin(), other.end());  // within the capacity it had
    }
    return Ok;
}

Status encode(const Surface &s, std::vector<uint8_t> &out) {
    return encode_with(s, EncodeOptions(), out);
}

}  // namespace

extern const Encoder png_encoder = {"image/png", encode, encode_with};

}  // namespace vt
