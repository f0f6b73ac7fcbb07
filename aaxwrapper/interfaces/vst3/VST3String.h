#pragma once
// Texts of the layer: 16-bit strings of fixed size (String128) and their
// conversion to and from 8-bit UTF-8 text.
#include <string>
#include <string_view>

#include "aaxwrapper/interfaces/vst3/VST3Base.h"

namespace Steinberg {
namespace Vst {
using TChar = char16;
using String128 = TChar[128];
}  // namespace Vst

// UTF-16 to UTF-8, up to the first zero or maxChars units (all when
// negative). An unpaired surrogate becomes U+FFFD.
std::string ToUtf8(const char16* text, int32 maxChars = -1);
// UTF-8 to UTF-16 into out (room for capacity units, the terminator
// included), cut at a whole character; invalid bytes become U+FFFD. Returns
// the units written without the terminator.
int32 FromUtf8(std::string_view text, char16* out, int32 capacity);
std::u16string ToUtf16(std::string_view text);

}  // namespace Steinberg
