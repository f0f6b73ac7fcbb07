#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "dsp/framework/Module.h"
#include "dsp/framework/ModuleParam.h"
#include "dsp/framework/ModuleParamSet.h"

namespace Quillon::dsp {

// Constructor arguments for one child when it takes more than one:
// ModuleContainer(..., ChildArgs("Env", 3), "Osc").
template <class... A>
struct ChildArgsT {
    std::tuple<A...> args;
};
template <class... A>
ChildArgsT<std::decay_t<A>...> ChildArgs(A&&... a) {
    return {std::tuple<std::decay_t<A>...>(std::forward<A>(a)...)};
}

namespace detail {

template <class T>
struct IsChildArgs : std::false_type {};
template <class... A>
struct IsChildArgs<ChildArgsT<A...>> : std::true_type {};

// Builds a child from its initialiser as a prvalue, so children need be neither
// copyable nor movable.
template <class T, class A>
T MakeChild(A&& a) {
    if constexpr (IsChildArgs<std::decay_t<A>>::value)
        return std::make_from_tuple<T>(std::forward<A>(a).args);
    else
        return T(std::forward<A>(a));
}

// Children storage: node I derives from node I + 1 and holds child I after it,
// so the last child is constructed first and destruction runs first to last.
template <size_t I, class... Ts>
struct ChildNode {};

template <size_t I, class T, class... Rest>
struct ChildNode<I, T, Rest...> : ChildNode<I + 1, Rest...> {
    ChildNode() = default;
    template <class A, class... As>
    explicit ChildNode(A&& a, As&&... rest)
        : ChildNode<I + 1, Rest...>(std::forward<As>(rest)...), value(MakeChild<T>(std::forward<A>(a))) {}
    T value;
};

template <size_t I, class T, class... Rest>
T& GetChild(ChildNode<I, T, Rest...>& node) noexcept {
    return node.value;
}
template <size_t I, class T, class... Rest>
const T& GetChild(const ChildNode<I, T, Rest...>& node) noexcept {
    return node.value;
}

// The name query's out-of-bounds log line (out of line: the logger stays out of
// this header).
void LogParameterNameOutOfBounds(uint32_t id, uint32_t firstOwnId, uint32_t ownCount);

}  // namespace detail

// Compound module owning a fixed list of children by value, plus parameters of
// its own (`additional`), each of which may forward its value to other ids.
//
// Flat ids: child 0's ids first, then child 1's, ... in template order, then the
// A own parameters. The first id of every child is computed once at
// construction from the children's own counts; an id is routed to its child by
// a binary search over those N + 1 offsets, then to the child as a Module
// (ChildModule: no recursion per parameter, and one lookup per container type
// for every routed operation).
//
// Names: "<container name>_<child's name for the id>" (the prefix and "_" only
// when the container's name is not empty), so a full name chains the non-empty
// module names from the outermost container down to the parameter name.
//
// The container runs no child by itself: the derived class's Process builds
// sub-contexts and applies the block protocol (RunChild) to the children it
// wants, in its order. SetAllParametersChanged touches the own flags only;
// children's flags are cleared when they run.
//
// Setters clamp normalised values to [0, 1] and refuse NaN (false), as leaf
// modules do; ids beyond the container are refused (false) and ignored.
// Construction and set-up may allocate; the block path does not.
//
// Declaring a compound module (children named by the constructor; one
// initialiser per child, ChildArgs(...) when a child takes several arguments):
//
//   class Part final : public ModuleContainer<Osc, engine::ModuleCloner<Amp, 16>> {
//   public:
//       explicit Part(const std::string& name)
//           : ModuleContainer(name, 0, 2,
//                             ModuleParamSet({ModuleParam("Volume", 1, false, -60.0f, 6.0f, 0.0f, 0.0f)}),
//                             "Osc", ChildArgs("", "Amp")) {
//           LinkParameter(0, FirstChildId(1) + Amp::kGain);  // own id 0 drives every Amp's gain
//       }
//       void DoInit(uint32_t blockSize, float sampleRate) override;  // own buffers only
//       void DoReset(bool hard) override;
//       bool UpdateParameters(const ProcessContext&) override;      // own parameters only
//       bool Process(const ProcessContext& c) override {
//           ProcessContext sub = c;  // replace inputs/outputs and their counts
//           ...
//           return RunChild<0>(sub);  // block protocol on the child
//       }
//   };
template <class... Children>
class ModuleContainer : public Module {
    detail::ChildNode<0, Children...> children_;

public:
    static constexpr size_t kNumChildren = sizeof...(Children);

