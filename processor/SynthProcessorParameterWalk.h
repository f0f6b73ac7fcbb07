#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/ModuleParam.h"

namespace Quillon::Processor::details {

// Plain value of a parameter by flat id without a virtual call per level.
//
// A container goes down its children's id ranges in template order (a chain of
// range tests generated for its child types) and then addresses its own
// records; a module with a walk of its own (GetParameterValue(id, out)) answers
// through it; a leaf module or a per-voice cloner answers from its record
// vector (a cloner's records hold the value shared by all its copies).
// Reading converts and caches the plain value (ModuleParam::GetValue) but
// changes no value or changed flag. An id beyond the records writes nothing.
// Audio thread: no allocation.

template <class M>
concept HasValueWalk = requires(M& m, uint32_t id, float& out) {
    { m.GetParameterValue(id, out) } -> std::same_as<void>;
};

template <class M>
concept HasRecordVector = requires(M& m, size_t i) {
    { m.params[i] } -> std::same_as<dsp::ModuleParam&>;
    { m.params.size() } -> std::convertible_to<size_t>;
};

template <class M>
void ReadParameterValue(M& module, uint32_t id, float& out) noexcept {
    if constexpr (HasValueWalk<M>) {
        module.GetParameterValue(id, out);
    } else if constexpr (HasRecordVector<M>) {
        if (id < module.params.size())
            out = module.params[id].GetValue();
    } else {
        static_assert(HasValueWalk<M> || HasRecordVector<M>, "module without a parameter value walk");
    }
}

template <class... Children, size_t... I>
void WalkParameterValue(dsp::ModuleContainer<Children...>& container, uint32_t id, float& out,
                        std::index_sequence<I...>) noexcept {
    const bool inChild =
        ((id < container.FirstChildId(I + 1)
              ? (ReadParameterValue(container.template Child<I>(), id - container.FirstChildId(I), out), true)
              : false) ||
         ...);
    if (inChild)
        return;
    const uint32_t own = id - container.FirstOwnId();
    if (id >= container.FirstOwnId() && own < container.additional.Size())
        out = container.additional.params[own].GetValue();
}

template <class... Children>
void WalkParameterValue(dsp::ModuleContainer<Children...>& container, uint32_t id, float& out) noexcept {
    WalkParameterValue(container, id, out, std::index_sequence_for<Children...>{});
}

}  // namespace Quillon::Processor::details
