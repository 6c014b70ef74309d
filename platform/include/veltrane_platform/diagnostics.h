/* Diagnostics for tests and tools: live-object counts, a per-thread call trace, fault
 * injection and what the last text layout had to do. Nothing here reads the environment; a
 * caller turns each feature on explicitly. */
#ifndef VELTRANE_PLATFORM_DIAGNOSTICS_H
#define VELTRANE_PLATFORM_DIAGNOSTICS_H

#include "win32_types.h"

#define VT_LIVE_KIND_LIST(X) \
    X(images)                \
    X(graphics)              \
    X(brushes)               \
    X(font_families)         \
    X(fonts)                 \
    X(string_formats)        \
    X(streams)               \
    X(gdi_handles)           \
    X(sessions)              \
    X(holder_blocks)

#define VT_LIVE_KIND_ENUMERATOR(name) vt_live_##name,
typedef enum vt_live_kind {
    VT_LIVE_KIND_LIST(VT_LIVE_KIND_ENUMERATOR) vt_live_kind_count
} vt_live_kind;
#undef VT_LIVE_KIND_ENUMERATOR

/* Objects of one kind alive now, over all threads; -1 for an unknown kind. */
VT_API int64_t vt_diag_live_count(int kind);
/* The kind's name ("images", ...), or NULL past the last kind. */
VT_API const char *vt_diag_live_kind_name(int kind);
/* The status value's name ("Ok", "InvalidParameter", ...), or NULL for an unknown value. */
VT_API const char *vt_diag_status_name(int status);

/* Per-thread trace of platform calls: on clears it; the text is the calls' names, one a line.
 * Returns the text's length; copies at most cap - 1 bytes and a NUL into buf. */
VT_API void vt_diag_trace_enable(int on);
VT_API size_t vt_diag_trace_text(char *buf, size_t cap);

/* The calling thread's next `times` calls of `operation` (a platform name such as
 * "GdipSaveImageToFile" or "IStream::Read") fail with `status`: a Status for GDI+ calls, an
 * HRESULT for stream methods; calls that return BOOL or a pointer fail with FALSE or NULL.
 * times <= 0 removes the fault. */
VT_API void vt_diag_fail_next(const char *operation, int times, int status);
/* Offer no encoder for this MIME type (UTF-8) while hidden is non-zero; process-wide. */
VT_API void vt_diag_hide_encoder(const char *mime_type, int hidden);
/* The calling thread's last text drawn with GdipDrawString: how many glyphs no installed font
 * had (each drawn as a box) and the family the font asked for (UTF-8, fontconfig's spelling).
 * Returns the family's length; copies at most cap - 1 bytes and a NUL into family_used.
 * Before any text on the thread, or after vt_diag_reset, the count is -1 and the family "". */
VT_API size_t vt_diag_last_layout(int *unknown_glyphs, char *family_used, size_t cap);
/* Clears the calling thread's faults and trace, and shows every encoder again. */
VT_API void vt_diag_reset(void);

/* The PNG encoder's own deflate compressor alone, on n bytes: writes a zlib stream of at most
 * `capacity` bytes to out and returns its size; 0 when it would not fit, the input is empty or
 * too large, or memory ran out; (size_t)-1 when the compressor wrote past the room it is
 * allowed beyond `capacity`. Writes nothing past out + capacity. The calling thread keeps one
 * compressor for all its calls, as the PNG encoder does. The PNG encoder's own
 * deflate is refused for one save with vt_diag_fail_next("PNG own deflate", 1, 0). `flags`:
 * VT_DIAG_DEFLATE_COUNTED hands the compressor the counts of the input's byte values, as the
 * PNG encoder does for tiny pictures, which must not change the stream; VT_DIAG_DEFLATE_RUNS
 * takes only runs of a byte, as the PNG encoder does for photos that repeat little else;
 * VT_DIAG_DEFLATE_THINNED thins the search out where it keeps failing, as the PNG encoder does
 * for a photo in a flat picture; VT_DIAG_DEFLATE_PHOTO looks only at the head of each table and
 * takes every match, as the PNG encoder does for photos that repeat at many distances. */
#define VT_DIAG_DEFLATE_COUNTED 1
#define VT_DIAG_DEFLATE_RUNS 2
#define VT_DIAG_DEFLATE_THINNED 4
#define VT_DIAG_DEFLATE_PHOTO 8
VT_API size_t vt_diag_deflate(const uint8_t *in, size_t n, uint8_t *out, size_t capacity,
                              int flags);

/* Bytes of scratch memory the calling thread keeps between calls now (encoders' work buffers
 * and output buffer). */
VT_API size_t vt_diag_thread_scratch_bytes(void);

/* The image encoded as GdipSaveImageToFile would write it, into memory: the encoder alone,
 * without the file, handing its bytes on as it makes them as it does to a file. Writes the
 * bytes to out and returns their size when they fit in `capacity`; returns the size needed
 * when they do not (out then holds the first that fitted, or nothing); 0 on any failure
 * (status, when not NULL, says which). */
VT_API size_t vt_diag_encode_for_file(void *image, const CLSID *clsid_encoder, uint8_t *out,
                                      size_t capacity, int *status);

#endif
