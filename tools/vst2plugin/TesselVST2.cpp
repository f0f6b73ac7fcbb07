// The instrument's VST2 plug-in around the engine library: one effect record
// per instance, parameters by the library's ids, processReplacing in the
// library's blocks with the MIDI the host gave through effProcessEvents and the
// time it answers to audioMasterGetTime, the saved state as the chunk and an
// editor of fixed size.
//
// Threads: processReplacing and effProcessEvents come from the audio thread;
// they take no lock and allocate nothing. Chunk and parameter requests come
// from other threads; the chunk requests hold one mutex. The library's idle
// work runs on a thread of the plug-in's own while the effect is open.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "aaxwrapper/interfaces/vst2/VST2Effect.h"
#include "aaxwrapper/interfaces/vst2/VST2Events.h"
#include "processorsdk/IProcessor.h"
#include "tools/hostcommon/ParameterKinds.h"
#include "tools/vst3plugin/EngineLibrary.h"
#include "tools/vst3plugin/PluginState.h"

namespace Quillon::vst2plugin {
namespace {

using vst3plugin::PluginState;

constexpr const char* kPluginName = "Tessel ZANDRA";
constexpr const char* kVendor = "Quillon";
constexpr VstInt32 kUniqueId = VstMakeId('T', 'Z', 'A', 'N');
constexpr VstInt32 kVstVersion = 2400;
constexpr VstInt16 kEditorWidth = 800;
constexpr VstInt16 kEditorHeight = 600;
constexpr uint32_t kIdleIntervalMs = 10;
constexpr double kDefaultTempo = 120.0;
constexpr double kDefaultRate = 44100.0;
// Editor test hooks, asked through effVendorSpecific with these indexes: an
// edit of parameter `value` to `opt` as a user makes it, and a resize request
// to `value` wide and `opt` high.
constexpr VstInt32 kHookEdit = VstMakeId('T', 'Z', 'e', 'd');
constexpr VstInt32 kHookResize = VstMakeId('T', 'Z', 'r', 's');
constexpr const char* kToolTipUpdateName = "ToolTipUpdate";
// MIDI events kept from one effProcessEvents for the next processReplacing.
constexpr size_t kMaxEvents = 1024;
// The library's parameter names are longer than the format's 8 characters;
// hosts give room for names of this length.
constexpr size_t kParamNameCapacity = 64;

// One channel message held until the next audio call. The frame counts from the start of that
// call; the bytes are the status and two data bytes, kept as three even for messages that use
// fewer.
struct MidiEvent {
    int32_t frame;
    uint8_t bytes[3];
};

class Callback final : public Processor::HostCallback {
public:
    // A null text is printed as an empty string, because passing null to %s is undefined.
    void Log(const char* text, int32_t level) override {
        std::fprintf(stderr, "Tessel ZANDRA: [engine, level %d] %s\n", int(level), text ? text : "");
    }
};

// Owns one library processor and the effect record the host sees. Create must succeed before the
// record is handed out. The instance then lives until the host sends effClose, which deletes it
// together with the record inside it.
class TesselVST2 {
public:
    TesselVST2(audioMasterCallback host, Processor::IProcessorFactory* factory) : host_(host), factory_(factory) {
        // Fields not set below stay zero, so optional entries such as a double precision callback
        // read as absent.
        std::memset(&effect_, 0, sizeof effect_);
        effect_.magic = kEffectMagic;
        effect_.dispatcher = &DispatcherProc;
        effect_.process = &ProcessProc;
        effect_.processReplacing = &ProcessProc;
        effect_.setParameter = &SetParameterProc;
        effect_.getParameter = &GetParameterProc;
        effect_.numPrograms = 1;
        effect_.numInputs = 0;
        effect_.numOutputs = 2;
        effect_.flags = effFlagsHasEditor | effFlagsCanReplacing | effFlagsProgramChunks | effFlagsIsSynth;
        effect_.ioRatio = 1.0f;
        // The static callbacks find their instance through this pointer; Of reads it back.
        effect_.object = this;
        effect_.uniqueID = kUniqueId;
        effect_.version = 1;
        // Reserving here lets TakeEvents insert on the audio thread without allocating, as it
        // stops at this same count.
        events_.reserve(kMaxEvents);
    }
    ~TesselVST2() { Close(); }

