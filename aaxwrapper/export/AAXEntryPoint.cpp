// The bundle's only exported symbol.
#include "aaxwrapper/interfaces/aax/AAX_VHostServices.h"
#include "aaxwrapper/src/AAXWrapper_Describe.h"

// Stores the collection's host services before describing the effects into it, so they are already
// set while the description runs.
extern "C" __attribute__((visibility("default"))) AAX_Result AAX_DescribeBundle(AAX_ICollection* collection) {
    if (!collection)
        return AAX_ERROR_NULL_OBJECT;
    AAX_VHostServices::Set(collection->GetHostServices());
    return GetEffectDescriptions(collection);
}

