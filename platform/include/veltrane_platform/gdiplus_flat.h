/* The GDI+ flat API subset that the imaging services use, with the platform's names, status
 * values and pixel-format constants. */
#ifndef VELTRANE_PLATFORM_GDIPLUS_FLAT_H
#define VELTRANE_PLATFORM_GDIPLUS_FLAT_H

#include "win32_types.h"

/* The one list of status values: the enum and the diagnostics' names both come from it. */
#define VT_STATUS_LIST(X)            \
    X(Ok, 0)                         \
    X(GenericError, 1)               \
    X(InvalidParameter, 2)           \
    X(OutOfMemory, 3)                \
    X(ObjectBusy, 4)                 \
    X(InsufficientBuffer, 5)         \
    X(NotImplemented, 6)             \
    X(Win32Error, 7)                 \
    X(WrongState, 8)                 \
    X(Aborted, 9)                    \
    X(FileNotFound, 10)              \
    X(ValueOverflow, 11)             \
    X(AccessDenied, 12)              \
    X(UnknownImageFormat, 13)        \
    X(FontFamilyNotFound, 14)        \
    X(FontStyleNotFound, 15)         \
    X(NotTrueTypeFont, 16)           \
    X(UnsupportedGdiplusVersion, 17) \
    X(GdiplusNotInitialized, 18)     \
    X(PropertyNotFound, 19)          \
    X(PropertyNotSupported, 20)      \
    X(ProfileNotFound, 21)

/* Turns each list entry into one enumerator: X(Ok, 0) becomes "Ok = 0,". The macro is undefined
   right after the enum, so another expansion of VT_STATUS_LIST can give X a different meaning. */
#define VT_STATUS_ENUMERATOR(name, value) name = value,
typedef enum Status { VT_STATUS_LIST(VT_STATUS_ENUMERATOR) } Status;
#undef VT_STATUS_ENUMERATOR
typedef Status GpStatus;

/* A format value packs three things: flag bits from bit 16 up, the bits per pixel in bits 8 to 15,
   and an index in the low byte. PixelFormat24bppRGB, 0x00021808, is the GDI flag, 0x18 = 24 bits
   and index 8. A new value must keep this layout, because the macros below take it apart. */
typedef INT PixelFormat;
#define PixelFormatIndexed 0x00010000
#define PixelFormatGDI 0x00020000
#define PixelFormatAlpha 0x00040000
#define PixelFormatPAlpha 0x00080000
#define PixelFormatExtended 0x00100000
#define PixelFormatCanonical 0x00200000
/* Has no flags and a size of 0 bits, so GetIconAsBytes, which starts from this value, treats a
   format it could not obtain as one below 32 bits. */
#define PixelFormatUndefined 0
#define PixelFormatDontCare 0
#define PixelFormat1bppIndexed 0x00030101
#define PixelFormat4bppIndexed 0x00030402
#define PixelFormat8bppIndexed 0x00030803
#define PixelFormat16bppGrayScale 0x00101004
#define PixelFormat16bppRGB555 0x00021005
#define PixelFormat16bppRGB565 0x00021006
#define PixelFormat16bppARGB1555 0x00061007
#define PixelFormat24bppRGB 0x00021808
#define PixelFormat32bppRGB 0x00022009
#define PixelFormat32bppARGB 0x0026200A
#define PixelFormat32bppPARGB 0x000E200B
#define PixelFormat48bppRGB 0x0010300C
#define PixelFormat64bppARGB 0x0034400D
#define PixelFormat64bppPARGB 0x001C400E
#define PixelFormat32bppCMYK 0x0000200F

/* For 0x00021808 the shift gives 0x218 and the mask leaves 0x18, so 24; without the mask the flag
   bits would stay in the result. GetIconAsBytes compares this with 32 to choose between reading
   pixels in place and converting them. */
#define GetPixelFormatSize(format) (((format) >> 8) & 0xff)
#define IsIndexedPixelFormat(format) (((format)&PixelFormatIndexed) != 0)
/* The size alone does not tell whether there is alpha: PixelFormat32bppRGB has 32 bits a pixel but
   lacks this flag. */