    // Creates the library's processor; false when it cannot.
    bool Create() {
        processor_ = factory_->CreateProcessor();
        if (!processor_) {
            std::fprintf(stderr, "Tessel ZANDRA: the engine library could not create a processor\n");
            return false;
        }
        processor_->Init(&callback_);
        // A default rate is set at once so that the block size and the rate hold usable values
        // even if the host processes before it sends effSetSampleRate.
        SetRate(kDefaultRate);
        const uint32_t count = processor_->GetParameterCount();
        // The three tables are sized together and share one index, the parameter id. ValidIndex
        // checks only names_, so their sizes must stay equal.
        names_.assign(count, {});
        takesBytes_.assign(count, 0);
        notSaved_.assign(count, 0);
        for (uint32_t index = 0; index < count; ++index) {
            uint32_t id = 0;
            Processor::ParamInfo info{};
            // The host's index is used directly as the library's id, so an entry whose id differs
            // from its index is left out. Its name stays empty, and GetChunk skips empty names.
            if (!processor_->GetParameterInfoByIndex(index, &id, &info) || id != index)
                continue;
            // Ends the fixed array by force, so a name that fills it completely cannot be read
            // past its end.
            info.name[sizeof info.name - 1] = 0;
            names_[index] = info.name;
            takesBytes_[index] = tzhost::TakesBytes(names_[index]) ? 1 : 0;
            // Left out of saved chunks: parameters that carry a blob, and the tool tip parameter
            // by name. SetParameter still accepts them unless takesBytes_ is set as well.
            notSaved_[index] = info.blobSize > 0 || names_[index] == kToolTipUpdateName;
            if (names_[index] == tzhost::kPresetLoadingName)
                presetLoading_ = index;
        }
        effect_.numParams = VstInt32(count);
        return true;
    }

    AEffect* Effect() { return &effect_; }

private:
    static TesselVST2* Of(AEffect* e) { return e ? static_cast<TesselVST2*>(e->object) : nullptr; }

    static VstIntPtr DispatcherProc(AEffect* e, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                                    float opt) {
        TesselVST2* self = Of(e);
        if (!self)
            return 0;
        const VstIntPtr result = self->Dispatch(opcode, index, value, ptr, opt);
        // The result is taken first because the delete frees the instance and the record e points
        // to. Neither may be touched after this, by this function or by the host.
        if (opcode == effClose)
            delete self;
        return result;
    }
    static void ProcessProc(AEffect* e, float** inputs, float** outputs, VstInt32 frames) {
        if (TesselVST2* self = Of(e))
            self->Process(inputs, outputs, frames);
    }
    static void SetParameterProc(AEffect* e, VstInt32 index, float value) {
        if (TesselVST2* self = Of(e))
            self->SetParameter(index, value);
    }
    static float GetParameterProc(AEffect* e, VstInt32 index) {
        TesselVST2* self = Of(e);
        return self ? self->GetParameter(index) : 0.0f;
    }

    bool ValidIndex(VstInt32 index) const { return index >= 0 && size_t(index) < names_.size(); }

    // The capacity includes the closing zero: a text of 70 characters with a capacity of 64 gives
    // 63 characters and a zero at out[63]. Longer text is cut, and a null target is ignored.
    static void CopyText(void* ptr, const std::string& text, size_t capacity) {
        if (!ptr || capacity == 0)
            return;
        char* out = static_cast<char*>(ptr);
        const size_t n = std::min(text.size(), capacity - 1);
        std::memcpy(out, text.data(), n);
        out[n] = 0;
    }

