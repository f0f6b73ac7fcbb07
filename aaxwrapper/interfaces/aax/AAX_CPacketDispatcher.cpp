/*
 * Carries changed parameter values to the algorithm. SetDirty only sets flags, so several changes
 * between two Dispatch calls collapse into one packet with the latest value. Neither the
 * controller nor the parameter manager is owned, and both must be set before Dispatch.
 */
#include "aaxwrapper/interfaces/aax/AAX_CPacketDispatcher.h"

#include "aaxwrapper/interfaces/aax/AAX_CParameterManager.h"

void AAX_CPacketDispatcher::Initialize(AAX_IController* controller, const AAX_CParameterManager* parameters) {
    controller_ = controller;
    parameters_ = parameters;
}

AAX_Result AAX_CPacketDispatcher::RegisterPacket(const char* paramID, AAX_CFieldIndex portIndex) {
    // A new port starts dirty so the algorithm receives the initial value.
    packets_.push_back({paramID, portIndex, true});
    return AAX_SUCCESS;
}

AAX_Result AAX_CPacketDispatcher::SetDirty(const char* paramID, bool dirty) {
    // No early exit, since one parameter may be registered for several ports.
    for (Packet& p : packets_)
        if (p.paramID == paramID)
            p.dirty = dirty;
    return AAX_SUCCESS;
}

AAX_Result AAX_CPacketDispatcher::Dispatch() {
    if (!controller_ || !parameters_)
        return AAX_ERROR_NOT_INITIALIZED;
    // A failed post does not stop the remaining packets; the last failure is returned.
    AAX_Result result = AAX_SUCCESS;
    for (Packet& p : packets_) {
        if (!p.dirty)
            continue;
        const AAX_IParameter* parameter = parameters_->GetParameterByID(p.paramID);
        // The packet stays dirty and is tried again on the next Dispatch.
        if (!parameter)
            continue;
        const int32_t value = parameter->GetPacketValue();
        const AAX_Result r = controller_->PostPacket(p.port, &value, sizeof value);
        if (r != AAX_SUCCESS)
            result = r;
        p.dirty = false;
    }
    return result;
}