    // Children built by their default constructors.
    ModuleContainer(const std::string& name, uint32_t numInputs, uint32_t numOutputs, ModuleParamSet&& own)
        : Module(name, numInputs, numOutputs), additional(std::move(own)) {
        FinishConstruction();
    }
    // One initialiser per child (a value the child is constructible from, such
    // as its name, or ChildArgs(...) for several arguments).
    // clang-format off
    template <class... ChildInit>
        requires(sizeof...(ChildInit) == kNumChildren && kNumChildren > 0)
    ModuleContainer(const std::string& name, uint32_t numInputs, uint32_t numOutputs, ModuleParamSet&& own,
                    ChildInit&&... init)
        : Module(name, numInputs, numOutputs), children_(std::forward<ChildInit>(init)...),
          additional(std::move(own)) {
        // clang-format on
        FinishConstruction();
    }

    template <size_t I>
    auto& Child() noexcept {
        return detail::GetChild<I>(children_);
    }
    template <size_t I>
    const auto& Child() const noexcept {
        return detail::GetChild<I>(children_);
    }
    // f(child) for every child in template order.
    template <class F>
    void ForEachChild(F&& f) {
        ForEachChildImpl(f, std::index_sequence_for<Children...>{});
    }

    // --- Module protocol -------------------------------------------------------
    void Init(uint32_t blockSize, float sampleRate) override {
        const std::pair<uint32_t, float> child = AdjustChildInit(blockSize, sampleRate);
        ForEachChild([&](Module& c) { c.Init(child.first, child.second); });
        DoInit(blockSize, sampleRate);
        DoReset(true);
        resetPending = 1;
        refreshAllParameters = 1;
        anyParameterChanged = 1;
    }
    void Terminate() override {
        ForEachChild([](Module& c) { c.Terminate(); });
        DoTerminate();
    }
    void Reset(bool hard) override {
        ForEachChild([&](Module& c) { c.Reset(hard); });
        DoReset(hard);
        resetPending = 1;
        if (hard) {
            refreshAllParameters = 1;
            anyParameterChanged = 1;
        }
    }

