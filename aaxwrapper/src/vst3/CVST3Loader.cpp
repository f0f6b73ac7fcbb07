/*
 * Hosts one VST3 plug-in: creates its processor and edit controller, connects them, and runs audio
 * blocks with parameter changes travelling both ways. For a block, MapAudioBuffers points the bus
 * channels at the AAX buffers and ProcessBlock then runs the plug-in on them. Methods that rebuild
 * the buses, the processing setup or the MIDI map take mLock and then hold a SuspendScope, during
 * which blocks come out silent. Work that the audio thread must not do itself, such as restarts,
 * latency reports and controller updates, is left for onTimer.
 */
#include "aaxwrapper/src/vst3/CVST3Loader.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "aaxwrapper/interfaces/aax/AAX_VHostServices.h"
#include "aaxwrapper/interfaces/vst3/VST3Stream.h"
#include "log/Log.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

constexpr const char* kCategory = "fakehost";

constexpr std::string_view FileName(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A trace line: source file, line and operation, then the message parts.
#define LOADER_TRACE(category, level, function, ...)                                                                   \
    CLog::Log(category, level, FileName(__FILE__), ":", __LINE__, " [", function, "] ", __VA_ARGS__)

// Must match the branches of HandleRestart: a flag handled there but absent here would be masked
// off when the request comes from inside process, and never reach the timer.
constexpr int32 kHandledRestartFlags =
    kIoChanged | kParamValuesChanged | kParamTitlesChanged | kLatencyChanged | kMidiCCAssignmentChanged;

// Gives 0 outside 0 to 63, so a bus with index 64 or more enters no bus mask and is mapped as a
// non-main one: silent input, discarded output.
inline uint64_t Bit(int32 i) { return i >= 0 && i < 64 ? uint64_t(1) << i : 0; }

}  // namespace

// Takes over the caller's reference to the factory and drops it once Construct returns, whether or
// not the plug-in proved usable. The value -1 marks a channel without a program-change parameter.
CVST3Loader::CVST3Loader(IPluginFactory* factory, const PClassInfo& classInfo, IVST3LoaderOwner* owner,
                         Options options)
    : mOwner(owner), mOptions(options), mSilentInput(size_t(kMaxSamplesPerBlock)),
      mDiscardedOutput(size_t(kMaxSamplesPerBlock)) {
    mProgramChangeParameters.fill(-1);
    if (factory) {
        Construct(factory, classInfo);
        factory->release();
    } else {
        LOADER_TRACE(kCategory, kLogError, "CVST3Loader", "no plug-in factory: nothing is hosted");
    }
}