#define IsAlphaPixelFormat(format) (((format)&PixelFormatAlpha) != 0)

/* Values are single bits to be combined: read into a caller's buffer is 1 | 4 = 5. With
   ImageLockModeUserInputBuf the caller fills in Scan0 and Stride before the lock, as
   GetIconAsBytes does. */
typedef enum ImageLockMode {
    ImageLockModeRead = 1,
    ImageLockModeWrite = 2,
    ImageLockModeUserInputBuf = 4
} ImageLockMode;

typedef enum Unit {
    UnitWorld = 0,
    UnitDisplay = 1,
    /* make_font passes this unit, so a fontSize of 40 means an em of 40 pixels, independent of the
       bitmap's resolution. */
    UnitPixel = 2,
    UnitPoint = 3,
    UnitInch = 4,
    UnitDocument = 5,
    UnitMillimeter = 6
} Unit;

typedef enum FontStyle {
    FontStyleRegular = 0,
    FontStyleBold = 1,
    FontStyleItalic = 2,
    FontStyleBoldItalic = 3,
    FontStyleUnderline = 4,
    FontStyleStrikeout = 8
} FontStyle;

typedef enum StringAlignment {
    StringAlignmentNear = 0,
    StringAlignmentCenter = 1,
    StringAlignmentFar = 2
} StringAlignment;

typedef void(WINAPI *DebugEventProc)(int level, char *message);

/* A plain struct without default values: a local one holds indeterminate fields until they are
   set, which is why GdiplusSession assigns all four. */
typedef struct GdiplusStartupInput {
    UINT32 GdiplusVersion;
    DebugEventProc DebugEventCallback;
    BOOL SuppressBackgroundThread;
    BOOL SuppressExternalCodecs;
} GdiplusStartupInput;

typedef Status(WINAPI *NotificationHookProc)(ULONG_PTR *token);
typedef void(WINAPI *NotificationUnhookProc)(ULONG_PTR token);

typedef struct GdiplusStartupOutput {
    NotificationHookProc NotificationHook;
    NotificationUnhookProc NotificationUnhook;
} GdiplusStartupOutput;

/* The encoder list is an array of these at the start of a block. With 8-byte pointers a record
   takes 104 bytes, so a block of 1000 bytes holds at most 9, the bound FindEncoderByMimeType puts
   on its loop. */
typedef struct ImageCodecInfo {
    CLSID Clsid;
    GUID FormatID;
    const WCHAR *CodecName;
    const WCHAR *DllName;
    const WCHAR *FormatDescription;
    const WCHAR *FilenameExtension;
    /* The lookup compares this unit by unit, case included, so "image/PNG" does not match
       "image/png"; a record with a null here is passed over. */
    const WCHAR *MimeType;
    DWORD Flags;
    DWORD Version;
    DWORD SigCount;
    DWORD SigSize;
    const BYTE *SigPattern;
    const BYTE *SigMask;
} ImageCodecInfo;

#define ImageCodecFlagsEncoder 0x00000001
#define ImageCodecFlagsDecoder 0x00000002
#define ImageCodecFlagsSupportBitmap 0x00000004
#define ImageCodecFlagsSupportVector 0x00000008
#define ImageCodecFlagsSeekableEncode 0x00000010
#define ImageCodecFlagsBlockingDecode 0x00000020
#define ImageCodecFlagsBuiltin 0x00010000

typedef struct EncoderParameter {
    GUID Guid;
    ULONG NumberOfValues;
    ULONG Type;
    void *Value;
} EncoderParameter;

/* Parameter is the first element of an array that runs on past the struct, so Count entries need
   sizeof(EncoderParameters) plus Count - 1 further EncoderParameter records in one allocation. */
typedef struct EncoderParameters {
    UINT Count;
    EncoderParameter Parameter[1];
} EncoderParameters;

/* Holds a size, not a right and bottom edge. The services initialise it by position, so the order
   of the fields matters. */
typedef struct Rect {
    INT X;
    INT Y;
    INT Width;
    INT Height;
} Rect;
typedef Rect GpRect;

