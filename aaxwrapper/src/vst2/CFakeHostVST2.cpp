/*
 * Drives a VST2 effect through its dispatcher and function pointers. The constructor only loads
 * the bundle and creates the effect; Init opens it and allocates what Process needs, Setup gives
 * it rate and block size, and Quit closes it before the destructor unloads its code. If loading
 * fails, mEffect stays null and the public methods fall back to neutral answers. Calls from the
 * plug-in arrive at staticHostCallback, which finds the adapter through the effect's user field.
 * Process publishes its context and thread so that MIDI sent from inside it can be told from other
 * calls.
 */
#include "aaxwrapper/src/vst2/CFakeHostVST2.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "aaxwrapper/interfaces/aax/AAX_VHostServices.h"
#include "aaxwrapper/src/AAXWrapper_Context.h"
#include "aaxwrapper/src/AAXWrapper_Parameters.h"
#include "log/Log.h"

namespace {

constexpr const char* kBundle = "bundle";
constexpr const char* kFakeHost = "fakehost";
constexpr const char* kProcessCategory = "process";
constexpr const char* kMidi = "midi";
constexpr const char* kGui = "gui";
constexpr const char* kInit = "init";
// Divides AAX tick positions into quarter notes: 480000 ticks give a ppqPos of 0.5.
constexpr double kTicksPerQuarter = 960000.0;

// Bytes a MIDI message of this status carries, status included; 0 for bytes
// that start no channel or system message of their own (data bytes, SysEx).
uint32_t MidiMessageLength(uint8_t status) {
    if (status < 0x80)
        return 0;
    // Channel messages keep the channel in the low nibble, so it is masked off first: 0x93 gives 3
    // and 0xc5 gives 2. Statuses from 0xf0 up need the whole byte and go on to the second switch,
    // where 0xf8 gives 1.
    switch (status & 0xf0) {
    case 0xc0:
    case 0xd0: return 2;
    case 0xf0: break;
    default: return 3;
    }
    switch (status) {
    case 0xf1:
    case 0xf3: return 2;
    case 0xf2: return 3;
    case 0xf0:
    case 0xf7: return 0;
    default: return 1;
    }
}

// Zero-filled room for the strings a plug-in writes. Callers also zero the last byte afterwards,
// so UpToZero finds an end even when the plug-in filled the whole buffer.
std::string Cleared(size_t size) { return std::string(size, '\0'); }
std::string UpToZero(const std::string& buffer) { return std::string(buffer.c_str()); }

}  // namespace

CFakeHostVST2::CFakeHostVST2(AAXWrapper_Parameters* owner, const std::string& bundlePath) : IFakeHost(owner) {
    CLog::Log(kBundle, kLogInfo, "HOST> Load library...");
    const VstPluginMainProc entry = LoadEntryPoint(mLibrary, bundlePath.c_str());
    if (!entry) {
        CLog::Log(kBundle, kLogError, "VST Plugin main entry not found (", bundlePath, ")");
        return;
    }
    CLog::Log(kBundle, kLogDebug, "HOST> Create effect in progress...");
    // The plug-in may call back while its entry function is still running. Its user field does not
    // point to this adapter yet, so only the opcodes that staticHostCallback handles without an
    // adapter get a real answer.
    mEffect = entry(&CFakeHostVST2::staticHostCallback);
    if (mEffect)
        CLog::Log(kBundle, kLogNotice, "Audio Effect ok");
    else
        CLog::Log(kBundle, kLogError, "Failed to create effect instance (", bundlePath, ")");
}

// Only the library goes here; the effect itself is closed by effClose in Quit. That must come
// first, because the effect's code lives in the library being unloaded.
CFakeHostVST2::~CFakeHostVST2() {
    CLog::Log(kBundle, kLogInfo, "HOST> Unload library...");
    mLibrary.reset();
}

