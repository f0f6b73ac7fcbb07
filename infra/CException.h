#pragma once
#include <exception>
#include <string>

namespace Quillon {

// Exception of set-up code: message + "(" + file + ":" + line + ")". Never
// thrown on the audio path.
class CException : public std::exception {
public:
    CException(const std::string& message, const char* file, int line)
        : text_(message + "(" + (file ? file : "") + ":" + std::to_string(line) + ")") {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

}  // namespace Quillon
