/*
 * Opens, checks and loads input files for the host tools, reporting failures through a bool and a
 * message in `error`. Both public readers go through OpenRegular, which refuses bad paths and
 * closes its descriptor on every failure, so a caller owns the descriptor only when it gets one
 * that is not negative. ReadRegularFile then loads the contents, while CheckRegularFile closes the
 * file at once and keeps just the verdict.
 */
#include "tools/hostcommon/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Quillon::tzhost {

namespace {

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "not a regular file";
}

// Opens `path` for reading when it is a regular non-empty file; -1 otherwise.
int OpenRegular(const std::string& path, off_t& size, std::string& error) {
    if (path.empty()) {
        error = "empty file name";
        return -1;
    }
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal in the moment before
    // the type check refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = "cannot read " + Quoted(path) + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    // Querying the open descriptor rather than the path ties the type and size to the very file
    // that is read later.
    if (::fstat(fd, &st) != 0) {
        error = "cannot read " + Quoted(path) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        const char* kind = KindOf(st.st_mode);
        // The suffix is added only to a specific kind: "'x' is a folder, not a regular file", but
        // plain "'x' is not a regular file".
        error = Quoted(path) + " is " + kind + (std::strcmp(kind, "not a regular file") ? ", not a regular file" : "");
        ::close(fd);
        return -1;
    }
    if (st.st_size == 0) {
        error = Quoted(path) + " is empty";
        ::close(fd);
        return -1;
    }
    size = st.st_size;
    return fd;
}

}  // namespace

bool ReadRegularFile(const std::string& path, size_t maxBytes, std::string& bytes, std::string& error) {
    off_t size = 0;
    const int fd = OpenRegular(path, size, error);
    if (fd < 0)
        return false;
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (uint64_t(size) > maxBytes) {
        error = Quoted(path) + " is larger than " + std::to_string(maxBytes) + " bytes";
        ::close(fd);
        return false;
    }
    bytes.assign(size_t(size), '\0');
    size_t done = 0;
    // read may return fewer bytes than asked, so the loop goes on until the size seen at opening
    // is filled.
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means end of file before that size was reached. `bytes` then still has its full
        // length, with zeros after the part read.
        if (n <= 0) {
            error =
                "cannot read " + Quoted(path) + (n < 0 ? std::string(": ") + std::strerror(errno) : ": file shrank");
            ::close(fd);
            return false;
        }
        done += size_t(n);
    }
    ::close(fd);
    return true;
}

void SkipByteOrderMark(std::string& text) {
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);
}

bool CheckRegularFile(const std::string& path, std::string& error) {
    off_t size = 0;
    const int fd = OpenRegular(path, size, error);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

}  // namespace Quillon::tzhost
