#pragma once
#include <cstddef>
#include <cstdint>

#include "aaxwrapper/interfaces/aax/AAX_Interfaces.h"

class AAXWrapper_Parameters;

// Private block of context field 10: the instance's parameters object.
struct AAXWrapper_PrivateData {
    AAXWrapper_Parameters* mParameters;
};
static_assert(sizeof(AAXWrapper_PrivateData) == 8);

// The algorithm context of the native component: eleven pointer fields, each
// identified by its index (the field's position in the record).
struct AAXWrapper_AlgorithmContext {
    int32_t* mMasterBypass;                     // 0: data-in port, 0 off, 1 on
    float* mSampleRate;                         // 1
    AAX_IMIDINode* mMIDINodeIn;                 // 2: local input
    AAX_IMIDINode* mMIDINodeOut;                // 3: local output
    AAX_IMIDINode* mTransportNode;              // 4: transport
    float** mInputPP;                           // 5: input channel buffers
    float** mOutputPP;                          // 6: output channel buffers
    void* mReserved7;                           // 7: private data, unused
    int32_t* mNumSamples;                       // 8: samples of the cycle
    void* mReserved9;                           // 9: private data, unused
    AAXWrapper_PrivateData* mPrivateData;       // 10
};

// Field indices: the position of each member in pointer-sized steps.
enum AAXWrapper_Field : AAX_CFieldIndex {
    eAAXWrapperField_MasterBypass = offsetof(AAXWrapper_AlgorithmContext, mMasterBypass) / sizeof(void*),
    eAAXWrapperField_SampleRate = offsetof(AAXWrapper_AlgorithmContext, mSampleRate) / sizeof(void*),
    eAAXWrapperField_MIDIIn = offsetof(AAXWrapper_AlgorithmContext, mMIDINodeIn) / sizeof(void*),
    eAAXWrapperField_MIDIOut = offsetof(AAXWrapper_AlgorithmContext, mMIDINodeOut) / sizeof(void*),
    eAAXWrapperField_Transport = offsetof(AAXWrapper_AlgorithmContext, mTransportNode) / sizeof(void*),
    eAAXWrapperField_AudioIn = offsetof(AAXWrapper_AlgorithmContext, mInputPP) / sizeof(void*),
    eAAXWrapperField_AudioOut = offsetof(AAXWrapper_AlgorithmContext, mOutputPP) / sizeof(void*),
    eAAXWrapperField_Reserved7 = offsetof(AAXWrapper_AlgorithmContext, mReserved7) / sizeof(void*),
    eAAXWrapperField_BufferLength = offsetof(AAXWrapper_AlgorithmContext, mNumSamples) / sizeof(void*),
    eAAXWrapperField_Reserved9 = offsetof(AAXWrapper_AlgorithmContext, mReserved9) / sizeof(void*),
    eAAXWrapperField_PrivateData = offsetof(AAXWrapper_AlgorithmContext, mPrivateData) / sizeof(void*),
};
static_assert(eAAXWrapperField_PrivateData == 10 && sizeof(AAXWrapper_AlgorithmContext) == 11 * sizeof(void*));
