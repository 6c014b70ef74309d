// The memory streams that CreateStreamOnHGlobal makes, as the image loader sees them.
#pragma once

#include "support/surface.h"

namespace vt {

// For a stream this library made: its whole contents, from the first byte. The bytes stay
// valid and unchanged while the stream lives; later changes to the stream go to new memory.
// False for any other stream.
bool view_stream_bytes(IStream *stream, ByteView &out);

}  // namespace vt