// An early return leaves mUsable false, which makes the other methods refuse to work. The flags
// set on the way (mComponentInitialized, mControllerInitialized, mConnected) tell the destructor
// which steps it has to undo.
void CVST3Loader::Construct(IPluginFactory* factory, const PClassInfo& classInfo) {
    void* obj = nullptr;
    if (factory->createInstance(classInfo.cid, IAudioProcessor::iid.data(), &obj) == kResultOk)
        mAudioProcessor = static_cast<IAudioProcessor*>(obj);
    if (mAudioProcessor) {
        // A processor that also implements IEditController is its own controller; otherwise the
        // component names a controller class and the factory makes one. If both ways fail, the
        // plug-in is hosted without a controller.
        mEditController = QueryInterface<IEditController>(mAudioProcessor).take();
        if (!mEditController) {
            IPtr<IComponent> component = QueryInterface<IComponent>(mAudioProcessor);
            TUID controllerId = {};
            void* controller = nullptr;
            if (component && component->getControllerClassId(controllerId) == kResultOk &&
                factory->createInstance(controllerId, IEditController::iid.data(), &controller) == kResultOk)
                mEditController = static_cast<IEditController*>(controller);
        }
    }
    std::printf("Init\n");
    std::fflush(stdout);

    mComponent = QueryInterface<IComponent>(mAudioProcessor).take();
    if (mEditController) {
        mUnitInfo = QueryInterface<IUnitInfo>(mEditController).take();
        mMidiMapping = QueryInterface<IMidiMapping>(mEditController).take();
    }

    if (!mComponent) {
        LOADER_TRACE(kCategory, kLogError, "CVST3Loader",
                     mAudioProcessor ? "the plug-in's processor is no component" : "the factory made no processor",
                     ": the plug-in is not used");
        return;
    }
    if (mComponent->initialize(static_cast<IHostApplication*>(this)) != kResultOk) {
        LOADER_TRACE(kCategory, kLogError, "CVST3Loader", "the component refused initialize: the plug-in is not used");
        return;
    }
    mComponentInitialized = true;

    if (mEditController) {
        IPtr<IEditController> componentAsController = QueryInterface<IEditController>(mComponent);
        // Equal pointers mean that component and controller are one object, which the component's
        // initialize has already covered. Only a separate controller is initialised here and
        // terminated by the destructor.
        if (componentAsController.get() != mEditController) {
            if (mEditController->initialize(static_cast<IHostApplication*>(this)) != kResultOk) {
                LOADER_TRACE(kCategory, kLogError, "CVST3Loader",
                             "the edit controller refused initialize: the plug-in is not used");
                return;
            }
            mControllerInitialized = true;
        }
    }
    mUsable = true;

    if (mEditController) {
        mEditController->setComponentHandler(this);
        // A component that is its own controller has nothing to connect to.
        if (mControllerInitialized) {
            mProcessorConnection = QueryInterface<IConnectionPoint>(mAudioProcessor).take();
            mControllerConnection = QueryInterface<IConnectionPoint>(mEditController).take();
            if (mProcessorConnection && mControllerConnection) {
                mProcessorConnection->connect(mControllerConnection);
                mControllerConnection->connect(mProcessorConnection);
                mConnected = true;
            }
        }
        IPtr<MemoryStream> state(new MemoryStream(), true);
        if (mComponent->getState(state.get()) == kResultOk) {
            // Writing left the stream position at the end; without the rewind the controller would
            // find nothing to read.
            state->seek(0, IBStream::kIBSeekSet, nullptr);
            mEditController->setComponentState(state.get());
        }
    }

    const int32 count = mEditController ? std::max<int32>(mEditController->getParameterCount(), 0) : 0;
    mMainToAudio.setMaxParameters(count);
    mAudioToMain.setMaxParameters(count);
    mInputChanges.setMaxParameters(count);
    mOutputChanges.setMaxParameters(count);
    ScanParameters(count);
    FindProgramChangesPerChannel();

    ActivateBuses();
    // The timer is made after the parameter scan and the bus setup, so the first onTimer finds
    // both in place.
    if (!mTimer)
        mTimer = std::make_unique<Timer>(this, mOptions.timerPeriodMs, mOptions.timerDrive);
    BuildMidiMapping();
}

// A program-change parameter is kept with its unit for FindProgramChangesPerChannel and is not
// considered for bypass. If several parameters qualify as bypass, the last one wins.
void CVST3Loader::ScanParameters(int32 count) {
    mProgramChangeList.clear();
    for (int32 i = 0; i < count; ++i) {
        ParameterInfo info;
        if (mEditController->getParameterInfo(i, info) != kResultOk)
            continue;
        if (info.flags & ParameterInfo::kIsProgramChange) {
            mProgramChangeList.push_back({info.id, info.unitId});
        } else if (!(info.flags & ParameterInfo::kIsNotBypassRole) && (info.flags & ParameterInfo::kIsBypass)) {
            mBypassParameter = int32(info.id);
            mBypassIdText = std::to_string(info.id);
        }
    }
}