    bool SetParameter(uint32_t id, float normalised) override {
        if (std::isnan(normalised))
            return false;
        normalised = std::clamp(normalised, 0.0f, 1.0f);
        if (WithChildOf(id, [&](Module& c, uint32_t local) { c.SetParameter(local, normalised); }))
            return true;
        const uint32_t own = id - firstId_[kNumChildren];
        if (own >= additional.Size())
            return false;
        if (additional.params[own].SetNormalizedTracked(normalised, ownChanged_[own]))
            anyParameterChanged = 1;
        for (const uint32_t linked : additional.links[own])
            SetParameter(linked, normalised);
        return true;
    }
    bool SetParameterPlain(uint32_t id, float plain) override {
        if (std::isnan(plain))
            return false;
        if (WithChildOf(id, [&](Module& c, uint32_t local) { c.SetParameterPlain(local, plain); }))
            return true;
        const uint32_t own = id - firstId_[kNumChildren];
        if (own >= additional.Size())
            return false;
        ModuleParam& p = additional.params[own];
        if (p.SetPlainTracked(plain, ownChanged_[own]))
            anyParameterChanged = 1;
        if (!additional.links[own].empty()) {
            const float n = p.GetNormalizedValue();
            for (const uint32_t linked : additional.links[own])
                SetParameter(linked, n);
        }
        return true;
    }
    float GetParameter(uint32_t id) override {
        if (ModuleParam* p = GetOwnOrNull(id))
            return p->GetNormalizedValue();
        float value = 0.0f;
        WithChildOf(id, [&](Module& c, uint32_t local) { value = c.GetParameter(local); });
        return value;
    }
    void GetParameterName(uint32_t id, ParameterNameSink& out) override {
        const uint32_t s = firstId_[kNumChildren];
        if (id >= s + additional.Size()) {
            detail::LogParameterNameOutOfBounds(id, s, additional.Size());
            return;
        }
        if (!name.empty()) {
            out.Append(name);
            out.Append("_", 1);
        }
        if (!WithChildOf(id, [&](Module& c, uint32_t local) { c.GetParameterName(local, out); }))
            out.Append(additional.params[id - s].GetName());
    }
    void SetAllParametersChanged(bool changed) override {
        if (anyParameterChanged || changed)
            std::fill(ownChanged_.begin(), ownChanged_.end(), uint8_t(changed ? 1 : 0));
        anyParameterChanged = changed ? 1 : 0;
    }
    uint32_t GetNumParameters() const override { return firstId_[kNumChildren] + additional.Size(); }
    ModuleParam* GetParameterRecord(uint32_t id) override {
        if (ModuleParam* p = GetOwnOrNull(id))
            return p;
        ModuleParam* record = nullptr;
        WithChildOf(id, [&](Module& c, uint32_t local) { record = c.GetParameterRecord(local); });
        return record;
    }
    // A child's id: what the child reports, in this container's numbering. An
    // own record: each linked id, then the ids that one passes the value on to
    // (a link may reach a child's own record that forwards further).
    void VisitLinkedIds(uint32_t id, IdVisitor& visit) override {
        if (WithChildOf(id, [&](Module& c, uint32_t local) {
                ShiftedIdVisitor shifted(id - local, visit);
                c.VisitLinkedIds(local, shifted);
            }))
            return;
        const uint32_t own = id - firstId_[kNumChildren];
        if (own >= additional.Size())
            return;
        for (const uint32_t linked : additional.links[own]) {
            visit.Visit(linked);
            VisitLinkedIds(linked, visit);
        }
    }
    // Retypes a child's or an own record (value back to the bottom of the new
    // range, marked changed); an own record passes the same to its linked ids.
    bool RedefineParameter(uint32_t id, uint32_t kind, bool inverted, float min, float max, float curve,
                           float curve2) override {
        return Retype(
            id,
            [&](Module& c, uint32_t local) {
                return c.RedefineParameter(local, kind, inverted, min, max, curve, curve2);
            },
            [&](ModuleParam& p) { p.Redefine(kind, inverted, min, max, curve, curve2); },
            [&](uint32_t linked) { RedefineParameter(linked, kind, inverted, min, max, curve, curve2); });
    }
    using Module::SetParameterStepCount;
    bool SetParameterStepCount(uint32_t id, uint32_t count, float start, float step) override {
        return Retype(
            id, [&](Module& c, uint32_t local) { return c.SetParameterStepCount(local, count, start, step); },
            [&](ModuleParam& p) { p.MakeStepped(count, start, step); },
            [&](uint32_t linked) { SetParameterStepCount(linked, count, start, step); });
    }

    // --- Container hooks -------------------------------------------------------
    // Runs after the children are terminated; for modules that own threads.
    virtual void DoTerminate() {}
    // Block size and rate handed to the children's Init (identity here).
    virtual std::pair<uint32_t, float> AdjustChildInit(uint32_t blockSize, float sampleRate) {
        return {blockSize, sampleRate};
    }
    // Appends own records (each with a cleared flag and no links).
    virtual void AddParameters(const std::vector<ModuleParam>& records) {
        additional.Append(records);
        ownChanged_.resize(additional.Size(), 0);
    }

