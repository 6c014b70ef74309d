// The codec registry: which decoder claims some bytes, which encoder a CLSID names.
#pragma once

#include "codecs/codec.h"

namespace vt {

const Decoder *find_decoder(ByteView bytes);
const Encoder *find_encoder(const CLSID *clsid);
bool encoder_hidden(const char *mime_type);

}  // namespace vt
