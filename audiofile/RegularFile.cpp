/*
 * Opens a path for reading and hands back the descriptor only for a regular file, otherwise an
 * error text.
 */
#include "audiofile/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace Quillon {

RegularFileOpen OpenRegularFileForReading(const char* path) {
    RegularFileOpen result;
    // Non-blocking, so that opening a FIFO without a writer returns at once.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        result.errorNumber = errno;
        result.error = std::string(std::strerror(result.errorNumber)) + ": " + path;
        return result;
    }
    struct stat st;
    // Checks the open descriptor, not the path, which could name another file by now.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        result.errorNumber = errno;
        ::close(fd);
        result.notRegular = true;
        result.error = std::string("not a regular file: ") + path;
        return result;
    }
    // Non-blocking mode served only the open, so it is cleared before the descriptor is handed
    // over.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    result.fd = fd;
    return result;
}

}  // namespace Quillon