VstPluginMainProc CFakeHostVST2::LoadEntryPoint(std::unique_ptr<Quillon::DynamicLibrary>& library,
                                                const char* bundlePath) {
    // A library held from before is released first, and the new one stays in the caller's pointer
    // even when no entry is found.
    library.reset();
    library = std::make_unique<Quillon::DynamicLibrary>();
    if (!library->Open(bundlePath ? bundlePath : "", true)) {
        CLog::Log(kProcessCategory, kLogNotice, "Library not found - Path = ", bundlePath ? bundlePath : "");
        return nullptr;
    }
    CLog::Log(kProcessCategory, kLogNotice, "Loaded.");
    // Entry names in order of preference: the current VST 2.4 name, then the older ones. The first
    // that resolves is used.
    for (const char* name : {"VSTPluginMain", "main", "main_macho"}) {
        // A failing bundleEntry unloads the bundle: the other names are not tried.
        if (!library->IsOpen())
            break;
        if (void* function = library->GetFunction(name, true))
            return reinterpret_cast<VstPluginMainProc>(function);
    }
    return nullptr;
}

VstIntPtr CFakeHostVST2::Dispatch(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt) {
    return mEffect->dispatcher(mEffect, opcode, index, value, ptr, opt);
}

// ---------------------------------------------------------------------------
// Life cycle.

int32_t CFakeHostVST2::Init() {
    RefreshLogLevels();
    if (!mEffect)
        return 0;
    CLog::Log(kBundle, kLogDebug, "HOST> Create effect done");
    // Must precede effOpen: from here on the static callback can route the plug-in's requests to
    // this adapter.
    mEffect->user = this;
    Dispatch(effOpen);
    Dispatch(effMainsChanged, 0, 1);
    // The check sequence calls the plug-in many times, so it runs only when the bundle's debug
    // lines are enabled. RunProcessingCheck leaves the effect suspended, and Setup switches it on
    // again.
    if (CLog::GetInstance()->IsEnabled(kBundle, kLogDebug)) {
        CLog::Log(kInit, kLogDebug, "*** This is a 64 Bit Build! ***");
        CLog::Log(kInit, kLogDebug, "VstIntPtr = ", sizeof(VstIntPtr), " Bytes, VstInt32 = ", sizeof(VstInt32),
                  " Bytes, Pointer = ", sizeof(void*), " Bytes, AEffect = ", sizeof(AEffect), " Bytes");
        CLog::Log(kInit, kLogDebug, "HOST> Init check sequence...");
        LogEffectProperties(mEffect);
        RunProcessingCheck(mEffect);
        CLog::Log(kInit, kLogDebug, "HOST> Done...");
    }
    // Also undoes the program changes that LogEffectProperties may have made while reading names.
    Dispatch(effSetProgram, 0, 0);
    // Process returns at once while this is null, so it doubles as the mark that Init has run and
    // Quit has not.
    mMidiEvent = std::make_unique<VstMidiEvent>();
    *mMidiEvent = VstMidiEvent{};
    // Sized once, so that Process only overwrites pointers and never allocates. A negative channel
    // count is treated as none.
    mInputs.assign(size_t(std::max(mEffect->numInputs, 0)), nullptr);
    mOutputs.assign(size_t(std::max(mEffect->numOutputs, 0)), nullptr);
    return 0;
}

void CFakeHostVST2::Setup() {
    RefreshLogLevels();
    if (!mEffect)
        return;
    // Used when there is no owner or no controller to ask.
    float rate = 44100.0f;
    AAX_IController* controller = mOwner ? mOwner->Controller() : nullptr;
    if (controller) {
        const AAX_Result res = controller->GetSampleRate(&rate);
        AAX_ASSERT(res == AAX_SUCCESS);
    } else {
        CLog::Log("warning", kLogNotice, __FILE__, ":", __LINE__, " [Setup]  Setup hard-coded to 44100");
    }
    // Stored before the dispatches below, so a plug-in that asks for the sample rate during them
    // is told the new one.
    mTimeInfo.sampleRate = double(rate);
    // VST2 expects block size and sample rate to change only while the effect is suspended, hence
    // off, both settings, then on. The same sequence serves the first call and later repeats.
    Dispatch(effMainsChanged, 0, 0);
    Dispatch(effSetBlockSize, 0, kMaxBlock);
    Dispatch(effSetSampleRate, 0, 0, nullptr, rate);
    Dispatch(effMainsChanged, 0, 1);
}

void CFakeHostVST2::Quit() {
    if (!mEffect)
        return;
    // Stops later Process calls at their first check, before the effect is suspended and closed.
    mMidiEvent.reset();
    CLog::Log(kFakeHost, kLogInfo, __FILE__, ":", __LINE__, " [Quit] ");
    Dispatch(effMainsChanged, 0, 0);
    // The effect frees itself on effClose, while mEffect keeps its value. After this only the
    // destructor may follow.
    Dispatch(effClose);
}

