// Joining independently compressed raw deflate streams into one, so that strips of a picture can
// be compressed apart (on several threads) by a compressor that cannot flush (libdeflate): every
// stream but the last gets its final bit cleared and an empty stored block after it, which ends
// it at a byte boundary; the Adler-32 of the whole is combined from the strips'.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vt {

// Where the last block of a whole raw deflate stream starts and where the stream ends, in bits
// from the first byte. False when the bytes are not one whole stream whose last block is final.
// The walk guesses where symbols start `spacing` bits apart (0: its own choice), which changes
// its speed, never what it finds.
bool deflate_last_block(const uint8_t *stream, size_t size, uint64_t &last_start, uint64_t &end,
                        uint64_t spacing = 0);

// Turns the whole stream in stream[0, size) into one that continues: the last block's final bit
// cleared and an empty stored block after it. Needs 5 bytes of room past `size`; `size` grows.
// False when deflate_last_block() is.
bool deflate_make_continuable(uint8_t *stream, size_t &size);

// The Adler-32 of a then b, from theirs and b's length.
uint32_t adler32_combine(uint32_t a, uint32_t b, uint64_t b_length);

}  // namespace vt
