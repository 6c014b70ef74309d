#include "holders.h"
#include "session.h"

namespace {

// The call's own reference to its stream; a loaded image holds one of its own.
struct StreamRef {
    IStream *stream = nullptr;
    void release() {
        if (stream) stream->Release();
        stream = nullptr;
    }
    ~StreamRef() { release(); }
};

}  // namespace

extern "C" int ValidateImage(void *data, VT_COUNT32 length) {
    veltrane::GdiplusSession session;
    int valid = 0;
    StreamRef ref;
    CreateStreamOnHGlobal(nullptr, TRUE, &ref.stream);
    if (ref.stream) ref.stream->Write(data, length, nullptr);
    {
        veltrane::Held<veltrane::ImageHolder> image;
        if (image) {
            // Not rewound: the loader reads from the first byte whatever the position.
            if (ref.stream) GdipLoadImageFromStream(ref.stream, &image->handle);
            UINT width = 0;
            GdipGetImageWidth(image->handle, &width);
            if (width != 0) {
                UINT height = 0;
                GdipGetImageHeight(image->handle, &height);
                valid = height != 0 ? 1 : 0;
            }
        }
        // The stream goes first, while the image still holds its own reference.
        ref.release();
    }
    return valid;
}