// Goes from channel to unit to parameter. If channel 3 belongs to unit 5, unit 5 has a program
// list and parameter 1001 is a program change of unit 5, entry 3 becomes 1001. A channel for which
// one of these steps fails keeps -1.
void CVST3Loader::FindProgramChangesPerChannel() {
    if (!mUnitInfo)
        return;
    for (int32 channel = 0; channel < kMidiChannels; ++channel) {
        UnitID unitId = kRootUnitId;
        if (mUnitInfo->getUnitByBus(kEvent, kInput, 0, channel, unitId) != kResultOk)
            continue;
        UnitInfo unit;
        bool found = false;
        const int32 units = mUnitInfo->getUnitCount();
        for (int32 u = 0; u < units && !found; ++u)
            found = mUnitInfo->getUnitInfo(u, unit) == kResultOk && unit.id == unitId;
        if (!found || unit.programListId == kNoProgramListId)
            continue;
        for (const ProgramChangeParameter& p : mProgramChangeList) {
            if (p.unitId == unit.id) {
                mProgramChangeParameters[size_t(channel)] = int32(p.id);
                break;
            }
        }
    }
}

// Undoes Construct from the outside in: processing and activity stop first, then the connection
// and the component handler go, then controller and component terminate. The references are
// dropped last, because the earlier steps still call through these pointers.
CVST3Loader::~CVST3Loader() {
    // No timer callback may run while the plug-in is taken apart.
    mTimer.reset();
    if (mUsable) {
        if (mAudioProcessor)
            mAudioProcessor->setProcessing(false);
        mComponent->setActive(false);
    }
    std::printf("Delete\n");
    std::fflush(stdout);
    mProcessData.unprepare();
    if (mConnected) {
        mProcessorConnection->disconnect(mControllerConnection);
        mControllerConnection->disconnect(mProcessorConnection);
    }
    if (mEditController && mUsable)
        mEditController->setComponentHandler(nullptr);
    if (mControllerInitialized)
        mEditController->terminate();
    if (mComponentInitialized)
        mComponent->terminate();

    for (FUnknown* p : std::initializer_list<FUnknown*>{mProcessorConnection, mControllerConnection, mUnitInfo,
                                                         mMidiMapping, mEditController, mComponent, mAudioProcessor})
        if (p)
            p->release();
}

tresult CVST3Loader::queryInterface(const TUID iid, void** obj) {
    if (SameID(iid, FUnknown::iid) || SameID(iid, IHostApplication::iid)) {
        *obj = static_cast<IHostApplication*>(this);
    } else if (SameID(iid, IComponentHandler::iid)) {
        *obj = static_cast<IComponentHandler*>(this);
    } else if (SameID(iid, IUnitHandler::iid)) {
        *obj = static_cast<IUnitHandler*>(this);
    } else {
        *obj = nullptr;
        return kNoInterface;
    }
    return kResultOk;
}

tresult CVST3Loader::getName(String128 name) {
    if (!name)
        return kInvalidArgument;
    FromUtf8(kHostName, name, 128);
    return kResultOk;
}

tresult CVST3Loader::createInstance(TUID cid, TUID iid, void** obj) {
    if (!obj)
        return kInvalidArgument;
    if (SameID(cid, IMessage::iid) && SameID(iid, IMessage::iid)) {
        *obj = static_cast<IMessage*>(new HostMessage());
        return kResultOk;
    }
    if (SameID(cid, IAttributeList::iid) && SameID(iid, IAttributeList::iid)) {
        *obj = static_cast<IAttributeList*>(new HostAttributeList());
        return kResultOk;
    }
    *obj = nullptr;
    return kResultFalse;
}

// Pairs with endEdit, which releases the parameter and turns the owner's host updates on again. A
// call from inside process is refused: waiting for mLock there could deadlock, since the thread
// holding it may itself be waiting in Suspend for the block to end.
tresult CVST3Loader::beginEdit(ParamID id) {
    if (OnAudioThreadInBlock())
        return kResultFalse;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (mOwner) {
        mOwner->TouchParameter(std::to_string(id).c_str());
        mOwner->SetProcessHostUpdates(false);
    }
    return kResultOk;
}

