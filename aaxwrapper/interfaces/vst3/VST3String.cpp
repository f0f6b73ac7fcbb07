/*
 * Converts text between UTF-16 and UTF-8 one code point at a time. ToUtf8 joins surrogate pairs
 * and passes each code point to AppendUtf8; FromUtf8 draws code points from NextCodePoint and
 * splits the large ones into pairs again. Malformed input does not stop a conversion, it turns
 * into U+FFFD.
 */
#include "aaxwrapper/interfaces/vst3/VST3String.h"

namespace Steinberg {
namespace {

constexpr char32_t kReplacement = 0xfffd;

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xc0 | (c >> 6));
        out += char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        // U+20AC, for example, becomes the bytes E2 82 AC: the top four bits go into the lead
        // byte, then six bits into each following one.
        out += char(0xe0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3f));
        out += char(0x80 | (c & 0x3f));
    } else {
        out += char(0xf0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3f));
        out += char(0x80 | ((c >> 6) & 0x3f));
        out += char(0x80 | (c & 0x3f));
    }
}

// Next code point of UTF-8 text at pos (advanced); invalid sequences give
// U+FFFD and skip one byte.
char32_t NextCodePoint(std::string_view text, size_t& pos) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    int extra = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        ++pos;
        return b0;
    } else if ((b0 & 0xe0) == 0xc0) {
        // min is the smallest value that needs this length. The bytes C0 80 decode to 0, which is
        // below 0x80, so the test at the end rejects them as overlong.
        extra = 1, c = b0 & 0x1f, min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
        extra = 2, c = b0 & 0x0f, min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
        extra = 3, c = b0 & 0x07, min = 0x10000;
    } else {
        ++pos;
        return kReplacement;
    }
    if (pos + size_t(extra) >= text.size()) {  // cut short
        ++pos;
        return kReplacement;
    }
    for (int i = 1; i <= extra; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + size_t(i)]);
        if ((b & 0xc0) != 0x80) {
            ++pos;
            return kReplacement;
        }
        c = (c << 6) | (b & 0x3f);
    }
    // Advanced before the value is judged, so an overlong form, a surrogate or a value above
    // U+10FFFF is consumed whole and gives one U+FFFD.
    pos += size_t(extra) + 1;
    if (c < min || c > 0x10ffff || (c >= 0xd800 && c < 0xe000))
        return kReplacement;
    return c;
}

}  // namespace

std::string ToUtf8(const char16* text, int32 maxChars) {
    std::string out;
    if (!text)
        return out;
    for (int32 i = 0; (maxChars < 0 || i < maxChars) && text[i]; ++i) {
        char32_t c = text[i];
        if (c >= 0xd800 && c < 0xdc00) {
            // The limit is tested before the next unit is read, so a pair cut by maxChars counts
            // as unpaired.
            const bool paired = (maxChars < 0 || i + 1 < maxChars) && text[i + 1] >= 0xdc00 && text[i + 1] < 0xe000;
            if (paired) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
                c = 0x10000 + ((c - 0xd800) << 10) + (char32_t(text[i + 1]) - 0xdc00);
                ++i;
            } else {
                c = kReplacement;
            }
        } else if (c >= 0xdc00 && c < 0xe000) {
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

int32 FromUtf8(std::string_view text, char16* out, int32 capacity) {
    if (!out || capacity <= 0)
        return 0;
    int32 n = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = NextCodePoint(text, pos);
        const int32 units = c >= 0x10000 ? 2 : 1;
        // One unit stays reserved for the terminator. With capacity 4 and two units written, a
        // surrogate pair no longer fits and is left out whole.
        if (n + units > capacity - 1)
            break;
        if (units == 2) {
            out[n++] = char16(0xd800 + ((c - 0x10000) >> 10));
            out[n++] = char16(0xdc00 + ((c - 0x10000) & 0x3ff));
        } else {
            out[n++] = char16(c);
        }
    }
    out[n] = 0;
    return n;
}

std::u16string ToUtf16(std::string_view text) {
    // One unit for each byte is enough, since even a four-byte sequence yields only two; the extra
    // one holds the terminator, which the resize then drops.
    std::u16string out(text.size() + 1, u'\0');
    out.resize(size_t(FromUtf8(text, out.data(), int32(out.size()))));
    return out;
}

}  // namespace Steinberg
