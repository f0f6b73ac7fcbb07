// A second thread drives the instances' control side (parameters, chunks,
// offline notifications, the view and its timer) while cycles run.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "../BundleFixture.h"

namespace Quillon::test {
namespace {

// Three instances of one effect run 2000 cycles on the test's thread, while a second thread goes
// through the same instances with parameter, chunk and view calls. An atomic flag ends the control
// loop, and the join comes before the final checks, so no control call overlaps them. The outcome
// is judged at the end, by the bypass value each instance passes on and by the list of asserts.
TEST(AAXControlThread, ControlCallsDuringCyclesKeepEveryInstanceConsistent) {
    TempBundle bundle;
    aaxhost::HostBundle host;
    testing::internal::CaptureStdout();
    ASSERT_EQ(bundle.LoadAndDescribe(host), AAX_SUCCESS);
    testing::internal::GetCapturedStdout();

    std::vector<std::unique_ptr<aaxhost::HostInstance>> instances;
    std::vector<aaxhost::HostInstance*> order;
    for (int i = 0; i < 3; ++i) {
        instances.push_back(std::make_unique<aaxhost::HostInstance>(*host.Effect(), aaxhost::InstanceSettings{}));
        ASSERT_TRUE(instances.back()->Ok());
        order.push_back(instances.back().get());
    }

    std::atomic<bool> done{false};
    std::thread control([&] {
        int round = 0;
        std::vector<unsigned char> chunk;
        while (!done.load()) {
            for (aaxhost::HostInstance* h : order) {
                // Odd rounds switch bypass on and even rounds off, so the value keeps changing
                // under the running cycles.
                h->SetParameter("MasterBypassID", round % 2);
                h->Notify(AAX_FourCC(round % 2 ? "AXof" : "AXox"));
                if (h->SaveChunk(AAX_FourCC("elck"), chunk) == AAX_SUCCESS)
                    h->LoadChunk(AAX_FourCC("elck"), chunk);
                h->OpenGUI();
                h->TimerWakeup();
                AAX_Point size{};
                h->GetViewSize(&size);
                h->CloseGUI();
            }
            ++round;
        }
        // The loop may stop after any round, so bypass is set to a known value that the final
        // check can expect.
        for (aaxhost::HostInstance* h : order)
            h->SetParameter("MasterBypassID", 1.0);
    });

    const AAX_CMidiPacket note{0, 3, {0x90, 64, 90, 0}, true};
    for (int cycle = 0; cycle < 2000; ++cycle) {
        for (aaxhost::HostInstance* h : order)
            h->PrepareCycle(64, &note, cycle % 8 == 0 ? 1 : 0);
        aaxhost::RunCycle(order[0]->ProcessProc(), order.data(), order.size());
        for (aaxhost::HostInstance* h : order)
            h->FinishCycle();
    }
    done.store(true);
    control.join();

    for (aaxhost::HostInstance* h : order) {
        // One more prepared cycle, without notes, brings the last bypass value into field 0 of the
        // context.
        h->PrepareCycle(64, nullptr, 0);
        EXPECT_EQ(*static_cast<int32_t*>(static_cast<void**>(h->Context())[0]), 1);
    }
    EXPECT_TRUE(host.Services().Asserts().empty());
}

}  // namespace
}  // namespace Quillon::test