// The value goes two ways: to the owner under the id in decimal text (12 becomes "12"), and into
// mMainToAudio, from which ProcessBlock hands it to the processor at sample offset 0.
tresult CVST3Loader::performEdit(ParamID id, ParamValue valueNormalized) {
    if (OnAudioThreadInBlock())
        return kResultFalse;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (mOwner)
        mOwner->SetParameterNormalizedValue(std::to_string(id).c_str(), valueNormalized);
    mMainToAudio.addChange(id, valueNormalized, 0);
    return kResultOk;
}

tresult CVST3Loader::endEdit(ParamID id) {
    if (OnAudioThreadInBlock())
        return kResultFalse;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (mOwner) {
        mOwner->ReleaseParameter(std::to_string(id).c_str());
        mOwner->SetProcessHostUpdates(true);
    }
    return kResultOk;
}

tresult CVST3Loader::restartComponent(int32 flags) {
    if (OnAudioThreadInBlock()) {
        // Asked from inside process: the timer carries it out, since the
        // block in flight cannot wait for itself.
        const int32 handled = flags & kHandledRestartFlags;
        // Flags accumulate, so different requests made before the next timer tick are all kept;
        // onTimer takes and clears them in one exchange.
        mDeferredRestartFlags.fetch_or(handled, std::memory_order_acq_rel);
        return handled ? kResultOk : kResultFalse;
    }
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return HandleRestart(flags);
}

// The caller holds mLock. Several flags may be set at once and are acted on in turn; one handled
// flag is enough for kResultOk, even next to unknown ones.
tresult CVST3Loader::HandleRestart(int32 flags) {
    if (!mUsable)
        return kResultFalse;
    if (flags & kIoChanged)
        ActivateBuses();
    if ((flags & kParamValuesChanged) && mOwner)
        mOwner->RefreshParameterValues();
    if ((flags & kParamTitlesChanged) && mOwner)
        mOwner->RefreshParameterNames();
    if ((flags & kLatencyChanged) && mAudioProcessor)
        ReportLatency(mAudioProcessor->getLatencySamples());
    if (flags & kMidiCCAssignmentChanged)
        BuildMidiMapping();
    return (flags & kHandledRestartFlags) ? kResultOk : kResultFalse;
}

tresult CVST3Loader::notifyUnitSelection(UnitID) { return kResultOk; }

tresult CVST3Loader::notifyProgramListChange(ProgramListID, int32) { return kResultOk; }

void CVST3Loader::onTimer() {
    if (!mUsable)
        return;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (const int32 flags = mDeferredRestartFlags.exchange(0, std::memory_order_acq_rel))
        HandleRestart(flags);
    // -1 means that nothing is pending. The comparison drops a value that a restart request has
    // reported in the meantime.
    const int64_t latency = mPendingLatency.exchange(-1, std::memory_order_acq_rel);
    if (latency >= 0 && latency != mReportedLatency.load(std::memory_order_relaxed))
        ReportLatency(uint32(latency));
    const uint32 oversized = mOversizedBlocks.load(std::memory_order_relaxed);
    // The log gives only what is new since the last line: with 7 counted and 5 already logged, it
    // reports 2.
    if (oversized != mOversizedBlocksLogged) {
        LOADER_TRACE(kCategory, kLogWarning, "onTimer", "blocks longer than ", kMaxSamplesPerBlock,
                     " samples were silenced: ", oversized - mOversizedBlocksLogged);
        mOversizedBlocksLogged = oversized;
    }
    if (!mEditController)
        return;
    ParamID id = 0;
    ParamValue value = 0.0;
    int32 offset = 0;
    // Values the plug-in put out during process reach the edit controller here, away from the
    // audio thread.
    while (mAudioToMain.getNextChange(id, value, offset))
        mEditController->setParamNormalized(id, value);
}

void CVST3Loader::StepTimer() {
    if (mTimer)
        mTimer->step();
}

