// Every codec, for the registry and for the few places that call one codec directly.
#pragma once

#include "codecs/codec.h"

namespace vt {

// One decoder per format; the registry probes them in this order.
extern const Decoder png_decoder;
extern const Decoder bmp_decoder;
extern const Decoder jpeg_decoder;
extern const Decoder gif_decoder, tiff_decoder, ico_decoder, webp_decoder;

extern const Encoder bmp_encoder;
extern const Encoder jpeg_encoder;
extern const Encoder gif_encoder;
extern const Encoder tiff_encoder;
extern const Encoder png_encoder;

// A headerless DIB as .ico and .cur entries hold it; with has_and_mask the height is doubled
// and a 1-bpp AND mask follows the colour bits. Decodes to 32bppARGB when has_and_mask is set.
Status decode_dib(ByteView dib, bool has_and_mask, LoadedImage &out);

}  // namespace vt
