// Paths and files: UTF-16 paths to file-system bytes, whole-file reads, and saves that never
// destroy what the target held.
#pragma once

#include "support/sink.h"
#include "support/surface.h"

#include <string>

namespace vt {

// UTF-8, with lone surrogates U+DC80..U+DCFF standing for the raw bytes 0x80..0xFF; false for
// an empty path or any other lone surrogate.
bool path_to_bytes(const WCHAR *path, std::string &out);

// The file's bytes; FileNotFound, AccessDenied, OutOfMemory or GenericError. Anything but a
// regular file (a FIFO, device, socket or folder) gives GenericError at once, never a wait.
Status read_file(const std::string &path, std::vector<uint8_t> &out);
// The same for a file of at most max_bytes: a larger one gives OutOfMemory before any of it is
// read.
Status read_file(const std::string &path, std::vector<uint8_t> &out, uint64_t max_bytes);

// Writes the bytes to the target (the file a symbolic link names, for a link). A regular file
// with one link is replaced atomically by a new file with its mode, owner and attributes; one
// that a rename would change (more links, an owner the caller cannot give, a folder the caller
// cannot write) is rewritten in place once its space is reserved; a character device or a FIFO
// is written into; a folder, block device or socket is refused. A failure changes nothing but
// what a write error in place or into a stream has already written.
Status replace_file(const std::string &path, const uint8_t *data, size_t size);

// The same for bytes that `source` makes: where the save makes a new file they go straight
// into it as they are made; a save in place or into a stream has them made in memory first,
// as it needs them whole. A failure of the source leaves the target as it was.
Status replace_file(const std::string &path, const ByteSource &source);

}  // namespace vt
