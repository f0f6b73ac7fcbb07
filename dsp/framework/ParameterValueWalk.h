#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "dsp/framework/ModuleCloner.h"
#include "dsp/framework/ModuleContainer.h"
#include "dsp/framework/ModuleParam.h"

namespace Quillon::dsp {

// Plain value of a parameter by flat id without a virtual call per level.
//
// The walk of a container is a chain of range tests generated for its child
// types: it goes down the children's id ranges in template order and then
// addresses the container's own records. Each child answers by the first of
// these that fits its type:
// - a module with a walk of its own (GetParameterValue(id, out)) through it;
// - a compound module (ModuleContainer, and so ModuleVariant, whose ids are its
//   alternatives' in template order followed by its own records, as its
//   GetParameter routes them) by this walk, recursively;
// - a per-voice cloner (engine::ModuleCloner) from its own record vector, the
//   mirror that holds the value shared by all copies and that its
//   GetParameter reads, whatever the copies' type;
// - a leaf module from its record vector (`params`).
// A child type that fits none of them fails to compile.
//
// Reading converts and caches the plain value (ModuleParam::GetValue) but
// changes no value and no changed flag. An id beyond the records writes
// nothing. Owner's thread (the audio thread inside a block): no allocation,
// no lock.

template <class M>
concept HasValueWalk = requires(M& m, uint32_t id, float& out) {
    { m.GetParameterValue(id, out) } -> std::same_as<void>;
};

template <class M>
concept HasRecordVector = requires(M& m, size_t i) {
    { m.params[i] } -> std::same_as<ModuleParam&>;
    { m.params.size() } -> std::convertible_to<size_t>;
};

namespace detail {
template <class... C>
std::true_type IsContainerTest(const ModuleContainer<C...>*);
std::false_type IsContainerTest(const void*);
template <class T, uint32_t N, uint32_t Mode, uint32_t Reserved>
std::true_type IsClonerTest(const engine::ModuleCloner<T, N, Mode, Reserved>*);
std::false_type IsClonerTest(const void*);
}  // namespace detail

// M is, or derives from, a ModuleContainer (variants included).
template <class M>
concept IsModuleContainer = decltype(detail::IsContainerTest(std::declval<M*>()))::value;
// M is, or derives from, an engine::ModuleCloner.
template <class M>
concept IsModuleCloner = decltype(detail::IsClonerTest(std::declval<M*>()))::value;

template <class... Children>
void WalkParameterValue(ModuleContainer<Children...>& container, uint32_t id, float& out) noexcept;

template <class M>
void ReadParameterValue(M& module, uint32_t id, float& out) noexcept {
    if constexpr (HasValueWalk<M>) {
        module.GetParameterValue(id, out);
    } else if constexpr (IsModuleContainer<M>) {
        WalkParameterValue(module, id, out);
    } else if constexpr (IsModuleCloner<M> || HasRecordVector<M>) {
        if (id < module.params.size())
            out = module.params[id].GetValue();
    } else {
        static_assert(HasValueWalk<M> || HasRecordVector<M>, "module without a parameter value walk");
    }
}

namespace detail {
template <class... Children, size_t... I>
void WalkChildren(ModuleContainer<Children...>& container, uint32_t id, float& out,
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
}  // namespace detail

template <class... Children>
void WalkParameterValue(ModuleContainer<Children...>& container, uint32_t id, float& out) noexcept {
    detail::WalkChildren(container, id, out, std::index_sequence_for<Children...>{});
}

}  // namespace Quillon::dsp