    // Answers the host's requests. Opcodes not listed return 0, which hosts read as not supported.
    // effClose only shuts the processor down here; DispatcherProc deletes the instance afterwards.
    VstIntPtr Dispatch(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt) {
        switch (opcode) {
        case effOpen: StartIdle(); return 0;
        case effClose: Close(); return 0;
        case effSetSampleRate:
            // A zero or non-finite rate would spoil the division by rate_ in Process, so the
            // previous rate is kept instead.
            if (std::isfinite(opt) && opt > 0.0f)
                SetRate(opt);
            return 0;
        case effSetBlockSize: maxFrames_ = std::max<VstIntPtr>(0, value); return 0;
        case effMainsChanged: return 0;
        case effGetParamName:
            if (!ValidIndex(index))
                return 0;
            CopyText(ptr, names_[size_t(index)], kParamNameCapacity);
            return 1;
        case effGetParamLabel: CopyText(ptr, "", kVstMaxParamStrLen); return 0;
        case effGetParamDisplay: {
            if (!ValidIndex(index))
                return 0;
            char text[32];
            // GetParameter clamps to 0..1, so the text runs from "0.0000" to "1.0000": six
            // characters and a zero, which fits the short display field.
            std::snprintf(text, sizeof text, "%.4f", double(GetParameter(index)));
            CopyText(ptr, text, kVstMaxParamStrLen);
            return 1;
        }
        case effGetProgramName:
        case effGetProgramNameIndexed: CopyText(ptr, "Default", kVstMaxProgNameLen); return 1;
        case effGetEffectName:
        case effGetProductString: CopyText(ptr, kPluginName, kVstMaxEffectNameLen); return 1;
        case effGetVendorString: CopyText(ptr, kVendor, kVstMaxVendorStrLen); return 1;
        case effGetVendorVersion: return 1;
        case effGetVstVersion: return kVstVersion;
        // 1 means yes. 0 means "don't know", the format's answer for a feature the plug-in makes
        // no statement about.
        case effCanDo: {
            const char* what = static_cast<const char*>(ptr);
            if (!what)
                return 0;
            for (const char* yes : {"receiveVstEvents", "receiveVstMidiEvent", "receiveVstTimeInfo"})
                if (std::strcmp(what, yes) == 0)
                    return 1;
            return 0;
        }
        case effProcessEvents: TakeEvents(static_cast<const VstEvents*>(ptr)); return 1;
        // The index, which tells a bank from a single program, is not looked at: with one program
        // both requests give the same state.
        case effGetChunk: return GetChunk(static_cast<void**>(ptr));
        case effSetChunk: return SetChunk(static_cast<const char*>(ptr), value);
        case effEditGetRect:
            if (!ptr)
                return 0;
            *static_cast<ERect**>(ptr) = &rect_;
            return 1;
        case effEditOpen: editorOpen_ = true; return 1;
        case effEditClose: editorOpen_ = false; return 1;
        case effEditIdle: return 0;
        case effVendorSpecific: return EditorHook(index, value, opt);
        default: return 0;
        }
    }

    // The editor's hooks reach the host through its callback, like a user's
    // edit or resize would; only while the editor is open.
    VstIntPtr EditorHook(VstInt32 hook, VstIntPtr value, float opt) {
        if (!editorOpen_ || !host_)
            return 0;
        if (hook == kHookEdit) {
            // Value is checked at full pointer width before it is narrowed to VstInt32, so a large
            // number cannot wrap round to a valid index.
            if (value < 0 || VstIntPtr(names_.size()) <= value || !std::isfinite(opt))
                return 0;
            const VstInt32 index = VstInt32(value);
            const float v = std::clamp(opt, 0.0f, 1.0f);
            // The value is set before the host is told, so a host that reads the parameter back
            // during these calls sees the new one. Begin and end bracket the change as one gesture
            // for automation recording.
            SetParameter(index, v);
            host_(&effect_, audioMasterBeginEdit, index, 0, nullptr, 0.0f);
            host_(&effect_, audioMasterAutomate, index, 0, nullptr, v);
            host_(&effect_, audioMasterEndEdit, index, 0, nullptr, 0.0f);
            return 1;
        }
        if (hook == kHookResize) {
            // ERect holds 16-bit sides, hence the upper limit. Writing the test as !(opt > 0) also
            // turns away NaN, which a plain opt <= 0 would let through.
            if (value <= 0 || value > INT16_MAX || !(opt > 0.0f) || opt > float(INT16_MAX))
                return 0;
            // The rectangle changes before the request goes out, so a host that asks for
            // effEditGetRect while resizing gets the new size.
            rect_.right = VstInt16(rect_.left + value);
            rect_.bottom = VstInt16(rect_.top + VstInt16(opt));
            return host_(&effect_, audioMasterSizeWindow, VstInt32(value), VstIntPtr(opt), nullptr, 0.0f);
        }
        return 0;
    }

    // Keeps rate_, the library's rate and blockSize_ in step. The block size is asked for again
    // because it may depend on the rate, and is held to at least 1 because Process divides by it.
    void SetRate(double rate) {
        rate_ = rate;
        processor_->SetSampleRate(float(rate));
        blockSize_ = std::max<int32_t>(1, processor_->GetBlockSize(float(rate)));
    }