// ---------------------------------------------------------------------------
// Identity and parameters.

std::string CFakeHostVST2::GetVendor() {
    if (!mEffect)
        return {};
    std::string buffer = Cleared(264);
    Dispatch(effGetVendorString, 0, 0, buffer.data());
    buffer.back() = '\0';
    return UpToZero(buffer);
}

std::string CFakeHostVST2::FormatVersion(VstInt32 version) {
    uint32_t v = uint32_t(version);
    if (v == 0)
        return {};
    std::vector<uint32_t> bytes;
    while (v >= 256) {
        bytes.push_back(v & 0xff);
        v >>= 8;
    }
    bytes.push_back(v);
    std::string text = "V";
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
        if (it != bytes.rbegin())
            text += '.';
        text += std::to_string(*it);
    }
    return text;
}

std::string CFakeHostVST2::GetVersion() {
    if (!mEffect)
        return {};
    const VstInt32 version = VstInt32(Dispatch(effGetVendorVersion));
    CLog::Log(kFakeHost, kLogDebug, "Vendor version = _", version, "_");
    return FormatVersion(version);
}

int32_t CFakeHostVST2::GetUniqueID() { return mEffect ? mEffect->uniqueID : -1; }

int32_t CFakeHostVST2::GetParameterCount() { return mEffect ? mEffect->numParams : -1; }

bool CFakeHostVST2::GetParameterInfo(int inID, std::string* outName, float* outValue, bool* outAutomatable) {
    const int32_t count = GetParameterCount();
    // Also catches the missing effect, whose count is -1, so the dispatch below has an effect and
    // a valid index. The out values are left untouched on failure.
    if (!(0 <= inID && inID < count)) {
        CLog::Log(kFakeHost, kLogError, "Bad access to parameters info\n", "[LOG] ## inID = ", inID, "\n",
                  "[LOG] ## GetParameterCount() = ", count);
        QUILLON_ASSERT(kFakeHost, 0 <= inID && inID < GetParameterCount());
        return false;
    }
    std::string buffer = Cleared(256);
    Dispatch(effGetParamName, inID, 0, buffer.data());
    buffer.back() = '\0';
    if (outName)
        *outName = UpToZero(buffer);
    if (outValue)
        *outValue = mEffect->getParameter(mEffect, inID);
    // VST2 parameters are all reported as automatable; the plug-in is not asked.
    if (outAutomatable)
        *outAutomatable = true;
    return true;
}

void CFakeHostVST2::AddInputChangeForProcessing(int index, double value) {
    CLog::Log(kProcessCategory, kLogDebug, "VST2> AddInputChangeForProcessing... ", index, " ", value);
    // The value goes straight to the plug-in on the calling thread, without a queue. Without an
    // effect, or with an index outside its parameters, the change is dropped.
    if (!mEffect || index < 0 || index >= mEffect->numParams)
        return;
    mEffect->setParameter(mEffect, index, float(value));
}

// ---------------------------------------------------------------------------
// State.

void CFakeHostVST2::GetState(int* outSize, void* outpData) {
    if (!mEffect) {
        if (outSize)
            *outSize = kChunkHeaderSize;
        return;
    }
    void* chunk = nullptr;
    VstIntPtr length = Dispatch(effGetChunk, 0, 0, &chunk);
    // A plug-in that gives no chunk is treated as having an empty state, so the reported size is
    // the header alone.
    if (length < 0 || !chunk)
        length = 0;
    const int chunkSize = int(length) + kChunkHeaderSize;
    if (outpData && length > 0) {
        // The plug-in's state may have grown since the host asked for the
        // size: what does not fit the room the host made is not written.
        const int room = outSize ? *outSize : 0;
        // With room for 1030 bytes and 1060 needed, nothing is copied. The size goes out as 0,
        // which the caller can tell from an empty state because that reports 60.
        if (room < chunkSize) {
            CLog::Log(kFakeHost, kLogError, "GetState: the chunk holds ", room, " bytes, the state needs ", chunkSize,
                      " - nothing written");
            if (outSize)
                *outSize = 0;
            return;
        }
        std::memcpy(outpData, chunk, size_t(length));
    }
    // Reached by the size query, by a completed copy and by an empty state alike.
    if (outSize)
        *outSize = chunkSize;
}

