// A VST2 plug-in that does nothing: two inputs, two outputs, the instrument's
// vendor and id, every request answered 0, processReplacing returning at once.
#include <cstring>

#include "aaxwrapper/interfaces/vst2/VST2Events.h"

namespace {

AEffect gEffect;

VstIntPtr Dispatcher(AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void* ptr, float) {
    if (opcode == effGetVendorString && ptr)
        std::memcpy(ptr, "Quillon", 8);
    return 0;
}
void ProcessReplacing(AEffect*, float**, float**, VstInt32) {}
void SetParameter(AEffect*, VstInt32, float) {}
float GetParameter(AEffect*, VstInt32) { return 0.0f; }

}  // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback) {
    std::memset(&gEffect, 0, sizeof(gEffect));
    gEffect.magic = kEffectMagic;
    gEffect.dispatcher = Dispatcher;
    gEffect.setParameter = SetParameter;
    gEffect.getParameter = GetParameter;
    gEffect.numParams = 4;
    gEffect.numInputs = 2;
    gEffect.numOutputs = 2;
    gEffect.flags = effFlagsCanReplacing | effFlagsIsSynth;
    gEffect.uniqueID = VstMakeId('T', 'Z', 'A', 'N');
    gEffect.processReplacing = ProcessReplacing;
    return &gEffect;
}
