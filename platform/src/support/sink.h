// Bytes handed on as they are made: a save's encoder writes a big picture into its file strip
// by strip rather than gathering the whole file in memory first.
#pragma once

#include <veltrane_platform.h>

#include <cstddef>
#include <cstdint>

namespace vt {

class ByteSink {
public:
    // Takes the next bytes, in order; a failure ends what is being made.
    virtual Status write(const uint8_t *data, size_t size) = 0;

protected:
    ~ByteSink() = default;
};

// What makes a save's bytes: all of them, in order, into the sink, or a failure.
class ByteSource {
public:
    virtual Status produce(ByteSink &sink) const = 0;

protected:
    ~ByteSource() = default;
};

}  // namespace vt