    // Drops the value silently when the index is out of range, the value is not finite or the
    // parameter takes bytes. Anything else is clamped to 0..1, so 1.5 arrives as 1.0.
    void SetParameter(VstInt32 index, float value) {
        if (!processor_ || !ValidIndex(index) || takesBytes_[size_t(index)] || !std::isfinite(value))
            return;
        processor_->SetParameter(uint32_t(index), std::clamp(value, 0.0f, 1.0f));
    }
    // Gives 0 when the library has no finite value for the index, so the host receives a number
    // within 0..1 in every case.
    float GetParameter(VstInt32 index) {
        float v = 0.0f;
        if (!processor_ || !ValidIndex(index) || !processor_->GetParameter(uint32_t(index), &v) || !std::isfinite(v))
            return 0.0f;
        return std::clamp(v, 0.0f, 1.0f);
    }

    // Keeps the MIDI channel messages of the list for the next
    // processReplacing; other event types are not the library's.
    void TakeEvents(const VstEvents* list) {
        if (!list || list->numEvents <= 0)
            return;
        // Several lists may arrive before one audio call; they add up in events_. Once kMaxEvents
        // are held, the rest of the list is dropped rather than letting the vector grow.
        for (VstInt32 i = 0; i < list->numEvents && events_.size() < kMaxEvents; ++i) {
            const VstEvent* e = list->events[i];
            if (!e || e->type != kVstMidiType)
                continue;
            const auto* midi = reinterpret_cast<const VstMidiEvent*>(e);
            const uint8_t status = uint8_t(midi->midiData[0]);
            // Channel messages have a status from 0x80 to 0xEF. Lower values are data bytes, and
            // 0xF0 upwards are system messages.
            if (status < 0x80 || status >= 0xF0)
                continue;
            // A negative offset becomes frame 0, and the data bytes are masked to the 7 bits MIDI
            // allows.
            MidiEvent m{std::max<int32_t>(0, midi->deltaFrames),
                        {status, uint8_t(midi->midiData[1] & 0x7F), uint8_t(midi->midiData[2] & 0x7F)}};
            // Kept in frame order so a cycle's pieces take them in turn.
            auto at = std::upper_bound(events_.begin(), events_.end(), m.frame,
                                       [](int32_t f, const MidiEvent& x) { return f < x.frame; });
            events_.insert(at, m);
        }
    }

    // Renders one host call as one or more library calls and empties events_ on every path,
    // because the frames stored there count from the start of this call alone.
    void Process(float**, float** outputs, VstInt32 frames) {
        if (!outputs || !outputs[0] || !outputs[1] || frames <= 0) {
            events_.clear();
            return;
        }
        if (!processor_) {
            std::memset(outputs[0], 0, sizeof(float) * size_t(frames));
            std::memset(outputs[1], 0, sizeof(float) * size_t(frames));
            events_.clear();
            return;
        }
        Processor::ProcessData piece{};
        float* out[2] = {nullptr, nullptr};
        // piece points at the local out array, so moving its two pointers in the loop is enough to
        // shift where the library writes.
        piece.outputs = out;
        piece.numOutputs = 2;
        double tempo = kDefaultTempo, position = 0.0;
        // The flags passed here are only a request. The host may return null or leave fields
        // unfilled, so each value is used only if the returned flags mark it valid; otherwise 120
        // beats per minute and position 0 stand.
        const auto* time = host_ ? reinterpret_cast<const VstTimeInfo*>(host_(
                                       &effect_, audioMasterGetTime, 0, kVstPpqPosValid | kVstTempoValid, nullptr, 0.0f))
                                 : nullptr;
        if (time) {
            if ((time->flags & kVstTempoValid) && std::isfinite(time->tempo) && time->tempo > 0.0)
                tempo = time->tempo;
            if ((time->flags & kVstPpqPosValid) && std::isfinite(time->ppqPos))
                position = time->ppqPos;
            piece.isPlaying = (time->flags & kVstTransportPlaying) != 0;
        }
        piece.tempo = float(tempo);
        // At 120 beats per minute and 44100 frames a second this is 120 / 2646000, so 22050 frames
        // make one beat.
        const double beatsPerFrame = tempo / (60.0 * rate_);
        // The library renders a call in blocks from the call's start and takes
        // MIDI at the call's start: a new call begins at each library block
        // holding an event, runs of blocks without any go in one call.
        size_t next = 0;
        // Example with blocks of 64, 256 frames and events at 10 and 130: the first belongs to
        // block 0 and the second to block 128, so the library is called for frames 0 to 127 and
        // then 128 to 255, each call with its own event.
        for (int32_t begin = 0, n = 0; begin < frames; begin += n) {
            const int32_t last = frames - 1;
            // Frames beyond the call are pulled back to its last one, so a late event still plays:
            // frame 300 in a 256-frame call goes to the block at 192. Without this it would be
            // lost when events_ is cleared.
            while (next < events_.size() && std::min(events_[next].frame, last) / blockSize_ * blockSize_ <= begin)
                processor_->AddMidiEvent(events_[next++].bytes);
            int32_t end = frames;
            if (next < events_.size())
                end = std::min(events_[next].frame, last) / blockSize_ * blockSize_;
            // The loop above leaves only events whose block starts after begin, so end lies beyond
            // begin. The minimum of 1 guarantees that the loop moves on.
            n = std::max(1, end - begin);
            out[0] = outputs[0] + begin;
            out[1] = outputs[1] + begin;
            piece.numFrames = uint32_t(n);
            // The host's position is for the first frame of the call, so each later piece adds the
            // beats passed since then.
            piece.songPosition = float(position + beatsPerFrame * begin);
            processor_->Process(&piece);
            // Each piece starts with an empty event list, so messages already rendered do not
            // sound again in the next one.
            processor_->ClearEvents();
        }
        events_.clear();
    }

