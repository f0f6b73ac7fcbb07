#pragma once
#include "aaxwrapper/src/AAXWrapper_Context.h"

// The native process procedure, once per AAX cycle on the audio thread, over
// the contexts of the instances processed in that call. Each instance with an
// accepted plug-in is handed to its adapter; with the master bypass on and no
// bypass parameter of the plug-in's own, the procedure copies input to output
// itself. An instance without plug-in, without parameters object or in the
// middle of a state load is skipped and its outputs are not written.
void AAXWrapper_AlgorithmProcessFunction(AAXWrapper_AlgorithmContext* const inInstancesBegin[],
                                         const void* inInstancesEnd);