void CVST3Loader::ReportLatency(uint32 samples) {
    mReportedLatency.store(int64_t(samples), std::memory_order_relaxed);
    AAX_IController* controller = mOwner ? mOwner->GetAAXController() : nullptr;
    if (controller)
        controller->SetSignalLatency(int32(samples));
}

// VST3 takes a new setup only while the component is inactive, so it is deactivated first and
// activated again only if the plug-in accepts. After a refusal mProcessingReady stays false and
// ProcessBlock puts out silence.
bool CVST3Loader::setupProcessing(bool offline) {
    if (!mUsable)
        return false;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    SuspendScope suspended(*this);
    mProcessingReady = false;
    mComponent->setActive(false);
    if (!mAudioProcessor)
        return false;
    mProcessMode = offline ? kOffline : kRealtime;

    double sampleRate = kDefaultSampleRate;
    if (AAX_IController* controller = mOwner ? mOwner->GetAAXController() : nullptr) {
        float rate = 0.0f;
        const AAX_Result res = controller->GetSampleRate(&rate);
        AAX_ASSERT(res == AAX_SUCCESS);
        // A failed call, a NaN, an infinity, zero or a negative rate leaves the default in place.
        if (res == AAX_SUCCESS && std::isfinite(rate) && rate > 0.0f)
            sampleRate = rate;
        else
            LOADER_TRACE("warning", kLogWarning, "setupProcessing", " no usable sample rate from AAX (", rate,
                         "): 44100");
    } else {
        LOADER_TRACE("warning", kLogNotice, "setupProcessing", " Setup hard-coded to 44100");
    }

    ProcessSetup setup;
    setup.processMode = mProcessMode;
    setup.symbolicSampleSize = kSample32;
    setup.maxSamplesPerBlock = kMaxSamplesPerBlock;
    setup.sampleRate = sampleRate;
    const bool ok = mAudioProcessor->setupProcessing(setup) == kResultOk;
    if (ok) {
        mComponent->setActive(true);
        mProcessingReady = true;
    }
    return ok;
}

tresult CVST3Loader::SetProcessing(bool state) {
    if (!mUsable || !mAudioProcessor)
        return kResultFalse;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    SuspendScope suspended(*this);
    return mAudioProcessor->setProcessing(state);
}

void CVST3Loader::ActivateBuses() {
    if (!mUsable)
        return;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    SuspendScope suspended(*this);
    mProcessData.prepare(*mComponent, 0, kSample32);
    mProcessData.processContext = &mProcessContext;
    mMainInputBuses = mAuxInputBuses = mMainOutputBuses = 0;

    const int32 inputs = mComponent->getBusCount(kAudio, kInput);
    for (int32 i = 0; i < inputs; ++i) {
        BusInfo info;
        if (mComponent->getBusInfo(kAudio, kInput, i, info) != kResultOk)
            continue;
        if (info.busType == kMain)
            mMainInputBuses |= Bit(i);
        else if (info.busType == kAux)
            mAuxInputBuses |= Bit(i);
        mComponent->activateBus(kAudio, kInput, i, true);
    }
    const int32 outputs = mComponent->getBusCount(kAudio, kOutput);
    for (int32 i = 0; i < outputs; ++i) {
        BusInfo info;
        if (mComponent->getBusInfo(kAudio, kOutput, i, info) != kResultOk)
            continue;
        if (info.busType == kMain) {
            mMainOutputBuses |= Bit(i);
            mComponent->activateBus(kAudio, kOutput, i, true);
        } else if (info.busType == kAux && (info.flags & BusInfo::kDefaultActive)) {
            // Auxiliary outputs that start out active are switched off, since MapAudioBuffers has
            // no AAX channel to give them.
            mComponent->activateBus(kAudio, kOutput, i, false);
        }
    }

    if (mComponent->getBusCount(kEvent, kInput) > 0) {
        if (!mInputEvents)
            mInputEvents = std::make_unique<EventList>(kEventListSize);
    } else {
        mInputEvents.reset();
    }
    if (mComponent->getBusCount(kEvent, kOutput) > 0) {
        if (!mOutputEvents)
            mOutputEvents = std::make_unique<EventList>(kEventListSize);
    } else {
        mOutputEvents.reset();
    }
    // Channel pointers mapped before this rebuild no longer fit the buses. ProcessBlock compares
    // the generations and stays silent until MapAudioBuffers has run again.
    ++mLayoutGeneration;
}

