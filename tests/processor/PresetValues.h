#pragma once
// A shipped preset's values (tests/support/PresetLines.h) and the processor's
// ids by parameter name, as the command-line host finds them. Free of the test
// framework, so benchmarks use it too.
#include <map>
#include <string>

#include "processor/Kestrion.h"
#include "tests/support/PresetLines.h"

namespace Quillon::test {

// Every parameter name of the processor with its flat id.
inline std::map<std::string, uint32_t> ParameterIdsByName(Processor::Kestrion& k) {
    std::map<std::string, uint32_t> ids;
    for (uint32_t id = 0; id < Processor::Kestrion::kNumParameters; ++id) {
        char name[256];
        dsp::ParameterNameSink sink(name, sizeof(name));
        k.GetParameterName(id, sink);
        ids[name] = id;
    }
    return ids;
}

}  // namespace Quillon::test
