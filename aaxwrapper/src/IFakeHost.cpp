/*
 * Fallback answers for an adapter without its own: stereo to stereo, no bypass parameter.
 */
#include "aaxwrapper/src/IFakeHost.h"

void IFakeHost::SetOfflineMode(bool) {}

int32_t IFakeHost::TimerWakeup() { return 0; }

int32_t IFakeHost::GetChannelMode() { return 1; }

int32_t IFakeHost::GetBypassParameterIndex() { return -1; }

const std::string& IFakeHost::GetBypassParameterID() { return mBypassID; }