typedef struct RectF {
    REAL X;
    REAL Y;
    REAL Width;
    REAL Height;
} RectF;

/* Row y starts at Scan0 + y * Stride. A 48-pixel row converted to 32 bits has a stride of 192, so
   row 2 starts at byte 384. */
typedef struct BitmapData {
    UINT Width;
    UINT Height;
    /* Counts bytes and is signed, since rows may run upwards in memory. Multiplying it by an
       unsigned row number would wrap a negative stride, hence the cast to ptrdiff_t in
       apply_and_mask. */
    INT Stride;
    INT PixelFormat; /* a PixelFormat value */
    void *Scan0;
    ULONG_PTR Reserved;
} BitmapData;

/* Opaque objects. In C++ a bitmap is an image, as the platform's own headers have it. */
#ifdef __cplusplus
struct GpImage {};
/* The inheritance lets a bitmap handle go to the GpImage functions without a cast; release_bitmap
   relies on it to call GdipDisposeImage. */
struct GpBitmap : GpImage {};
struct GpGraphics {};
struct GpBrush {};
struct GpSolidFill : GpBrush {};
struct GpFontFamily {};
struct GpFont {};
struct GpStringFormat {};
struct GpFontCollection {};
class IStream;
#else
/* C has no inheritance, so these are unrelated incomplete types and a C caller must cast a
   GpBitmap pointer to pass it as a GpImage. */
typedef struct GpImage GpImage;
typedef struct GpBitmap GpBitmap;
typedef struct GpGraphics GpGraphics;
typedef struct GpBrush GpBrush;
typedef struct GpSolidFill GpSolidFill;
typedef struct GpFontFamily GpFontFamily;
typedef struct GpFont GpFont;
typedef struct GpStringFormat GpStringFormat;
typedef struct GpFontCollection GpFontCollection;
typedef struct IStream IStream;
#endif

/* Session */
VT_API Status WINAPI GdiplusStartup(ULONG_PTR *token, const GdiplusStartupInput *input,
                                    GdiplusStartupOutput *output);
/* Objects must be released before this call. The services therefore declare their session ahead of
   the holders, and IconCall resets its session last. */
VT_API void WINAPI GdiplusShutdown(ULONG_PTR token);

/* Memory */
VT_API void *WINAPI GdipAlloc(size_t size);
/* Returns memory only and runs no destructor, so GdiplusHolder::destroy calls the destructor
   itself first. */
VT_API void WINAPI GdipFree(void *ptr);

/* Codecs */
VT_API GpStatus WINAPI GdipGetImageEncodersSize(UINT *numEncoders, UINT *size);
/* Takes the count and size that GdipGetImageEncodersSize reported, with a block of that size
   allocated in between. */
VT_API GpStatus WINAPI GdipGetImageEncoders(UINT numEncoders, UINT size, ImageCodecInfo *encoders);
VT_API GpStatus WINAPI GdipGetImageDecodersSize(UINT *numDecoders, UINT *size);
VT_API GpStatus WINAPI GdipGetImageDecoders(UINT numDecoders, UINT size, ImageCodecInfo *decoders);

/* Images */
VT_API GpStatus WINAPI GdipLoadImageFromFile(GDIPCONST WCHAR *filename, GpImage **image);
VT_API GpStatus WINAPI GdipLoadImageFromStream(IStream *stream, GpImage **image);
/* SaveBitmapAsPng ignores the status of the load and passes on whatever handle it has, so its
   error result depends on this call refusing a null image. */
VT_API GpStatus WINAPI GdipSaveImageToFile(GpImage *image, GDIPCONST WCHAR *filename,
                                           GDIPCONST CLSID *clsidEncoder,
                                           GDIPCONST EncoderParameters *encoderParams);
/* Writing moves the stream's position, so GetIconAsBytes seeks back to the start before it reads
   the bytes. */
VT_API GpStatus WINAPI GdipSaveImageToStream(GpImage *image, IStream *stream,
                                             GDIPCONST CLSID *clsidEncoder,
                                             GDIPCONST EncoderParameters *encoderParams);