bool CFakeHostVST2::SetState(int inSize, void* inpData) {
    // Without an effect there is nothing to restore, and the chunk counts as accepted.
    if (!mEffect)
        return true;
    if (inSize < kChunkHeaderSize || !inpData) {
        CLog::Log(kFakeHost, kLogError, "VST2 - SetState refused: chunk of ", inSize, " bytes is shorter than its ",
                  kChunkHeaderSize, "-byte header");
        return false;
    }
    // The plug-in gets the size without the header, so 1060 becomes 1000 and exactly 60 becomes an
    // empty chunk. Its answer is not looked at: true means the chunk was handed over.
    Dispatch(effSetChunk, 0, inSize - kChunkHeaderSize, inpData);
    return true;
}

// ---------------------------------------------------------------------------
// Editor.

void CFakeHostVST2::DeleteGUI() {
    if (mEffect) {
        CLog::Log(kGui, kLogInfo, __FILE__, ":", __LINE__, " HOST> Close editor...");
        Dispatch(effEditClose);
    }
    // Cleared after effEditClose, so a resize request made while closing still finds the
    // container, while later ones and the timer find none.
    mViewContainer.store(nullptr);
    mSizePending = false;
}

void CFakeHostVST2::CreateGUI(AAX_IViewContainer* container) {
    // Asks TimerWakeup to pass the editor's size to the container on a coming tick. The container
    // is stored before effEditOpen, since the plug-in may ask for a resize while it is opening.
    mSizePending = true;
    mViewContainer.store(container);
    if (!container || !mEffect)
        return;
    ERect* rect = nullptr;
    // The rectangle and the answer to the question below are not used here; TimerWakeup asks for
    // the rectangle again when it sets the size.
    Dispatch(effEditGetRect, 0, 0, &rect);
    char canDo[] = "hasCockosViewAsConfig";
    Dispatch(effCanDo, 0, 0, canDo);
    Dispatch(effEditOpen, 0, 0, container->GetPtr());
}

void CFakeHostVST2::GetViewSize(float* width, float* height) {
    if (!mEffect)
        return;
    CLog::Log(kGui, kLogInfo, __FILE__, ":", __LINE__, " Ask Get View Size...");
    ERect* eRect = nullptr;
    Dispatch(effEditGetRect, 0, 0, &eRect);
    // Without a rectangle the caller's width and height keep their old values.
    if (!eRect) {
        QUILLON_ASSERT(kGui, eRect != 0);
        return;
    }
    const float w = float(eRect->right - eRect->left);
    const float h = float(eRect->bottom - eRect->top);
    if (width)
        *width = w;
    if (height)
        *height = h;
    CLog::Log(kGui, kLogInfo, __FILE__, ":", __LINE__, " VST2 Get View Size Width = ", w, " - Height = ", h);
    CLog::Log(kGui, kLogDebug, __FILE__, ":", __LINE__, " \n[LOG] ## eRect->bottom = ", eRect->bottom,
              "\n[LOG] ## eRect->top = ", eRect->top, "\n[LOG] ## eRect->right = ", eRect->right,
              "\n[LOG] ## eRect->left = ", eRect->left);
}

