#pragma once
#include <cstddef>
#include <string>

namespace Quillon::tzhost {

// Every file the host reads, and every path it hands to the library, must be
// a regular file: a folder, FIFO, socket or device is refused with a message
// instead of hanging on an open or rendering silence. The open never blocks
// (O_NONBLOCK), so a FIFO without a writer is refused at once.

// Reads the whole file into `bytes`. Fails for a path that is not a regular
// file, an empty file or one larger than `maxBytes`; `error` then says why and
// names the file.
bool ReadRegularFile(const std::string& path, size_t maxBytes, std::string& bytes, std::string& error);

// Removes a UTF-8 byte-order mark from the start of a text.
void SkipByteOrderMark(std::string& text);

// True when `path` names a non-empty regular file this process can read.
bool CheckRegularFile(const std::string& path, std::string& error);

}  // namespace Quillon::tzhost