/* GdiplusHolder::destroy passes its handle on unchecked, so this and the other release calls also
   receive null when a creation failed. */
VT_API GpStatus WINAPI GdipDisposeImage(GpImage *image);
VT_API GpStatus WINAPI GdipGetImageWidth(GpImage *image, UINT *width);
VT_API GpStatus WINAPI GdipGetImageHeight(GpImage *image, UINT *height);
VT_API GpStatus WINAPI GdipGetImagePixelFormat(GpImage *image, PixelFormat *format);

/* Bitmaps */
VT_API GpStatus WINAPI GdipCreateBitmapFromScan0(INT width, INT height, INT stride,
                                                 PixelFormat format, BYTE *scan0,
                                                 GpBitmap **bitmap);
/* The HBITMAP stays the caller's: IconCall deletes the icon's bitmaps itself, after the GDI+
   objects made from them. */
VT_API GpStatus WINAPI GdipCreateBitmapFromHBITMAP(HBITMAP hbm, HPALETTE hpal, GpBitmap **bitmap);
VT_API GpStatus WINAPI GdipBitmapLockBits(GpBitmap *bitmap, GDIPCONST GpRect *rect, UINT flags,
                                          PixelFormat format, BitmapData *lockedBitmapData);
VT_API GpStatus WINAPI GdipBitmapUnlockBits(GpBitmap *bitmap, BitmapData *lockedBitmapData);

/* Drawing and text */
VT_API GpStatus WINAPI GdipGetImageGraphicsContext(GpImage *image, GpGraphics **graphics);
VT_API GpStatus WINAPI GdipDeleteGraphics(GpGraphics *graphics);
/* The colour is 0xAARRGGBB. For the components 18, 52 and 86 fill_colour gives 0xFF123456; a
   component of 300 wraps to 44. */
VT_API GpStatus WINAPI GdipCreateSolidFill(ARGB color, GpSolidFill **brush);
VT_API GpStatus WINAPI GdipDeleteBrush(GpBrush *brush);
VT_API GpStatus WINAPI GdipFillEllipseI(GpGraphics *graphics, GpBrush *brush, INT x, INT y,
                                        INT width, INT height);
VT_API GpStatus WINAPI GdipCreateFontFamilyFromName(GDIPCONST WCHAR *name,
                                                    GpFontCollection *fontCollection,
                                                    GpFontFamily **fontFamily);
VT_API GpStatus WINAPI GdipGetGenericFontFamilySansSerif(GpFontFamily **nativeFamily);
VT_API GpStatus WINAPI GdipDeleteFontFamily(GpFontFamily *fontFamily);
/* The font does not need the family object afterwards: make_font deletes the named family as soon
   as this returns. */
VT_API GpStatus WINAPI GdipCreateFont(GDIPCONST GpFontFamily *fontFamily, REAL emSize, INT style,
                                      Unit unit, GpFont **font);
VT_API GpStatus WINAPI GdipDeleteFont(GpFont *font);
VT_API GpStatus WINAPI GdipCreateStringFormat(INT formatAttributes, LANGID language,
                                              GpStringFormat **format);
VT_API GpStatus WINAPI GdipDeleteStringFormat(GpStringFormat *format);
/* Sets the placement along the line, while GdipSetStringFormatLineAlign sets it across the lines;
   the avatar needs both to centre its text in the square. */
VT_API GpStatus WINAPI GdipSetStringFormatAlign(GpStringFormat *format, StringAlignment align);
VT_API GpStatus WINAPI GdipSetStringFormatLineAlign(GpStringFormat *format, StringAlignment align);
/* A length of -1 means the string ends at its null terminator, which is how the initials are
   passed. */
VT_API GpStatus WINAPI GdipDrawString(GpGraphics *graphics, GDIPCONST WCHAR *string, INT length,
                                      GDIPCONST GpFont *font, GDIPCONST RectF *layoutRect,
                                      GDIPCONST GpStringFormat *stringFormat,
                                      GDIPCONST GpBrush *brush);

#endif
