#pragma once
// The plug-in's saved state: every normalised value and every byte value of
// the engine library, in a versioned format of its own.
//
// Layout (little-endian): "TZV3", version (u32), value count (u32), byte-value
// count (u32); then per value its id (u32) and value (f32); then per byte value
// its id (u32), length (u32) and bytes. Nothing may follow.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Quillon::vst3plugin {

struct PluginState {
    static constexpr char kMagic[4] = {'T', 'Z', 'V', '3'};
    static constexpr uint32_t kVersion = 1;
    // Longest byte value taken (a path or a routing record is far shorter).
    static constexpr uint32_t kMaxByteValue = 64 * 1024;

    struct Value {
        uint32_t id;
        float value;
    };
    struct Bytes {
        uint32_t id;
        std::string bytes;
    };
    std::vector<Value> values;
    std::vector<Bytes> byteValues;

    std::vector<char> Encode() const;

    // The values in the order a restore writes them: from the highest id
    // down (values of one id keep their order). The engine numbers a record
    // that passes its value on to other ids after them, so written first it
    // leaves each of them with the value the state holds for it, whatever
    // the order in which the state lists them.
    std::vector<Value> ValuesInRestoreOrder() const;

    // Reads a whole state. Every id must be below `parameterCount`, every value
    // finite and within 0..1, every byte value's length at most kMaxByteValue
    // and within the data, and the byte value one `takesBytes` accepts for
    // its id. False with a reason otherwise; `out` is then left untouched.
    using ByteCheck = std::function<bool(uint32_t id, const std::string& bytes)>;
    static bool Decode(const char* data, size_t size, uint32_t parameterCount, const ByteCheck& takesBytes,
                       PluginState& out, std::string& reason);
};

}  // namespace Quillon::vst3plugin
