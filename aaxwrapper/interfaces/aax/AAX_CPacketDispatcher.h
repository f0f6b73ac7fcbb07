#pragma once
#include <string>
#include <vector>

#include "aaxwrapper/interfaces/aax/AAX_Interfaces.h"

class AAX_CParameterManager;

// Turns parameter changes into packets for the algorithm: each registered
// parameter feeds one data-in port; a change marks it dirty and Dispatch posts
// the parameter's packet value (a 32-bit integer) for every dirty one through
// the controller. Control-thread code.
class AAX_CPacketDispatcher {
public:
    void Initialize(AAX_IController* controller, const AAX_CParameterManager* parameters);
    AAX_Result RegisterPacket(const char* paramID, AAX_CFieldIndex portIndex);
    AAX_Result SetDirty(const char* paramID, bool dirty = true);
    AAX_Result Dispatch();

private:
    struct Packet {
        std::string paramID;
        AAX_CFieldIndex port;
        bool dirty;
    };
    AAX_IController* controller_ = nullptr;
    const AAX_CParameterManager* parameters_ = nullptr;
    std::vector<Packet> packets_;
};