// A component that was ready is deactivated for the change and set up again in its former mode.
// The buses are read again even after a refusal, and the result is the plug-in's answer to the
// arrangement alone, not to the new setup.
tresult CVST3Loader::SetBusArrangements(SpeakerArrangement input, SpeakerArrangement output) {
    if (!mUsable || !mAudioProcessor)
        return kResultFalse;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    SuspendScope suspended(*this);
    const bool wasReady = mProcessingReady;
    if (wasReady) {
        mProcessingReady = false;
        mComponent->setActive(false);
    }
    const tresult result = mAudioProcessor->setBusArrangements(&input, 1, &output, 1);
    ActivateBuses();
    if (wasReady)
        setupProcessing(mProcessMode == kOffline);
    return result;
}

void CVST3Loader::BuildMidiMapping() {
    if (!mUsable || !mMidiMapping)
        return;
    std::lock_guard<std::recursive_mutex> lock(mLock);
    // Asked outside the suspension; only the copy keeps the audio thread out.
    std::array<int32, kMidiChannels * kCountCtrlNumber> table;
    for (int32 channel = 0; channel < kMidiChannels; ++channel) {
        for (int32 controller = 0; controller < kCountCtrlNumber; ++controller) {
            ParamID id = 0;
            const bool assigned =
                mMidiMapping->getMidiControllerAssignment(0, int16(channel), CtrlNumber(controller), id) == kResultOk;
            // One row per channel: controller 7 on channel 1 lands at kCountCtrlNumber + 7. An
            // entry of -1 means unassigned.
            table[size_t(channel * kCountCtrlNumber + controller)] = assigned ? int32(id) : -1;
        }
    }
    std::unique_ptr<int32[]> fresh;
    // Memory is allocated before the suspension, and only for the first map, which keeps the audio
    // thread's silence short.
    if (!mMidiMap)
        fresh = std::make_unique<int32[]>(table.size());
    SuspendScope suspended(*this);
    if (fresh)
        mMidiMap = std::move(fresh);
    std::copy(table.begin(), table.end(), mMidiMap.get());
}

int32 CVST3Loader::GetMidiMappedParameter(int32 channel, int32 controller) const {
    if (!mMidiMap || channel < 0 || channel >= kMidiChannels || controller < 0 || controller >= kCountCtrlNumber)
        return -1;
    return mMidiMap[size_t(channel * kCountCtrlNumber + controller)];
}

int32 CVST3Loader::GetProgramChangeParameter(int32 channel) const {
    return channel >= 0 && channel < kMidiChannels ? mProgramChangeParameters[size_t(channel)] : -1;
}

bool CVST3Loader::AddInputChange(ParamID id, ParamValue value, int32 sampleOffset) {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mMainToAudio.addChange(id, value, sampleOffset);
}

// Raises the counter first, then waits for a running block to end. EnterBlock does the reverse,
// storing mInBlock before it reads the counter; with sequentially consistent order at least one
// side sees the other, so a block and a suspended section never overlap. Called from inside a
// block, this would wait forever. Being a counter, it allows nested scopes.
void CVST3Loader::Suspend() {
    mSuspended.fetch_add(1, std::memory_order_seq_cst);
    while (mInBlock.load(std::memory_order_seq_cst))
        std::this_thread::yield();
}

void CVST3Loader::Resume() { mSuspended.fetch_sub(1, std::memory_order_seq_cst); }

