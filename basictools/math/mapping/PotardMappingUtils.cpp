/*
 * Builds, copies and destroys the knob mapping that a holder keeps in its own storage. The variant
 * index records which class lives there: creation sets it, copying picks the class to construct by
 * it, and destruction uses it to tell built-in objects from custom ones, which are only pointed
 * at. For a built-in, active_ points into the holder itself, so a copy needs a new object and not
 * just the pointer.
 */
#include "basictools/math/mapping/PotardMappingUtils.h"

#include <new>
#include <tuple>
#include <utility>

#include "basictools/math/mapping/InversePotardMapping.h"
#include "basictools/math/mapping/PotardMappings.h"
#include "infra/CException.h"

namespace Quillon::MappingTools {

namespace {

// Built-in classes by variant index (index 0 is the empty holder).
using BuiltinMappings =
    std::tuple<void, LinearPotardMapping, ReversePotardMapping, PolynomialPotardMapping, InvPolynomialPotardMapping,
               ExponentialPotardMapping, BipolarExpPotardMapping, BipolarPolynomialPotardMapping,
               BipolarVariableCenterInvPowPotardMapping, EnveloppeTimeMapping, MixerTimeMapping, VuMeterMapping,
               HarmonicMapping, PiecewiseLinearPotardMapping, InversePotardMapping, SemiToneToFreqMapping>;

template <size_t... I>
constexpr bool AllFitInline(std::index_sequence<I...>) {
    // I + 1 skips the void entry at index 0, which has no size.
    return ((sizeof(std::tuple_element_t<I + 1, BuiltinMappings>) <= PotardMappingVariant::kStorageBytes &&
             alignof(std::tuple_element_t<I + 1, BuiltinMappings>) <= 8) &&
            ...);
}
static_assert(AllFitInline(std::make_index_sequence<15>{}), "a built-in mapping outgrew the inline storage");

// Copies the built-in mapping of `index` held at src into dst storage.
template <size_t... I>
const IPotardMapping* CopyBuiltin(int32_t index, const void* src, void* dst, std::index_sequence<I...>) {
    // The fold stops at the first class whose position equals index and copy-constructs it at dst;
    // an index outside 1..15 leaves null.
    const IPotardMapping* result = nullptr;
    (void)((index == int32_t(I + 1) ? (result = new (dst) std::tuple_element_t<I + 1, BuiltinMappings>(
                                           *static_cast<const std::tuple_element_t<I + 1, BuiltinMappings>*>(src)),
                                       true)
                                    : false) ||
           ...);
    return result;
}

constexpr const char* kSourceFile = "basictools/math/mapping/PotardMappingUtils.cpp";
constexpr int kNotFoundLine = 231;
// Kind 8: a fixed exponential curve, k and 1 / (e^k - 1).
constexpr float kFixedExpCurve = 4.4294891f;
constexpr float kFixedExpScale = 0.012064393f;

}  // namespace

PotardMappingVariant::PotardMappingVariant() noexcept { ResetToLinear(); }

PotardMappingVariant::PotardMappingVariant(const PotardMappingVariant& other) noexcept { CopyFrom(other); }

// The object lives inside the holder, so a move cannot hand over its pointer: it copies, then puts
// a linear mapping in other so that Get and Map still have an object there.
PotardMappingVariant::PotardMappingVariant(PotardMappingVariant&& other) noexcept {
    CopyFrom(other);
    other.Destroy();
    other.ResetToLinear();
}

PotardMappingVariant& PotardMappingVariant::operator=(const PotardMappingVariant& other) noexcept {
    // On self-assignment Destroy would end the very object CopyFrom is about to read.
    if (this != &other) {
        Destroy();
        CopyFrom(other);
    }
    return *this;
}

PotardMappingVariant& PotardMappingVariant::operator=(PotardMappingVariant&& other) noexcept {
    if (this != &other) {
        Destroy();
        CopyFrom(other);
        other.Destroy();
        other.ResetToLinear();
    }
    return *this;
}

PotardMappingVariant::~PotardMappingVariant() { Destroy(); }

void PotardMappingVariant::Destroy() noexcept {
    // A custom mapping is not owned, so only indices 1..15 are destructed. Clearing the index
    // afterwards makes a second call harmless.
    if (index_ > kIndexEmpty && index_ < kIndexCustom && active_)
        active_->~IPotardMapping();
    active_ = nullptr;
    index_ = kIndexEmpty;
}

void PotardMappingVariant::ResetToLinear() noexcept {
    active_ = new (Storage()) LinearPotardMapping();
    index_ = kIndexLinear;
    isAbsolute_ = 0;
}

// Any held object must be destroyed before this call, because a built-in is constructed straight
// over the storage.
void PotardMappingVariant::CopyFrom(const PotardMappingVariant& other) noexcept {
    index_ = other.index_;
    if (other.index_ == kIndexCustom)
        active_ = other.active_;
    else if (other.index_ > kIndexEmpty && other.index_ < kIndexCustom)
        active_ = CopyBuiltin(other.index_, other.storage_, Storage(), std::make_index_sequence<15>{});
    else
        active_ = nullptr;
    min_ = other.min_;
    max_ = other.max_;
    id_ = other.id_;
    id2_ = other.id2_;
    isAbsolute_ = active_ && active_->IsAbsolute() ? 1 : 0;
    inverted_ = other.inverted_;
}

// The mapping is read at once for its range, so it must not be null; the ids and the inverted flag
// stay as they were.
void PotardMappingVariant::SetCustom(const IPotardMappingCustom* mapping) noexcept {
    Destroy();
    active_ = mapping;
    index_ = kIndexCustom;
    min_ = mapping->GetMin();
    max_ = mapping->GetMax();
    isAbsolute_ = mapping->IsAbsolute() ? 1 : 0;
}

void CreatePotardMapping(PotardMappingVariant& out, uint32_t kind, int32_t id, float min, float max, float curve,
                         float curve2) {
    out.Destroy();
    out.ResetToLinear();  // what out holds if a constructor below throws
    void* s = out.Storage();
    const IPotardMapping* m = nullptr;
    // Numbered differently from kind: this must be the class's position in BuiltinMappings, since
    // CopyBuiltin casts the storage by it. Kinds 4 and 8 both give 5, and kind 13 gives 2.
    int32_t index = 0;
    switch (kind) {
    case 0:
    case 1:
        m = out.active_;
        index = 1;
        break;
    case 2:
        m = new (s) PolynomialPotardMapping(curve);
        index = 3;
        break;
    case 3:
        m = new (s) InvPolynomialPotardMapping(curve);
        index = 4;
        break;
    case 4:
        m = new (s) ExponentialPotardMapping(curve);
        index = 5;
        break;
    case 5:
        m = new (s) BipolarExpPotardMapping(curve);
        index = 6;
        break;
    case 6:
        m = new (s) BipolarPolynomialPotardMapping(curve);
        index = 7;
        break;
    case 7:
        m = new (s) BipolarVariableCenterInvPowPotardMapping(curve, curve2);
        index = 8;
        break;
    case 8:
        m = new (s) ExponentialPotardMapping(kFixedExpCurve, kFixedExpScale);
        index = 5;
        break;
    case 9:
        m = new (s) EnveloppeTimeMapping();
        index = 9;
        break;
    case 10:
        m = new (s) MixerTimeMapping();
        index = 10;
        break;
    case 11:
        m = new (s) VuMeterMapping();
        index = 11;
        break;
    case 12:
        m = new (s) HarmonicMapping(curve);
        index = 12;
        break;
    case 13:
        m = new (s) ReversePotardMapping();
        index = 2;
        break;
    case 14:
        m = new (s) PiecewiseLinearPotardMapping(curve);
        index = 13;
        break;
    case 15: {
        // Built on the stack first: min = 5 with max = 5 throws here, before the linear mapping in
        // out's storage is overwritten.
        const InversePotardMapping checked(min, max);  // throws on a bad range; out stays linear
        m = new (s) InversePotardMapping(checked);
        index = 14;
        break;
    }
    case 16:
        // GetCurve2 adds the 1 back. With curve2 = 13 the span is 12 semitones, so x = 1 gives 2 *
        // f0.
        m = new (s) SemiToneToFreqMapping(curve, curve2 - 1.0f);
        index = 15;
        break;
    default: throw CException("Potard Mapping not found.", kSourceFile, kNotFoundLine);
    }
    // Reached only when construction succeeded; after a throw the range, ids and inverted flag are
    // still the previous ones.
    out.active_ = m;
    out.index_ = index;
    // Kind 1 shares the linear mapping with kind 0 but keeps the caller's range.
    out.min_ = kind == 0 ? 0.0f : min;
    out.max_ = kind == 0 ? 1.0f : max;
    out.id_ = id;
    out.id2_ = id;
    out.isAbsolute_ = m->IsAbsolute() ? 1 : 0;
    out.inverted_ = 0;
}

}  // namespace Quillon::MappingTools
