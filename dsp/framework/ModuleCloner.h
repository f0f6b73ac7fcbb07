#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dsp/framework/Module.h"
#include "dsp/framework/ModuleParam.h"

namespace Quillon::engine {

// 0: the copies always run, one per voice channel group.
// 1: switchable: poly runs the copies on groups 0..N-1; mono runs copy 0 alone on
//    an extra group N (the context then carries N + 1 groups).
enum ClonerMode : uint32_t {
    PolyOnly = 0,
    PolyOrMono = 1,
};

// N per-voice copies of module T held by value, sharing one parameter set: every
// set reaches all copies, each copy keeps its own signal state, and copy k runs
// on channel group k (inputs k*Ti.., outputs k*To.., Ti/To being T's counts).
//
// The cloner keeps its own mirror of T's records (copied from copy 0 after the
// copies are built, so names, mappings and defaults match) with one changed flag
// each; reads go to the mirror, and a set that the copies pass on to other ids
// of theirs (T's own linked records) brings those ids' mirror records to copy
// 0's values. Records appended with AddParameters after T's are the cloner's
// own (set and read, not forwarded).
//
// Process needs exactly N (mode 0) or N + 1 (mode 1) groups and returns the AND
// of the copies' block-protocol results; any other channel count runs nothing.
// Nothing is allocated after construction. `Reserved` is kept for the template
// signature the module tree spells (always 0).
template <class T, uint32_t N = 16, uint32_t Mode = ClonerMode::PolyOnly, uint32_t Reserved = 0>
class ModuleCloner : public dsp::Module {
    static_assert(Mode == PolyOnly || Mode == PolyOrMono, "unknown cloner mode");
    static constexpr uint32_t kGroups = Mode == PolyOrMono ? N + 1 : N;

public:
    // Cloner named `name`; every copy built as T(cloneArgs...).
    template <class... Args>
    explicit ModuleCloner(const std::string& name, const Args&... cloneArgs)
        : Module(name, 0, 0), clones_(MakeClones(std::make_index_sequence<N>{}, cloneArgs...)) {
        numInputs = kGroups * clones_[0].numInputs;
        numOutputs = kGroups * clones_[0].numOutputs;
        const uint32_t count = clones_[0].GetNumParameters();
        params.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            const dsp::ModuleParam* r = clones_[0].GetParameterRecord(i);
            params.push_back(r ? *r : dsp::ModuleParam(std::string()));
        }
        cloneParamCount_ = count;
        changed_.assign(params.size(), 0);
    }

    T& GetClone(uint32_t k) noexcept { return clones_[k]; }
    const T& GetClone(uint32_t k) const noexcept { return clones_[k]; }
    static constexpr uint32_t GetCloneCount() noexcept { return N; }

    // Mode 1: poly (true at construction) runs the N copies, mono copy 0 alone.
    // clang-format off
    void SetPoly(bool poly)
        requires(Mode == PolyOrMono)
    {
        // clang-format on
        poly_ = poly ? 1 : 0;
    }
    bool IsPoly() const noexcept { return Mode == PolyOnly || poly_ != 0; }
    // Mode 1: 16 bytes the owner keeps with the cloner.
    std::array<uint8_t, 16> ownerData{};

    // --- Module protocol -------------------------------------------------------
    void Init(uint32_t blockSize, float sampleRate) override {
        for (T& c : clones_)
            c.Init(blockSize, sampleRate);
        DoInit(blockSize, sampleRate);
        DoReset(true);
        resetPending = 1;
        refreshAllParameters = 1;
    }
    void Terminate() override {
        for (T& c : clones_)
            c.Terminate();
    }
    void Reset(bool hard) override {
        for (T& c : clones_)
            c.Reset(hard);
        DoReset(hard);
        resetPending = 1;
        if (hard)
            refreshAllParameters = 1;
    }
    void DoInit(uint32_t, float) override {}
    void DoReset(bool) override {}
    bool UpdateParameters(const dsp::ProcessContext&) override { return true; }