int32_t CFakeHostVST2::TimerWakeup() {
    // Comes before the effect check, so queued audio-thread lines are written even when no effect
    // was created.
    WriteLog();
    RefreshLogLevels();
    if (!mEffect)
        return 0;
    Dispatch(effEditIdle);
    AAX_IViewContainer* container = mViewContainer.load();
    // Runs once for each CreateGUI. If the plug-in has no rectangle yet, the flag stays set and
    // the next tick tries again.
    if (mSizePending && container) {
        ERect* eRect = nullptr;
        Dispatch(effEditGetRect, 0, 0, &eRect);
        if (!eRect) {
            QUILLON_ASSERT(kGui, eRect != 0);
            return 0;
        }
        CLog::Log(kGui, kLogInfo, "VST2 - TimerWakeup set view size to ", eRect->bottom - eRect->top, "x",
                  eRect->right - eRect->left);
        // The height goes first and the width second, as in the audioMasterSizeWindow case of
        // HostCallback.
        AAX_Point size{float(eRect->bottom - eRect->top), float(eRect->right - eRect->left)};
        container->SetViewSize(size);
        mSizePending = false;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The host callback.

VstIntPtr CFakeHostVST2::staticHostCallback(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value,
                                            void* ptr, float opt) {
    // These answers need no adapter and come before the user check, because plug-ins ask for them
    // while being created. 2400 stands for VST 2.4.
    switch (opcode) {
    case audioMasterGetVendorString:
    case audioMasterGetProductString:
        if (ptr)
            std::memcpy(ptr, kHostName, std::strlen(kHostName) + 1);
        return 1;
    case audioMasterIdle: return 1;
    case audioMasterVersion: return 2400;
    default: break;
    }
    // Any other request that arrives before Init has set user is answered with 0.
    if (!effect || !effect->user)
        return 0;
    return static_cast<CFakeHostVST2*>(effect->user)->HostCallback(opcode, index, value, ptr, opt);
}

VstIntPtr CFakeHostVST2::HostCallback(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt) {
    switch (opcode) {
    case audioMasterAutomate: {
        // The owner knows parameters by their index in decimal text, so index 12 becomes "12".
        const std::string id = std::to_string(index);
        CLog::Log(kFakeHost, kLogDebug, "Plugin asked us to automate parameter ", index, " ", opt);
        if (mOwner) {
            const AAX_Result res = mOwner->SetParameterNormalizedValue(id.c_str(), double(opt));
            AAX_ASSERT(res == AAX_SUCCESS);
        }
        return 0;
    }
    // The plug-in gets the adapter's own structure, not a copy. Process refreshes it for each
    // cycle and, during playback, moves its position on for each piece.
    case audioMasterGetTime: return reinterpret_cast<VstIntPtr>(&mTimeInfo);
    case audioMasterProcessEvents: return PostOutputEvents(static_cast<const VstEvents*>(ptr));
    case audioMasterSizeWindow: {
        CLog::Log(kFakeHost, kLogInfo, "VST2 - staticHostCallback - audioMasterSizeWindow \n[LOG] ## index = ", index,
                  "\n[LOG] ## value = ", value);
        AAX_IViewContainer* container = mViewContainer.load();
        // Here index is the width and value the height. A request with a size that is not
        // positive, or with no editor open, is ignored but still answered with 1.
        if (value > 0 && index > 0 && container) {
            AAX_Point size{float(value), float(index)};
            container->SetViewSize(size);
        }
        return 1;
    }
    case audioMasterGetSampleRate:
        CLog::Log(kFakeHost, kLogWarning, "VST2 - audioMasterGetSampleRate ");
        return VstIntPtr(mTimeInfo.sampleRate);
    default:
        CLog::Log(kFakeHost, kLogDebug, "VST2 - staticHostCallback - .. opcode = ", opcode);
        return 0;
    }
}

// The plug-in's MIDI output of the cycle in progress, to the AAX output node.
// Only channel and system messages in MIDI events are passed on, each as long
// as its status byte says; anything sent from outside Process is dropped.
VstIntPtr CFakeHostVST2::PostOutputEvents(const VstEvents* events) {
    AAXWrapper_AlgorithmContext* context = mCurrentContext.load(std::memory_order_acquire);
    // The acquire load above pairs with the release store in Process: whoever sees the context
    // also sees the thread stored before it. The comparison then turns away calls from other
    // threads, such as the editor's, while a cycle is running.
    if (!context || !events || !pthread_equal(mProcessThread.load(std::memory_order_relaxed), pthread_self()))
        return 0;
    AAX_IMIDINode* out = context->mMIDINodeOut;
    if (!out)
        return 0;
    for (VstInt32 i = 0; i < events->numEvents; ++i) {
        const VstEvent* event = events->events[i];
        if (!event || event->type != kVstMidiType)
            continue;
        const auto* midi = reinterpret_cast<const VstMidiEvent*>(event);
        const uint8_t status = uint8_t(midi->midiData[0]);
        const uint32_t length = MidiMessageLength(status);
        if (length == 0 || midi->deltaFrames < 0)
            continue;
        // The plug-in counts deltaFrames from the start of its piece, the AAX node from the start
        // of the cycle. An event at frame 10 of the piece starting at 256 is posted at 266.
        AAX_CMidiPacket packet{uint32_t(midi->deltaFrames) + uint32_t(mPieceOffset), length, {0, 0, 0, 0}, false};
        for (uint32_t b = 0; b < length; ++b)
            packet.mData[b] = uint8_t(midi->midiData[b]);
        out->PostMIDIPacket(&packet);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The audio thread.

void CFakeHostVST2::PushLog(LogRecord::Kind kind, uint32_t count) {
    if (!mLog.Push({kind, count}))
        mLogDropped.store(mLogDropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void CFakeHostVST2::ReadTransport(AAXWrapper_AlgorithmContext& context) {
    // Read before the structure is cleared, so the last known rate survives a context that carries
    // none.
    const double sampleRate = context.mSampleRate ? double(*context.mSampleRate) : mTimeInfo.sampleRate;
    mTimeInfo = VstTimeInfo{};
    mTimeInfo.flags = kVstPpqPosValid | kVstTempoValid | kVstTimeSigValid;
    mTimeInfo.sampleRate = sampleRate;
    AAX_ITransport* transport = context.mTransportNode ? context.mTransportNode->GetTransport() : nullptr;
    // Position, tempo and meter then keep the structure's defaults, and the playing flag stays
    // clear.
    if (!transport)
        return;
    bool playing = false;
    transport->IsTransportPlaying(&playing);
    if (playing)
        mTimeInfo.flags |= kVstTransportPlaying;
    int64_t location = 0;
    transport->GetCurrentNativeSampleLocation(&location);
    mTimeInfo.samplePos = double(location);
    transport->GetCurrentTempo(&mTimeInfo.tempo);
    transport->GetCurrentMeter(&mTimeInfo.timeSigNumerator, &mTimeInfo.timeSigDenominator);
    int64_t ticks = 0;
    transport->GetCurrentTickPosition(&ticks);
    mTimeInfo.ppqPos = double(ticks) * (1.0 / kTicksPerQuarter);
}

void CFakeHostVST2::Process(AAXWrapper_AlgorithmContext* context) {
    if (!mEffect || !context || !mMidiEvent)
        return;
    // The thread must be stored before the context is published; PostOutputEvents relies on that
    // order.
    mProcessThread.store(pthread_self(), std::memory_order_relaxed);
    mCurrentContext.store(context, std::memory_order_release);
    if (mLogProcess.load(std::memory_order_relaxed))
        PushLog(LogRecord::kProcess, 0);

    ReadTransport(*context);
    const double startSample = mTimeInfo.samplePos;
    const double startPpq = mTimeInfo.ppqPos;
    const bool playing = (mTimeInfo.flags & kVstTransportPlaying) != 0;
    // Quarter notes per frame: tempo 120 at 48000 Hz gives 1/24000, so a full piece of 256 frames
    // moves ppqPos by about 0.0107.
    const double ppqPerFrame = mTimeInfo.sampleRate > 0.0 ? mTimeInfo.tempo / (60.0 * mTimeInfo.sampleRate) : 0.0;

    const AAX_CMidiStream* stream = context->mMIDINodeIn ? context->mMIDINodeIn->GetNodeBuffer() : nullptr;
    const uint32_t packetCount = stream && stream->mBuffer ? stream->mBufferSize : 0;
    const bool logMidi = mLogMidi.load(std::memory_order_relaxed);
    const int32_t frames = context->mNumSamples ? std::max(*context->mNumSamples, 0) : 0;
    uint32_t next = 0;  // first packet not yet sent

    VstMidiEvent& event = *mMidiEvent;
    // A cycle of 600 frames runs as pieces of 256, 256 and 88. The second condition lets an empty
    // cycle make one pass, which delivers its MIDI packets and then leaves before
    // processReplacing.
    for (int32_t offset = 0; offset < frames || (frames == 0 && offset == 0); offset += kMaxBlock) {
        const int32_t length = std::min(kMaxBlock, frames - offset);
        const bool last = offset + length >= frames;
        // While the transport is stopped, all pieces of a cycle report the same position.
        if (playing) {
            mTimeInfo.samplePos = startSample + double(offset);
            mTimeInfo.ppqPos = startPpq + double(offset) * ppqPerFrame;
        }
        // The packets of this piece, in order; stamps past the cycle go to its last piece.
        for (; next < packetCount; ++next) {
            const AAX_CMidiPacket& packet = stream->mBuffer[next];
            // Packets are taken in stream order, and the first one that belongs to a later piece
            // ends the loop. With 600 frames, a stamp of 300 waits for the second piece and
            // becomes frame 44 there.
            if (!last && packet.mTimestamp >= uint32_t(offset + length))
                break;
            if (logMidi)
                PushLog(LogRecord::kPushInput, packetCount);
            // Fields not written here stay as Init cleared them.
            event.type = kVstMidiType;
            event.byteSize = VstInt32(packet.mLength);
            event.flags = packet.mIsImmediate ? kVstMidiEventIsRealtime : 0;
            for (int b = 0; b < 4; ++b)
                event.midiData[b] = char(packet.mData[b]);
            event.noteOffset = packet.mData[1];
            event.noteOffVelocity = char(int(packet.mData[2] * (1.0 / 127.0)));
            // A stamp past the cycle's end is played at its last frame.
            const int64_t inPiece = std::max<int64_t>(int64_t(packet.mTimestamp) - offset, 0);
            // With 600 frames, a stamp of 700 lands in the last piece as 700 - 512 = 188 and is
            // limited to 87, which is frame 599 of the cycle.
            event.deltaFrames = VstInt32(std::min<int64_t>(inPiece, std::max(length - 1, 0)));
            // One packet per call, because the single preallocated event is reused. All of a
            // piece's events must reach the plug-in before its processReplacing call.
            mEvents.numEvents = 1;
            mEvents.events[0] = reinterpret_cast<VstEvent*>(&event);
            Dispatch(effProcessEvents, 0, 0, &mEvents);
        }
        if (length <= 0)
            break;
        mPieceOffset = offset;
        // The host's channel arrays must hold at least as many entries as the effect had channels
        // at Init. Without an array, the plug-in gets null channel pointers.
        for (size_t c = 0; c < mInputs.size(); ++c)
            mInputs[c] = context->mInputPP ? context->mInputPP[c] + offset : nullptr;
        for (size_t c = 0; c < mOutputs.size(); ++c)
            mOutputs[c] = context->mOutputPP ? context->mOutputPP[c] + offset : nullptr;
        mEffect->processReplacing(mEffect, mInputs.data(), mOutputs.data(), length);
    }
    mPieceOffset = 0;
    // From here PostOutputEvents drops what the plug-in sends, since the output node belongs to
    // the finished cycle.
    mCurrentContext.store(nullptr, std::memory_order_release);
    mProcessThread.store(pthread_t{}, std::memory_order_relaxed);
}

void CFakeHostVST2::RefreshLogLevels() {
    CLog* log = CLog::GetInstance();
    // The audio thread reads these flags instead of asking the logger. A changed log level
    // therefore takes effect at the next timer tick, Init or Setup.
    mLogProcess.store(log->IsEnabled(kProcessCategory, kLogDebug), std::memory_order_relaxed);
    mLogMidi.store(log->IsEnabled(kMidi, kLogError), std::memory_order_relaxed);
}

void CFakeHostVST2::WriteLog() {
    // The ring allows a single consumer, so this must not run on two threads at once.
    LogRecord r{};
    while (mLog.Pop(r)) {
        if (r.kind == LogRecord::kProcess)
            CLog::Log(kProcessCategory, kLogDebug, "VST2> Process Replacing...");
        else
            CLog::Log(kMidi, kLogError, "VST2 > Push Input Event... NdNode = ", r.count);
    }
    const uint32_t dropped = mLogDropped.load(std::memory_order_relaxed);
    if (dropped != mLogDroppedReported) {
        // Only drops since the last report are counted. The unsigned difference stays right when
        // the counter wraps: from 4294967294 to 1 is 3.
        CLog::Log(kMidi, kLogDebug, "VST2 > ", dropped - mLogDroppedReported,
                  " messages not logged: the record ring was full");
        mLogDroppedReported = dropped;
    }
}

// ---------------------------------------------------------------------------
// The check sequence run by Init when the bundle's debug lines are on.

void CFakeHostVST2::LogEffectProperties(AEffect* effect) {
    auto dispatch = [effect](VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr) {
        return effect->dispatcher(effect, opcode, index, value, ptr, 0.0f);
    };
    auto text = [&](VstInt32 opcode, VstInt32 index) {
        std::string buffer = Cleared(256);
        dispatch(opcode, index, 0, buffer.data());
        buffer.back() = '\0';
        return UpToZero(buffer);
    };
    CLog::Log(kInit, kLogDebug, "HOST> Gathering properties...");
    CLog::Log(kInit, kLogDebug, "Name = ", text(effGetEffectName, 0));
    CLog::Log(kInit, kLogDebug, "Vendor = ", text(effGetVendorString, 0));
    CLog::Log(kInit, kLogDebug, "Product = ", text(effGetProductString, 0));
    CLog::Log(kInit, kLogDebug, "numPrograms = ", effect->numPrograms);
    CLog::Log(kInit, kLogDebug, "numParams = ", effect->numParams);
    CLog::Log(kInit, kLogDebug, "numInputs = ", effect->numInputs);
    CLog::Log(kInit, kLogDebug, "numOutputs = ", effect->numOutputs);
    for (VstInt32 i = 0; i < effect->numPrograms; ++i) {
        std::string buffer = Cleared(256);
        // An answer of 0 means the plug-in cannot name a program by index. The program is then
        // selected and asked for its name, which leaves it selected; Init goes back to program 0
        // afterwards.
        if (dispatch(effGetProgramNameIndexed, i, 0, buffer.data()) == 0) {
            dispatch(effSetProgram, 0, i, nullptr);
            dispatch(effGetProgramName, 0, 0, buffer.data());
        }
        buffer.back() = '\0';
        CLog::Log(kInit, kLogDebug, "Program ", i, ": ", UpToZero(buffer));
    }
    CLog::Log(kInit, kLogDebug, "Iterate Program OK");
    for (VstInt32 i = 0; i < effect->numParams; ++i) {
        const std::string name = text(effGetParamName, i);
        const std::string label = text(effGetParamLabel, i);
        const std::string display = text(effGetParamDisplay, i);
        const float value = effect->getParameter(effect, i);
        CLog::Log(kInit, kLogDebug, "Param ", i, ": ", name, "[", display, ",", label, "] normalized = ", value);
    }
    CLog::Log(kInit, kLogDebug, "Iterate parameters OK");
    for (const char* question : {"receiveVstEvents", "receiveVstMidiEvent", "midiProgramNames"}) {
        CLog::Log(kInit, kLogDebug, "Can do ", question);
        // A writable copy, because the dispatcher takes a non-const pointer.
        std::string buffer(question);
        const VstIntPtr answer = dispatch(effCanDo, 0, 0, buffer.data());
        CLog::Log(kInit, kLogDebug,
                  answer == 1    ? "yes"
                  : answer == 0  ? "don't know"
                  : answer == -1 ? "definitely not!"
                                 : "?????");
        CLog::Log(kInit, kLogDebug, "");
    }
    CLog::Log(kInit, kLogDebug, "Can-Do OK");
}

// Feeds five silent blocks to the effect from temporary buffers. It calls the effect directly and
// not through Process, so no context is published and MIDI sent meanwhile is dropped.
void CFakeHostVST2::RunProcessingCheck(AEffect* effect) {
    constexpr VstInt32 kFrames = 512;
    std::vector<std::vector<float>> inputs(size_t(std::max(effect->numInputs, 0)), std::vector<float>(kFrames));
    std::vector<std::vector<float>> outputs(size_t(std::max(effect->numOutputs, 0)), std::vector<float>(kFrames));
    // Holds pointers into the vectors above, which must not be resized while these are in use.
    std::vector<float*> in, out;
    for (auto& b : inputs)
        in.push_back(b.data());
    for (auto& b : outputs)
        out.push_back(b.data());
    CLog::Log(kInit, kLogDebug, "HOST> Resume effect...");
    effect->dispatcher(effect, effMainsChanged, 0, 1, nullptr, 0.0f);
    for (int i = 0; i < 5; ++i) {
        CLog::Log(kInit, kLogDebug, "HOST> Process Replacing...");
        effect->processReplacing(effect, in.data(), out.data(), kFrames);
    }
    CLog::Log(kInit, kLogDebug, "HOST> Suspend effect...");
    effect->dispatcher(effect, effMainsChanged, 0, 0, nullptr, 0.0f);
}
