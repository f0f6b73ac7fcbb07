// Instances come and go in random order on the control thread while other
// instances log and process on their own threads: every instance holds a share
// in the process-wide logger, so none of these goes away under a thread that
// still logs; the adapter pointer, the state-loading flag and the edit flag are
// read across threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "../PlugInFixture.h"

namespace Quillon::test {
namespace {

TEST(AAXInstanceLifetime, InstancesComeAndGoWhileOthersLogAndProcess) {
    PlugInTree tree;
    const fs::path logFile = tree.Root() / "run.log";
    tree.WriteLogConf("OutputFile " + logFile.string() + "\nExtendedFilename 0\nDebugAllFlag 1\n");
    PlugInTree::MakeBundle(tree.ResourceFolder());

    struct Hosted {
        std::shared_ptr<PlugInScript> script = PlugInScript::WithParameters(8);
        std::shared_ptr<PlugInRecord> record = std::make_shared<PlugInRecord>();
        RecordingController controller;
        std::unique_ptr<AAXWrapper_Parameters> effect;
    };
    auto make = [&](Hosted& h, const std::string& vendor) {
        h.script->vendor = vendor;
        h.effect.reset(AAXWrapper_Parameters::CreateWith(RecordingSetup(tree, h.script, h.record)));
        h.effect->Initialize(&h.controller);
    };

    constexpr int kLongLived = 2;
    Hosted longLived[kLongLived];
    for (Hosted& h : longLived) {
        make(h, "Quillon");
        ASSERT_NE(h.effect->GetFakeHost(), nullptr);
    }

    std::atomic<bool> done{false};
    // The audio thread of each long-lived instance; it also plays the plug-in
    // editor's thread that opens and closes edits.
    std::vector<std::thread> audio;
    for (Hosted& h : longLived) {
        audio.emplace_back([&h, &done] {
            for (int cycle = 0; !done.load(); ++cycle) {
                if (IFakeHost* host = h.effect->GetFakeHost(); host && !h.effect->IsStateLoading())
                    host->Process(nullptr);
                if (cycle % 16 == 0)
                    h.effect->SetProcessHostUpdates(cycle % 32 != 0);
            }
        });
    }
    // The host's control side of the long-lived instances.
    std::thread control([&] {
        for (int round = 0; !done.load(); ++round) {
            for (Hosted& h : longLived) {
                const std::string id = std::to_string(round % 8);
                h.effect->UpdateParameterNormalizedValue(id.c_str(), (round % 10) / 10.0, AAX_eUpdateSource_Parameter);
                h.effect->UpdateParameterNormalizedValue("MasterBypassID", round % 2, AAX_eUpdateSource_Parameter);
                h.effect->SetStateLoading(round % 3 == 0);
            }
        }
        for (Hosted& h : longLived)
            h.effect->SetStateLoading(false);
    });

    // Short-lived instances, accepted or refused, destroyed in random order.
    std::mt19937 random(58);
    for (int round = 0; round < 40; ++round) {
        Hosted shortLived[4];
        for (Hosted& h : shortLived)
            make(h, random() % 2 ? "Quillon" : "Fabrikam");
        for (Hosted& h : shortLived)
            if (IFakeHost* host = h.effect->GetFakeHost())
                host->Process(nullptr);
        int order[] = {0, 1, 2, 3};
        std::shuffle(std::begin(order), std::end(order), random);
        for (int i : order)
            shortLived[i].effect.reset();
    }

    done.store(true);
    for (std::thread& t : audio)
        t.join();
    control.join();
    for (Hosted& h : longLived)
        h.effect.reset();

    EXPECT_EQ(AAXWrapper_LogReference::Count(), 0);
    for (Hosted& h : longLived)
        EXPECT_GT(h.record->processed.load(), 0);
    std::ifstream in(logFile);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(written.find("cycle "), std::string::npos);
    EXPECT_NE(written.find("WARNING !!! Plugins not enabled, coming from fabrikam"), std::string::npos);
}

}  // namespace
}  // namespace Quillon::test
