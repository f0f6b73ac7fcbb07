#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace Quillon::bench {

// Standard output to /dev/null while it lives (the bundle prints while it
// describes itself and loads chunks).
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_;
};

}  // namespace Quillon::bench