    // --- Helpers for derived classes -----------------------------------------
    // Flat id of child k's first parameter; FirstChildId(kNumChildren) is the
    // first own id.
    uint32_t FirstChildId(size_t k) const noexcept { return firstId_[k]; }
    uint32_t FirstOwnId() const noexcept { return firstId_[kNumChildren]; }
    // Own record k: changed this block (or refresh-all), its values.
    bool IsOwnParameterChanged(uint32_t k) const noexcept { return refreshAllParameters || ownChanged_[k]; }
    bool AnyOwnParameterChanged() const noexcept { return refreshAllParameters || anyParameterChanged; }
    ModuleParam& OwnParam(uint32_t k) noexcept { return additional.params[k]; }
    float GetOwnParameterValue(uint32_t k) noexcept { return additional.params[k].GetValue(); }
    // Forwards own record k to flat id `target` of this container.
    void LinkParameter(uint32_t k, uint32_t target) { additional.AddLink(k, target); }
    // Applies the block protocol to child I on a sub-context.
    template <size_t I>
    bool RunChild(const ProcessContext& sub) {
        return Child<I>().RunBlock(sub);
    }
    // f(child k) for a child index known only at run time, with the child's
    // own type (k below kNumChildren). Each F adds a table of N calls: where the
    // Module interface serves, ChildModule is cheaper.
    template <class F>
    decltype(auto) VisitChild(size_t k, F&& f) {
        return VisitChildImpl(k, f, std::index_sequence_for<Children...>{});
    }
    // Child k (below kNumChildren) as a Module.
    Module& ChildModule(size_t k) noexcept { return ChildModuleImpl(k, std::index_sequence_for<Children...>{}); }
    // Recomputes the first ids after a child's parameter count changed during
    // the derived class's construction.
    void RefreshParameterLayout() {
        size_t k = 0;
        firstId_[0] = 0;
        ForEachChild([&](Module& c) {
            firstId_[k + 1] = firstId_[k] + c.GetNumParameters();
            ++k;
        });
    }

    ModuleParamSet additional;
    uint8_t anyParameterChanged = 0;

protected:
    std::vector<uint8_t> ownChanged_;

private:
    // A child's ids moved by the child's first id.
    class ShiftedIdVisitor final : public IdVisitor {
    public:
        ShiftedIdVisitor(uint32_t offset, IdVisitor& inner) : offset_(offset), inner_(inner) {}
        void Visit(uint32_t id) override { inner_.Visit(offset_ + id); }

    private:
        uint32_t offset_;
        IdVisitor& inner_;
    };

    void FinishConstruction() {
        RefreshParameterLayout();
        ownChanged_.assign(additional.Size(), 0);
        additional.links.resize(additional.Size());
    }
    template <class F, size_t... I>
    void ForEachChildImpl(F& f, std::index_sequence<I...>) {
        (f(Child<I>()), ...);
    }
    template <size_t... I>
    Module& ChildModuleImpl(size_t k, std::index_sequence<I...>) noexcept {
        Module* const children[] = {&Child<I>()...};
        return *children[k];
    }
    template <class F, size_t... I>
    decltype(auto) VisitChildImpl(size_t k, F& f, std::index_sequence<I...>) {
        using R = decltype(f(Child<0>()));
        using Fn = R (*)(ModuleContainer&, F&);
        static constexpr Fn kTable[] = {
            [](ModuleContainer& self, F& fn) -> R { return fn(self.template Child<I>()); }...};
        return kTable[k](*this, f);
    }
    // f(child, local id) when flat id `id` belongs to a child; false otherwise.
    template <class F>
    bool WithChildOf(uint32_t id, F&& f) {
        if constexpr (kNumChildren == 0) {
            return false;
        } else {
            if (id >= firstId_[kNumChildren])
                return false;
            const size_t k = FindChild(id);
            f(ChildModule(k), id - firstId_[k]);
            return true;
        }
    }
    // Index of the child owning flat id `id` (id below the first own id).
    size_t FindChild(uint32_t id) const noexcept {
        return size_t(std::upper_bound(firstId_.begin(), firstId_.end(), id) - firstId_.begin()) - 1;
    }
    ModuleParam* GetOwnOrNull(uint32_t id) noexcept {
        const uint32_t s = firstId_[kNumChildren];
        return id >= s && id - s < additional.Size() ? &additional.params[id - s] : nullptr;
    }
    template <class ChildOp, class OwnOp, class LinkOp>
    bool Retype(uint32_t id, ChildOp&& childOp, OwnOp&& ownOp, LinkOp&& linkOp) {
        bool result = false;
        if (WithChildOf(id, [&](Module& c, uint32_t local) { result = childOp(c, local); }))
            return result;
        const uint32_t own = id - firstId_[kNumChildren];
        if (own >= additional.Size())
            return false;
        ownOp(additional.params[own]);
        ownChanged_[own] = 1;
        anyParameterChanged = 1;
        for (const uint32_t linked : additional.links[own])
            linkOp(linked);
        return true;
    }

    std::array<uint32_t, kNumChildren + 1> firstId_{};
};

}  // namespace Quillon::dsp
