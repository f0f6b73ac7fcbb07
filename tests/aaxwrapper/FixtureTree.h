/*
 * Builds a wrapper parameters object on a plug-in whose behaviour the test chooses, and runs the
 * wrapper's process function on hand-made contexts. FixtureTree puts the fixture's image in place,
 * opens it and installs the shared state; Create then makes and initializes the parameters object
 * against that tree. A Cycle has that object fill its private block and points the context at its
 * own buffers, so Create comes before any Cycle made from its result. RunCycle hands one or more
 * of them to the process function in a single call.
 */
#pragma once
// The wrapper's parameters object hosting the fixture plug-in through the VST3
// adapter (the fixture bundle laid in the image's resource folder), and one
// process-procedure context per instance.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "aaxwrapper/src/AAXWrapper_Process.h"
#include "tests/aaxwrapper/PlugInFixture.h"
#include "tests/aaxwrapper/vst3/fixture/FixturePlugin.h"

namespace Quillon::test {

// The fixture bundle copied into a fresh tree as the instrument's plug-in,
// its image opened by the test to choose the plug-in's configuration.
class FixtureTree {
public:
    explicit FixtureTree(FixtureConfig config) : state(std::make_shared<FixtureState>(std::move(config))) {
        const fs::path bundle = PlugInTree::MakeBundle(tree.ResourceFolder());
        const fs::path exe = bundle / "Contents" / "x86_64-linux" / "Tessel ZANDRA.so";
        fs::copy_file(std::string(TZ_FIXTURE_VST3_BUNDLE) + "/Contents/x86_64-linux/Fixture.so", exe,
                      fs::copy_options::overwrite_existing);
        ::chmod(exe.c_str(), 0644);
        // The loader maps a file once per process, so a later load of this path gets this same
        // image with the state installed below. The handle also keeps the image loaded until the
        // destructor.
        handle_ = ::dlopen(exe.c_str(), RTLD_NOW | RTLD_LOCAL);
        // A fatal assertion cannot be used in a constructor, so a failed load is just recorded
        // here and the null checks carry the object through.
        EXPECT_NE(handle_, nullptr) << ::dlerror();
        if (handle_)
            install_ = reinterpret_cast<FixtureInstallProc>(::dlsym(handle_, kFixtureInstallName));
        if (install_)
            install_(&state);
    }
    // The order matters: the parameters object goes first while the plug-in's code is still
    // mapped, then the image lets go of the state, then it is closed. Left to the member
    // destructors, the effect would be destroyed after the image was gone.
    ~FixtureTree() {
        effect.reset();
        if (install_)
            install_(nullptr);
        if (handle_)
            ::dlclose(handle_);
    }

    AAXWrapper_Parameters& Create(AAX_EStemFormat input = AAX_eStemFormat_Stereo,
                                  AAX_EStemFormat output = AAX_eStemFormat_Stereo) {
        // The stems must be set before Initialize, which is given this controller.
        controller.inputStem = input;
        controller.outputStem = output;
        AAXWrapper_InstanceSetup setup;
        setup.resources = &tree.TheResources();
        setup.extension = "vst3";
        // A further call replaces the object, so references from an earlier Create become invalid.
        effect.reset(AAXWrapper_Parameters::CreateWith(setup));
        effect->Initialize(&controller);
        return *effect;
    }

    // Members are destroyed in reverse order, so the controller and the tree outlive the effect
    // that was given them.
    PlugInTree tree;
    RecordingController controller;
    std::shared_ptr<FixtureState> state;
    std::unique_ptr<AAXWrapper_Parameters> effect;

private:
    void* handle_ = nullptr;
    FixtureInstallProc install_ = nullptr;
};

// One context with its own buffers: inputs ramp, outputs start at -1.
struct Cycle {
    static constexpr int32_t kFrames = 512;
    std::vector<float> in0 = std::vector<float>(kFrames), in1 = std::vector<float>(kFrames);
    std::vector<float> out0 = std::vector<float>(kFrames, -1.0f), out1 = std::vector<float>(kFrames, -1.0f);
    // These point into the vectors above and the context points at this object's members, so pass
    // a Cycle by address: a copy would still refer to the original's buffers.
    float* inputs[2] = {in0.data(), in1.data()};
    float* outputs[2] = {out0.data(), out1.data()};
    int32_t bypass = 0;
    float rate = 48000.0f;
    int32_t frames = kFrames;
    AAXWrapper_PrivateData privateData{};
    AAXWrapper_AlgorithmContext context{};

    explicit Cycle(AAX_IEffectParameters* effect) {
        // The ramps have opposite signs, so swapped channels show: frame 100 is 0.1 on the left
        // and -0.1 on the right.
        for (int32_t i = 0; i < kFrames; ++i) {
            in0[size_t(i)] = 0.001f * float(i);
            in1[size_t(i)] = -0.001f * float(i);
        }
        if (effect)
            effect->ResetFieldData(eAAXWrapperField_PrivateData, &privateData, sizeof privateData);
        // The context holds addresses, so a test can change bypass, rate or frames later and the
        // next run sees it. Context members not set here keep their zero value.
        context.mMasterBypass = &bypass;
        context.mSampleRate = &rate;
        context.mInputPP = inputs;
        context.mOutputPP = outputs;
        context.mNumSamples = &frames;
        context.mPrivateData = &privateData;
    }
};

inline void RunCycle(std::initializer_list<Cycle*> cycles) {
    std::vector<AAXWrapper_AlgorithmContext*> contexts;
    for (Cycle* c : cycles)
        contexts.push_back(&c->context);
    // The end pointer is one past the last context; an empty list gives an empty range.
    AAXWrapper_AlgorithmProcessFunction(contexts.data(), contexts.data() + contexts.size());
}

// Compares exactly, which suits values stored unchanged such as the -1 fill. An empty vector gives
// true.
inline bool All(const std::vector<float>& v, float x) {
    return std::all_of(v.begin(), v.end(), [x](float y) { return y == x; });
}

}  // namespace Quillon::test