    // Saves id and value pairs for the plain parameters. The caller gets a pointer into chunk_,
    // not a copy, so the next request replaces what it points to.
    VstIntPtr GetChunk(void** out) {
        if (!out || !processor_)
            return 0;
        PluginState state;
        std::lock_guard<std::mutex> lock(mutex_);
        for (uint32_t id = 0; id < names_.size(); ++id) {
            if (names_[id].empty() || takesBytes_[id] || notSaved_[id] || id == presetLoading_)
                continue;
            float v = 0.0f;
            // A value outside 0..1 is left out instead of clamped, so the chunk does not hold a
            // value the library never reported.
            if (processor_->GetParameter(id, &v) && std::isfinite(v) && v >= 0.0f && v <= 1.0f)
                state.values.push_back({id, v});
        }
        chunk_ = state.Encode();
        *out = chunk_.data();
        return VstIntPtr(chunk_.size());
    }

    VstIntPtr SetChunk(const char* data, VstIntPtr size) {
        if (!processor_ || !data || size <= 0) {
            std::fprintf(stderr, "Tessel ZANDRA: state refused: empty chunk\n");
            return 0;
        }
        PluginState state;
        std::string reason;
        // The plug-in saves no byte values: none is taken back.
        const auto noBytes = [](uint32_t, const std::string&) { return false; };
        // Decoding goes into a local state before the processor is touched, so a refused chunk
        // leaves the current sound as it was.
        if (!PluginState::Decode(data, size_t(size), uint32_t(names_.size()), noBytes, state, reason)) {
            std::fprintf(stderr, "Tessel ZANDRA: state refused: %s\n", reason.c_str());
            return 0;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // The preset loading parameter is held at 1 while the values go in and returned to 0
        // afterwards. Its own record is skipped in the loop, since a stored value could end the
        // loading state halfway.
        if (presetLoading_ != UINT32_MAX)
            processor_->SetParameter(presetLoading_, 1.0f);
        // A record that passes its value on to other ids goes before them,
        // so each keeps the value the chunk holds.
        for (const PluginState::Value& v : state.ValuesInRestoreOrder())
            if (v.id != presetLoading_ && !takesBytes_[v.id])
                processor_->SetParameter(v.id, v.value);
        if (presetLoading_ != UINT32_MAX)
            processor_->SetParameter(presetLoading_, 0.0f);
        return 1;
    }

    void StartIdle() {
        // A repeated effOpen finds the thread joinable and returns; assigning over a running
        // std::thread would terminate the process.
        if (!processor_ || idleThread_.joinable())
            return;
        idleStop_ = false;
        try {
            idleThread_ = std::thread([this] { IdleLoop(); });
        } catch (const std::system_error& e) {
            // A failed start is only reported: the effect stays open without idle work, and Close
            // copes with the missing thread.
            std::fprintf(stderr, "Tessel ZANDRA: no thread for the engine's idle work: %s\n", e.what());
        }
    }
    void IdleLoop() {
        std::unique_lock<std::mutex> lock(idleMutex_);
        while (!idleStop_) {
            // The lock is released during the library's work so Close can set the stop flag
            // without waiting for it. The wait then checks the flag first and returns at once if
            // it is set.
            lock.unlock();
            processor_->DoIdleWork();
            lock.lock();
            idleWake_.wait_for(lock, std::chrono::milliseconds(kIdleIntervalMs), [this] { return idleStop_; });
        }
    }
    // Runs on effClose and again from the destructor; the second pass finds no thread and a null
    // processor and does nothing. It also serves an instance whose Create failed.
    void Close() {
        {
            std::lock_guard<std::mutex> lock(idleMutex_);
            // Set under the mutex so the change cannot fall between the idle thread's check and
            // its sleep, which would miss the wake-up.
            idleStop_ = true;
        }
        idleWake_.notify_all();
        // The thread must have ended before the processor is terminated and deleted, because
        // IdleLoop uses processor_ without a check.
        if (idleThread_.joinable())
            idleThread_.join();
        if (processor_) {
            processor_->Terminate();
            delete processor_;
            processor_ = nullptr;
        }
    }

    AEffect effect_;
    audioMasterCallback host_;
    Processor::IProcessorFactory* factory_;
    // Owned here: made in Create, deleted in Close, null outside that span.
    Processor::IProcessor_V9* processor_ = nullptr;
    Callback callback_;
    std::vector<std::string> names_;  // by id
    // 1 where tzhost::TakesBytes matches the name. Such parameters have no number to set, so
    // SetParameter and both chunk methods pass them over.
    std::vector<uint8_t> takesBytes_;
    std::vector<uint8_t> notSaved_;
    // UINT32_MAX means the library has no such parameter, and SetChunk then restores without the
    // bracket.
    uint32_t presetLoading_ = UINT32_MAX;
    // The order is top, left, bottom, right, so the height comes before the width.
    ERect rect_{0, 0, kEditorHeight, kEditorWidth};
    bool editorOpen_ = false;

    // Audio thread.
    double rate_ = kDefaultRate;
    int32_t blockSize_ = 1;
    VstIntPtr maxFrames_ = 0;
    std::vector<MidiEvent> events_;  // capacity kMaxEvents, reserved up front

    // Held by GetChunk and SetChunk while they read or write the parameters and chunk_. The audio
    // path does not take it.
    std::mutex mutex_;
    std::vector<char> chunk_;  // the last chunk handed out, valid until the next request

    // Guards idleStop_ alone and is separate from mutex_, so the idle loop and chunk requests do
    // not wait for each other's lock.
    std::mutex idleMutex_;
    std::condition_variable idleWake_;
    bool idleStop_ = false;
    std::thread idleThread_;
};

// The engine library goes when the image is unloaded.
struct ImageLifetime {
    // Runs as a static destructor. Effects must be closed by then, since Close still calls into
    // the library's processor.
    ~ImageLifetime() { vst3plugin::UnloadEngine(); }
} gImageLifetime;

AEffect* CreateEffect(audioMasterCallback host) {
    if (!host)
        return nullptr;
    // Asked with a null effect because none exists yet. A host that answers 0 to the version
    // request is refused.
    if (host(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) == 0)
        return nullptr;
    Processor::IProcessorFactory* engine = vst3plugin::EngineFactory();
    if (!engine)
        return nullptr;
    auto* plugin = new TesselVST2(host, engine);
    if (!plugin->Create()) {
        // Create failed, so the host never gets the record and will send no effClose; the instance
        // has to be freed here.
        delete plugin;
        return nullptr;
    }
    return plugin->Effect();
}

}  // namespace
}  // namespace Quillon::vst2plugin

#define TZ_EXPORT extern "C" __attribute__((visibility("default")))

TZ_EXPORT AEffect* VSTPluginMain(audioMasterCallback host) { return Quillon::vst2plugin::CreateEffect(host); }
// The older entry name; the same effect.
TZ_EXPORT AEffect* main_plugin(audioMasterCallback host) __asm__("main");
// C++ reserves the name main, so the function has another name and the asm label sets its symbol.
// The label stands on a separate declaration because compilers do not accept it on a definition.
TZ_EXPORT AEffect* main_plugin(audioMasterCallback host) { return Quillon::vst2plugin::CreateEffect(host); }
