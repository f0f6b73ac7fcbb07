#pragma once
#include <string>

namespace Quillon {

// Result of OpenRegularFileForReading.
struct RegularFileOpen {
    int fd = -1;              // open descriptor (close-on-exec), or -1
    int errorNumber = 0;      // errno of a failed open
    bool notRegular = false;  // refused because of the file's type
    std::string error;        // reason of a failure, naming the path
};

// Opens path for reading without blocking and only when it is a regular file
// (a FIFO, device, socket or folder is refused, also behind a symbolic link):
// the type is checked on the opened descriptor, so the file cannot be swapped
// between check and open. The caller closes the descriptor. Loader threads
// only: touches the file system.
RegularFileOpen OpenRegularFileForReading(const char* path);

}  // namespace Quillon
