// STAND-INS: see InsertEffectStandIns.h.
#include "fx/insert/InsertEffectStandIns.h"

#include "dsp/framework/EmptyModule.h"

namespace Quillon::dsp {

bool PassThroughUnit::Process(const ProcessContext& context) {
    engine::EmptyModule::CopyStereo(context);
    return true;
}

}  // namespace Quillon::dsp
