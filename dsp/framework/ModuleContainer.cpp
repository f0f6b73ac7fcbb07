/*
 * Logs a name query that ran past a container's own records, counting in 64 bits so that the
 * number asked for cannot wrap.
 */
#include "dsp/framework/ModuleContainer.h"

#include "log/Log.h"

namespace Quillon::dsp::detail {

void LogParameterNameOutOfBounds(uint32_t id, uint32_t firstOwnId, uint32_t ownCount) {
    CLog::Log("audio_engine", kLogError, "ModuleContainer::GetParameterName: paramId ", id, " out of bounds. ",
              "Accessing ", uint64_t(id) - firstOwnId + 1, " additional parameters but only ", ownCount,
              " ModuleParam are initialized");
}

}  // namespace Quillon::dsp::detail
