#pragma once
#include "aaxwrapper/interfaces/aax/AAX_Interfaces.h"

// The bundle's link to the host services of the collection that described it:
// one per image, set by the entry point before describing and read by every
// failed check afterwards.
class AAX_VHostServices {
public:
    static void Set(AAX_IHostServices* services);
    static AAX_IHostServices* Get();
    // Reports a failed check to the host; without host services nothing happens.
    static AAX_Result Assert(const char* inFile, int32_t inLine, const char* inNote, int32_t inFlags);
};

// Reports a failed condition through the host services and goes on.
#define AAX_ASSERT(cond)                                                                                               \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            AAX_VHostServices::Assert(__FILE__, __LINE__, #cond, 1);                                                   \
    } while (0)
