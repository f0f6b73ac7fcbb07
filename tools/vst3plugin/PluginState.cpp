/*
 * Turns a snapshot of parameter values into bytes and back, one field at a time, so struct padding
 * and the machine's byte order stay out of the data. Decode walks the same sequence through a
 * bounds-checked Reader: header, counts, values, byte values, end. It fills a local state and
 * hands that over after the last check.
 */
#include "tools/vst3plugin/PluginState.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Quillon::vst3plugin {

namespace {

void PutU32(std::vector<char>& out, uint32_t v) {
    // Low byte first on any machine: 0x00010002 is stored as 02 00 01 00.
    const char bytes[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char((v >> 24) & 0xff)};
    out.insert(out.end(), bytes, bytes + 4);
}

class Reader {
public:
    Reader(const char* data, size_t size) : data_(data), size_(size) {}
    bool U32(uint32_t& v) {
        // pos_ never passes size_, so the subtraction cannot wrap, while pos_ + n could for a
        // large n.
        if (size_ - pos_ < 4)
            return false;
        // Read as unsigned: a plain char from 0x80 up may be negative and would set the higher
        // bits when widened.
        const auto* b = reinterpret_cast<const unsigned char*>(data_ + pos_);
        v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        pos_ += 4;
        return true;
    }
    bool Bytes(size_t n, std::string& out) {
        if (size_ - pos_ < n)
            return false;
        out.assign(data_ + pos_, n);
        pos_ += n;
        return true;
    }
    size_t Left() const { return size_ - pos_; }

private:
    const char* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace

std::vector<char> PluginState::Encode() const {
    std::vector<char> out(kMagic, kMagic + 4);
    PutU32(out, kVersion);
    PutU32(out, uint32_t(values.size()));
    PutU32(out, uint32_t(byteValues.size()));
    for (const Value& v : values) {
        uint32_t bits = 0;
        // Copies the bit pattern, so the float comes back exactly: 0.5 is 0x3F000000, stored as 00
        // 00 00 3F.
        std::memcpy(&bits, &v.value, 4);
        PutU32(out, v.id);
        PutU32(out, bits);
    }
    for (const Bytes& b : byteValues) {
        PutU32(out, b.id);
        PutU32(out, uint32_t(b.bytes.size()));
        out.insert(out.end(), b.bytes.begin(), b.bytes.end());
    }
    return out;
}

std::vector<PluginState::Value> PluginState::ValuesInRestoreOrder() const {
    std::vector<Value> order = values;
    // Ids 3, 7, 3 become 7, 3, 3; the stable sort keeps the later of two equal ids last, so it is
    // also written last.
    std::stable_sort(order.begin(), order.end(), [](const Value& a, const Value& b) { return a.id > b.id; });
    return order;
}

bool PluginState::Decode(const char* data, size_t size, uint32_t parameterCount, const ByteCheck& takesBytes,
                         PluginState& out, std::string& reason) {
    // 16 bytes are the magic and three counts of 4 bytes, so the header reads below cannot fail.
    if (!data || size < 16 || std::memcmp(data, kMagic, 4) != 0) {
        reason = "not a state of this plug-in";
        return false;
    }
    Reader r(data + 4, size - 4);
    uint32_t version = 0, valueCount = 0, byteCount = 0;
    r.U32(version);
    r.U32(valueCount);
    r.U32(byteCount);
    if (version != kVersion) {
        reason = "state version " + std::to_string(version) + " (this plug-in reads " + std::to_string(kVersion) + ")";
        return false;
    }
    // Each value takes 8 bytes and each byte value at least 8: counts that
    // cannot fit are refused before anything is reserved.
    if (valueCount > r.Left() / 8 || byteCount > (r.Left() - size_t(valueCount) * 8) / 8) {
        // With 24 bytes left, four values are refused (24 / 8 is 3); two values and one byte value
        // pass. Testing the values first keeps the subtraction from wrapping.
        reason = "the counts run past the data";
        return false;
    }
    PluginState state;
    state.values.reserve(valueCount);
    for (uint32_t i = 0; i < valueCount; ++i) {
        uint32_t id = 0, bits = 0;
        // The count check has already set aside 8 bytes for each value, so these reads need no
        // test.
        r.U32(id);
        r.U32(bits);
        float value = 0.0f;
        std::memcpy(&value, &bits, 4);
        if (id >= parameterCount) {
            reason = "value " + std::to_string(i) + ": id " + std::to_string(id) + " out of range";
            return false;
        }
        if (!std::isfinite(value) || value < 0.0f || value > 1.0f) {
            reason = "value " + std::to_string(i) + " (id " + std::to_string(id) + ") is not a normalised value";
            return false;
        }
        state.values.push_back({id, value});
    }
    state.byteValues.reserve(byteCount);
    for (uint32_t i = 0; i < byteCount; ++i) {
        uint32_t id = 0, length = 0;
        // Byte values vary in length, and an earlier one may have used up the bytes the count
        // check reckoned with, so these reads are tested.
        if (!r.U32(id) || !r.U32(length)) {
            reason = "byte value " + std::to_string(i) + ": truncated";
            return false;
        }
        Bytes b{id, {}};
        if (length > kMaxByteValue || !r.Bytes(length, b.bytes)) {
            reason = "byte value " + std::to_string(i) + ": length " + std::to_string(length) + " runs past the data";
            return false;
        }
        // The range test comes first, so takesBytes is asked only about ids below parameterCount.
        if (id >= parameterCount || !takesBytes(id, b.bytes)) {
            reason = "byte value " + std::to_string(i) + ": id " + std::to_string(id) + " takes no such bytes";
            return false;
        }
        state.byteValues.push_back(std::move(b));
    }
    if (r.Left() != 0) {
        reason = std::to_string(r.Left()) + " bytes after the state";
        return false;
    }
    out = std::move(state);
    return true;
}

}  // namespace Quillon::vst3plugin
