// Paths and files: UTF-16 paths to file-system bytes, whole-file reads, and saves that
// replace the target only once the whole picture has been written.
#pragma once

#include "support/surface.h"

#include <string>

namespace vt {

// UTF-8, with lone surrogates U+DC80..U+DCFF standing for the raw bytes 0x80..0xFF; false for
// an empty path or any other lone surrogate.
bool path_to_bytes(const WCHAR *path, std::string &out);

// The file's bytes; FileNotFound, AccessDenied, OutOfMemory or GenericError. Anything but a
// regular file (a FIFO, device, socket or folder) gives GenericError at once, never a wait.
Status read_file(const std::string &path, std::vector<uint8_t> &out);

// Writes the bytes to a new file beside the target (the file a symbolic link names, for a link)
// and renames it over the target.
Status replace_file(const std::string &path, const uint8_t *data, size_t size);

}  // namespace vt