    bool SetParameter(uint32_t id, float normalised) override {
        if (id >= params.size() || std::isnan(normalised))
            return false;
        normalised = std::clamp(normalised, 0.0f, 1.0f);
        if (id < cloneParamCount_) {
            for (T& c : clones_)
                c.SetParameter(id, normalised);
            MirrorLinkedRecords(id);
        }
        if (params[id].SetNormalizedTracked(normalised, changed_[id]))
            anyChanged_ = 1;
        return true;
    }
    bool SetParameterPlain(uint32_t id, float plain) override {
        if (id >= params.size() || std::isnan(plain))
            return false;
        if (id < cloneParamCount_) {
            for (T& c : clones_)
                c.SetParameterPlain(id, plain);
            MirrorLinkedRecords(id);
        }
        if (params[id].SetPlainTracked(plain, changed_[id]))
            anyChanged_ = 1;
        return true;
    }
    float GetParameter(uint32_t id) override { return id < params.size() ? params[id].GetNormalizedValue() : 0.0f; }
    void GetParameterName(uint32_t id, dsp::ParameterNameSink& out) override {
        if (id >= params.size())
            return;
        if (!name.empty()) {
            out.Append(name);
            out.Append("_", 1);
        }
        if (id < cloneParamCount_)
            clones_[0].GetParameterName(id, out);
        else
            out.Append(params[id].GetName());
    }
    void SetAllParametersChanged(bool changed) override {
        if (anyChanged_ || changed)
            std::fill(changed_.begin(), changed_.end(), uint8_t(changed ? 1 : 0));
        anyChanged_ = changed ? 1 : 0;
    }
    uint32_t GetNumParameters() const override { return uint32_t(params.size()); }
    dsp::ModuleParam* GetParameterRecord(uint32_t id) override { return id < params.size() ? &params[id] : nullptr; }
    // The copies share their numbering and their links: copy 0 answers for all.
    void VisitLinkedIds(uint32_t id, dsp::IdVisitor& visit) override {
        if (id < cloneParamCount_)
            clones_[0].VisitLinkedIds(id, visit);
    }
    bool RedefineParameter(uint32_t id, uint32_t kind, bool inverted, float min, float max, float curve,
                           float curve2) override {
        if (id >= params.size())
            return false;
        if (id < cloneParamCount_)
            for (T& c : clones_)
                c.RedefineParameter(id, kind, inverted, min, max, curve, curve2);
        params[id].Redefine(kind, inverted, min, max, curve, curve2);
        changed_[id] = 1;
        anyChanged_ = 1;
        return true;
    }
    using Module::SetParameterStepCount;
    bool SetParameterStepCount(uint32_t id, uint32_t count, float start, float step) override {
        if (id >= params.size())
            return false;
        if (id < cloneParamCount_)
            for (T& c : clones_)
                c.SetParameterStepCount(id, count, start, step);
        params[id].MakeStepped(count, start, step);
        changed_[id] = 1;
        anyChanged_ = 1;
        return true;
    }
    // Appends records of the cloner's own after T's (construction time).
    void AddParameters(const std::vector<dsp::ModuleParam>& records) {
        params.insert(params.end(), records.begin(), records.end());
        changed_.resize(params.size(), 0);
    }
    bool IsParameterChanged(uint32_t id) const noexcept { return refreshAllParameters || changed_[id]; }

    bool Process(const dsp::ProcessContext& context) override {
        if (!HasExactGroups(context))
            return false;
        if (!IsPoly())
            return RunClone(context, 0, N);
        bool all = true;
        for (uint32_t k = 0; k < N; ++k)
            all = RunClone(context, k, k) && all;
        return all;
    }

    // Runs only the listed copies (voice indices) through the block protocol,
    // after the cloner's own update; in mono mode copy 0 runs once on group N.
    // Clears the cloner's own pending and changed flags at the end.
    bool ProcessVoices(const dsp::ProcessContext& context, uint32_t count, const uint32_t* voices) {
        UpdateParameters(context);
        if (context.numInputs > numInputs || context.numOutputs > numOutputs)
            return false;
        bool all = HasExactGroups(context);
        if (all) {
            if (!IsPoly()) {
                all = RunClone(context, 0, N);
            } else {
                for (uint32_t i = 0; i < count; ++i)
                    if (voices[i] < N)
                        all = RunClone(context, voices[i], voices[i]) && all;
            }
        }
        resetPending = 0;
        refreshAllParameters = 0;
        SetAllParametersChanged(false);
        return all;
    }

    std::vector<dsp::ModuleParam> params;

private:
    // One prvalue per copy, so T need be neither copyable nor movable; the
    // index only expands the pack (no helper instantiated per copy).
    template <size_t... I, class... Args>
    static std::array<T, N> MakeClones(std::index_sequence<I...>, const Args&... args) {
        return {{((void)I, T(args...))...}};
    }
    // A copy's own record passes its value on to other ids inside every copy,
    // past the cloner's setters: their shared records take copy 0's values,
    // so that reading one returns what the copies hold.
    void MirrorLinkedRecords(uint32_t id) {
        struct Mirror final : dsp::IdVisitor {
            explicit Mirror(ModuleCloner& owner) : cloner(owner) {}
            void Visit(uint32_t target) override {
                if (target < cloner.cloneParamCount_)
                    cloner.params[target].StoreNormalized(cloner.clones_[0].GetParameter(target));
            }
            ModuleCloner& cloner;
        } mirror(*this);
        clones_[0].VisitLinkedIds(id, mirror);
    }
    bool HasExactGroups(const dsp::ProcessContext& c) const noexcept {
        return c.numInputs == numInputs && c.numOutputs == numOutputs;
    }
    // Copy k on channel group g.
    bool RunClone(const dsp::ProcessContext& context, uint32_t k, uint32_t g) {
        T& c = clones_[k];
        dsp::ProcessContext sub = context;
        sub.inputs = c.numInputs ? context.inputs + size_t(g) * c.numInputs : context.inputs;
        sub.numInputs = c.numInputs;
        sub.outputs = c.numOutputs ? context.outputs + size_t(g) * c.numOutputs : context.outputs;
        sub.numOutputs = c.numOutputs;
        return c.RunBlock(sub);
    }

    std::vector<uint8_t> changed_;
    uint8_t anyChanged_ = 0;
    uint8_t poly_ = 1;
    uint32_t cloneParamCount_ = 0;
    std::array<T, N> clones_;
};

}  // namespace Quillon::engine