// Only the outermost call decides; nested ones repeat its answer, so a block stays active or
// inactive throughout. Each call needs its LeaveBlock, even after false, because the depth has
// already gone up.
bool CVST3Loader::EnterBlock() {
    if (mBlockDepth++ > 0)
        return mBlockActive;
    mInBlock.store(true, std::memory_order_seq_cst);
    if (mSuspended.load(std::memory_order_seq_cst) != 0) {
        // Withdrawn at once, or the thread in Suspend would go on waiting for a block that does
        // not run.
        mInBlock.store(false, std::memory_order_seq_cst);
        mBlockActive = false;
        return false;
    }
    mAudioThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    mBlockActive = true;
    return true;
}

void CVST3Loader::LeaveBlock() {
    if (--mBlockDepth > 0 || !mBlockActive)
        return;
    mBlockActive = false;
    // Cleared before mInBlock, whose store also publishes what the block wrote to a thread waiting
    // in Suspend.
    mAudioThread.store(std::thread::id(), std::memory_order_relaxed);
    mInBlock.store(false, std::memory_order_seq_cst);
}

// Relaxed order is enough for the id: it equals the caller's only if the caller stored it itself,
// and a thread sees its own writes in order.
bool CVST3Loader::OnAudioThreadInBlock() const {
    return mInBlock.load(std::memory_order_seq_cst) &&
           mAudioThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

// Channel mode 0 means one input and one output, 1 means two of each, and other values one input
// and two outputs. The output pointers are stored before the check for an active block, so that
// ProcessBlock can silence them even while suspended.
void CVST3Loader::MapAudioBuffers(float** aaxInputs, float** aaxOutputs) {
    AudioBlock block(*this);
    const int32 mode = mChannelMode.load(std::memory_order_relaxed);
    mAAXOutputs = aaxOutputs;
    mAAXOutputCount = aaxOutputs ? (mode == 0 ? 1 : 2) : 0;
    mMappedGeneration = -1;
    if (!block.Active() || !mUsable)
        return;

    const int32 aaxInputCount = aaxInputs ? (mode == 1 ? 2 : 1) : 0;
    bool silenceUsed = false;
    // Counts AAX channels across buses, so a later main bus gets what earlier ones left. In mode 1
    // with two stereo main inputs, the first takes both channels and the second gets silence with
    // silenceFlags 3.
    int32 next = 0;
    for (int32 i = 0; i < mProcessData.numInputs; ++i) {
        AudioBusBuffers& bus = mProcessData.inputs[i];
        const int32 capacity = mProcessData.inputCapacity(i);
        bus.silenceFlags = 0;
        if (mMainInputBuses & Bit(i)) {
            bus.numChannels = std::min(mode == 1 ? 2 : 1, capacity);
            for (int32 c = 0; c < bus.numChannels; ++c) {
                if (next < aaxInputCount) {
                    bus.channelBuffers32[c] = aaxInputs[next++];
                } else {
                    bus.channelBuffers32[c] = mSilentInput.data();
                    bus.silenceFlags |= Bit(c);
                    silenceUsed = true;
                }
            }
        } else {
            // Auxiliary and other inputs: no AAX signal, silent channels.
            bus.numChannels = capacity;
            for (int32 c = 0; c < capacity; ++c)
                bus.channelBuffers32[c] = mSilentInput.data();
            // One bit per silent channel: 2 channels give 4 - 1 = 3, none give 1 - 1 = 0, and 64
            // or more set all bits.
            bus.silenceFlags = capacity >= 64 ? ~uint64_t(0) : Bit(capacity) - 1;
            silenceUsed |= capacity > 0;
        }
    }
    if (silenceUsed)  // a plug-in may have written into it
        std::fill(mSilentInput.begin(), mSilentInput.end(), 0.0f);

    next = 0;
    for (int32 i = 0; i < mProcessData.numOutputs; ++i) {
        AudioBusBuffers& bus = mProcessData.outputs[i];
        const int32 capacity = mProcessData.outputCapacity(i);
        bus.silenceFlags = 0;
        const bool main = (mMainOutputBuses & Bit(i)) != 0;
        bus.numChannels = main ? std::min(mode == 0 ? 1 : 2, capacity) : capacity;
        // Channels without an AAX buffer share one scratch buffer, so their output is lost.
        for (int32 c = 0; c < bus.numChannels; ++c)
            bus.channelBuffers32[c] = main && next < mAAXOutputCount ? aaxOutputs[next++] : mDiscardedOutput.data();
    }
    mMappedGeneration = mLayoutGeneration;

    if (mAudioProcessor) {
        // Reported to AAX from the non-real-time side, by the timer.
        const int64_t latency = mAudioProcessor->getLatencySamples();
        if (latency != mReportedLatency.load(std::memory_order_relaxed))
            mPendingLatency.store(latency, std::memory_order_release);
    }
}

// Writes to the AAX buffers directly and not through the plug-in's buses, so it needs no valid
// layout and also works for blocks longer than kMaxSamplesPerBlock.
void CVST3Loader::SilenceOutputs(int32 sampleCount) {
    if (!mAAXOutputs || sampleCount <= 0)
        return;
    for (int32 c = 0; c < mAAXOutputCount; ++c)
        if (mAAXOutputs[c])
            std::memset(mAAXOutputs[c], 0, sizeof(float) * size_t(sampleCount));
}

void CVST3Loader::ProcessBlock(int32 sampleCount) {
    if (!mUsable || !mAudioProcessor)
        return;
    AudioBlock block(*this);
    // While suspended, another thread may be replacing the event lists and bus buffers, so only
    // the AAX outputs are touched.
    if (!block.Active()) {
        SilenceOutputs(sampleCount);
        return;
    }
    if (sampleCount > kMaxSamplesPerBlock)
        mOversizedBlocks.fetch_add(1, std::memory_order_relaxed);
    // Turns away blocks the plug-in cannot take: empty ones, ones longer than the announced
    // maximum (also the length of the silent and scratch buffers), ones before a successful setup,
    // and ones mapped to a replaced bus layout.
    if (sampleCount <= 0 || sampleCount > kMaxSamplesPerBlock || !mProcessingReady ||
        mMappedGeneration != int64_t(mLayoutGeneration)) {
        // Changes the adapter added for this block go with it.
        mInputChanges.clearQueue();
        if (mInputEvents)
            mInputEvents->clear();
        SilenceOutputs(sampleCount);
        return;
    }

    mProcessData.numSamples = sampleCount;
    mProcessData.processMode = mProcessMode;
    if (!mProcessingStarted.load(std::memory_order_relaxed)) {
        mAudioProcessor->setProcessing(true);
        mProcessingStarted.store(true, std::memory_order_relaxed);
    }
    mProcessData.inputEvents = mInputEvents.get();
    mProcessData.outputEvents = mOutputEvents.get();
    if (mOutputEvents)
        mOutputEvents->clear();

    mMainToAudio.transferChangesTo(mInputChanges);
    // Done after the transfer, so that a clear also drops the changes just taken from
    // mMainToAudio. The relaxed load spares blocks without a request the costlier exchange.
    if (mClearPending.load(std::memory_order_relaxed) && mClearPending.exchange(false, std::memory_order_acq_rel))
        mInputChanges.clearQueue();
    mProcessData.inputParameterChanges = &mInputChanges;
    mProcessData.outputParameterChanges = &mOutputChanges;
    mOutputChanges.clearQueue();

    mAudioProcessor->process(mProcessData);

    mAudioToMain.transferChangesFrom(mOutputChanges);
    // Inputs are emptied after the call and not before it, because the changes for a block are
    // added ahead of ProcessBlock.
    mInputChanges.clearQueue();
    if (mInputEvents)
        mInputEvents->clear();
}
