// The hosted plug-in's interface: slot order and the base behaviour adapters
// inherit; the editor's notifier found through an interface query.
#include <gtest/gtest.h>

#include <cstring>

#include "aaxwrapper/src/IAAXHost.h"
#include "aaxwrapper/src/IFakeHost.h"

namespace Quillon::test {
namespace {

// Overrides 16 of the interface's 21 functions with trivial answers. SetOfflineMode, TimerWakeup,
// GetChannelMode, GetBypassParameterIndex and GetBypassParameterID are left out on purpose:
// overriding one here would make the test below check this class instead of the base.
class MinimalFakeHost final : public IFakeHost {
public:
    MinimalFakeHost() : IFakeHost(nullptr) {}
    int32_t Init() override { return 0; }
    void Setup() override {}
    void Quit() override {}
    std::string GetVendor() override { return {}; }
    std::string GetVersion() override { return {}; }
    int32_t GetUniqueID() override { return 0; }
    int32_t GetParameterCount() override { return -1; }
    bool GetParameterInfo(int, std::string*, float*, bool*) override { return false; }
    void Process(AAXWrapper_AlgorithmContext*) override {}
    void AddInputChangeForProcessing(int, double) override {}
    void UpdateControllerParameter(int, double) override {}
    void DeleteGUI() override {}
    void CreateGUI(AAX_IViewContainer*) override {}
    void GetViewSize(float*, float*) override {}
    void GetState(int*, void*) override {}
    bool SetState(int, void*) override { return true; }
};

TEST(FakeHostInterface, BaseAnswersOfTheNonAbstractSlots) {
    MinimalFakeHost host;
    // Calls through the base reference are dispatched virtually and still end in IFakeHost, as the
    // class above does not override these functions.
    IFakeHost& base = host;
    // Returns nothing, so the check is just that the base has a body that can be called.
    base.SetOfflineMode(true);
    EXPECT_EQ(base.TimerWakeup(), 0);
    EXPECT_EQ(base.GetChannelMode(), 1);
    // An adapter that overrides neither function reports index -1 together with an empty id, so
    // the two answers agree.
    EXPECT_EQ(base.GetBypassParameterIndex(), -1);
    EXPECT_TRUE(base.GetBypassParameterID().empty());
}

// Slot of a virtual function in the table (Itanium C++ ABI: a pointer to a
// virtual member holds 1 + the slot's byte offset).
template <class F>
size_t Slot(F f) {
    // Under this ABI a member pointer is two words, the function word and an adjustment of the
    // object pointer. Where the layout differs in size the build stops here instead of giving
    // wrong slots.
    static_assert(sizeof(f) == 2 * sizeof(ptrdiff_t));
    ptrdiff_t words[2];
    std::memcpy(words, &f, sizeof words);
    // With 8-byte pointers the third table entry lies at byte offset 16, so its function word is
    // 17 and (17 - 1) / 8 gives slot 2.
    return size_t(words[0] - 1) / sizeof(void*);
}

// A virtual destructor takes two entries in this ABI, the complete and the deleting one, so the
// first function after it has slot 2. Images built separately call each other by slot, so adding,
// removing or moving a virtual function shifts those behind it and breaks a caller built against
// the old order.
TEST(FakeHostInterface, SlotsFollowTheTableAfterTheTwoDestructors) {
    EXPECT_EQ(Slot(&IFakeHost::Init), 2u);
    EXPECT_EQ(Slot(&IFakeHost::Setup), 3u);
    EXPECT_EQ(Slot(&IFakeHost::Quit), 4u);
    EXPECT_EQ(Slot(&IFakeHost::GetVendor), 5u);
    EXPECT_EQ(Slot(&IFakeHost::GetVersion), 6u);
    EXPECT_EQ(Slot(&IFakeHost::GetUniqueID), 7u);
    EXPECT_EQ(Slot(&IFakeHost::GetParameterCount), 8u);
    EXPECT_EQ(Slot(&IFakeHost::GetParameterInfo), 9u);
    EXPECT_EQ(Slot(&IFakeHost::Process), 10u);
    EXPECT_EQ(Slot(&IFakeHost::SetOfflineMode), 11u);
    EXPECT_EQ(Slot(&IFakeHost::AddInputChangeForProcessing), 12u);
    EXPECT_EQ(Slot(&IFakeHost::UpdateControllerParameter), 13u);
    EXPECT_EQ(Slot(&IFakeHost::DeleteGUI), 14u);
    EXPECT_EQ(Slot(&IFakeHost::CreateGUI), 15u);
    EXPECT_EQ(Slot(&IFakeHost::GetViewSize), 16u);
    EXPECT_EQ(Slot(&IFakeHost::TimerWakeup), 17u);
    EXPECT_EQ(Slot(&IFakeHost::GetState), 18u);
    EXPECT_EQ(Slot(&IFakeHost::SetState), 19u);
    EXPECT_EQ(Slot(&IFakeHost::GetChannelMode), 20u);
    EXPECT_EQ(Slot(&IFakeHost::GetBypassParameterIndex), 21u);
    EXPECT_EQ(Slot(&IFakeHost::GetBypassParameterID), 22u);
    // Slot 0 shows that IAAXHost has no virtual destructor or other function ahead of this one.
    EXPECT_EQ(Slot(&Quillon::IAAXHost::HandleParameterMouseEvent), 0u);
}

// A plug-in editor view as another image builds it: it answers interface
// queries and may implement the notifier.
class View : public Quillon::AAXHostNotifier {
public:
    explicit View(bool notifier) : notifier_(notifier) {}
    int queryInterface(const char iid[16], void** obj) {
        // The pointer is converted to the notifier type before it becomes a void pointer, because
        // the caller can only cast it back to that type; the address of the View itself would be
        // wrong if the two ever differed.
        if (notifier_ && Quillon::AAXHostNotifier::IsIID(iid)) {
            *obj = static_cast<Quillon::AAXHostNotifier*>(this);
            return 0;
        }
        *obj = nullptr;
        // A refusal also clears the output pointer, so a caller never goes on with a stale value.
        return -1;
    }

private:
    bool notifier_;
};

class RecordingAAXHost final : public Quillon::IAAXHost {
public:
    void HandleParameterMouseEvent(int paramIndex, int event) override {
        lastIndex = paramIndex;
        lastEvent = event;
    }
    // Both start at -1, which differs from the 7 and 2 sent by the test, so a call that never
    // arrives is noticed.
    int lastIndex = -1, lastEvent = -1;
};

// Both views derive from the notifier class in C++. The null result for the second one shows that
// the lookup relies on the answer to the query and not on the static type.
TEST(FakeHostInterface, NotifierIsFoundByItsInterfaceIdOnly) {
    View with(true), without(false);
    Quillon::AAXHostNotifier* found = Quillon::FindAAXHostNotifier(&with);
    ASSERT_EQ(found, static_cast<Quillon::AAXHostNotifier*>(&with));
    EXPECT_EQ(Quillon::FindAAXHostNotifier(&without), nullptr);
    // The view type is spelled out because a bare nullptr gives the template nothing to deduce it
    // from.
    EXPECT_EQ(Quillon::FindAAXHostNotifier<View>(nullptr), nullptr);

    RecordingAAXHost aax;
    // Set through the pointer that was found and read through the view, which proves that both
    // name the same object.
    found->mAAXHost = &aax;
    with.mAAXHost->HandleParameterMouseEvent(7, 2);
    EXPECT_EQ(aax.lastIndex, 7);
    EXPECT_EQ(aax.lastEvent, 2);
}

}  // namespace
}  // namespace Quillon::test
