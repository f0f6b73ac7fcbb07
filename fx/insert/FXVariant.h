#pragma once
#include <cstdint>
#include <vector>
#include <string>

#include "dsp/framework/EmptyModule.h"
#include "dsp/framework/ModuleAdapters.h"
#include "dsp/framework/ModuleVariant.h"
#include "fx/insert/BitCrusher.h"
#include "fx/insert/Compressor.h"
#include "fx/insert/DistoContainer.h"
#include "fx/insert/InsertEffectParameters.h"
#include "fx/insert/ParamEq.h"
#include "fx/master/Reverb.h"
#include "fx/modulation-delay-filter/Chorus.h"
#include "fx/modulation-delay-filter/Delay.h"
#include "fx/modulation-delay-filter/EffectParameters.h"
#include "fx/modulation-delay-filter/Flanger.h"
#include "fx/modulation-delay-filter/FlangerBelLite.h"
#include "fx/modulation-delay-filter/Juno6Chorus.h"
#include "fx/modulation-delay-filter/OctaverDelay.h"
#include "fx/modulation-delay-filter/Phaser.h"
#include "fx/modulation-delay-filter/SpaceEchoLite.h"
#include "fx/modulation-delay-filter/StereoPan.h"
#include "fx/modulation-delay-filter/SuperUnison.h"
#include "voice/MultiModeFilterPresets.h"

namespace Quillon::Processor {

// The ensemble chorus as the insert slot builds it (phase randomisation on,
// 512 cells); a type of its own and nothing else.
class JunoChorus final : public dsp::Juno6Chorus {
public:
    using Juno6Chorus::Juno6Chorus;
};

// Names the slot gives the distortion container and its two children.
struct InsertEffectDescription {
    std::string distoName = "Disto";
    std::string selectorName;  // empty: the selector adds nothing to the names
    std::string filterName = "Filter";
    bool linkOutputGain = true;
};

using FXVariantBase =
    engine::ModuleVariant<3, 2, engine::EmptyModule, dsp::MultiModeFilterPresetVesperFX,
                          engine::IgnoreInputs<dsp::ParamEq<5u>, 2u>, dsp::Compressor,
                          DistoContainer<DistoDefaultFilterModes>, engine::IOSubset<dsp::BitCrusher, 10u, 2u>,
                          dsp::Chorus, JunoChorus, engine::IgnoreInputs<dsp::StereoPan, 2u>, dsp::Phaser,
                          dsp::FlangerBelLite, dsp::Reverb, dsp::Delay, dsp::OctaverDelay, dsp::SpaceEchoLite,
                          dsp::Flanger, dsp::SuperUnison>;

// One insert slot: all seventeen alternatives by value ("ModuleType" picks the
// one that runs), bypass and fades from the framework's variant, one
// "Dry_Wet" forwarded to every effect's wet or amount parameter, and a
// tempo-sync selector for each of the eight tempo-capable effects.
//
// Flat ids: the alternatives' ids in template order (first ids in kFirstId),
// then the variant's five records (425..429), then "Dry_Wet" (430) and the
// eight "<effect>_RateType" (431..438). Inputs (106): 0, 1 audio; 2 the shared
// wet modulation, given as input 2 to every alternative but the empty one
// (the equaliser's and the panner's adapters drop it again); 3..105 one block
// per alternative, in template order.
//
// A rate type r: 0 free running, 1..3 synced with synced type r - 1; it sets
// the effect's sync switch (plain 1 or 0) and, when above 0, its synced type;
// the type keeps its last value when r is 0. Turning "Bypass" on clears the
// compressor's gain-reduction meter, whichever alternative runs.
class FXVariant final : public FXVariantBase {
public:
    enum Alternative : uint32_t {
        kEmpty,
        kFilter,
        kParamEq,
        kCompressor,
        kDisto,
        kBitCrusher,
        kChorus,
        kJunoChorus,
        kStereoPan,
        kPhaser,
        kFlangerBelLite,
        kReverb,
        kDelay,
        kOctaverDelay,
        kTapeEcho,
        kFlanger,
        kSuperUnison,
    };
    static constexpr uint32_t kFirstId[kNumAlternatives] = {0,   1,   19,  48,  71,  135, 151, 167, 204,
                                                            240, 272, 306, 324, 337, 384, 398, 416};
    enum SlotParam : uint32_t {
        kModuleType = 425,
        kBypass,
        kCopyOnBypass,
        kCrossfadeOnBypass,
        kFadeOnModuleChange,
        kDryWet,  // 430
        kDelayRateType,
        kOctaverDelayRateType,
        kStereoPanRateType,
        kChorusRateType,
        kJuno6ChorusRateType,
        kPhaserRateType,
        kFlangerBelLiteRateType,
        kFlangerRateType,  // 438
        kNumParams,        // 439
    };
    static constexpr uint32_t kNumSlotInputs = 106;
    static constexpr uint32_t kFeedbackValues = 8;

    // seed 0: every random generator of the alternatives seeds itself;
    // otherwise they are seeded from it, reproducibly.
    explicit FXVariant(const std::string& name, uint32_t seed = 0,
                       const InsertEffectDescription& description = InsertEffectDescription());

    bool UpdateParameters(const dsp::ProcessContext& context) override;

    // The alternative that runs in the next block: "ModuleType", or the one
    // still fading out while "FadeOnModuleChange" is on.
    uint64_t GetRunningAlternative() noexcept;
    // Normalised value behind the slot's modulation destination j (0..7) for
    // the editor, chosen by the running alternative; 0 for other j.
    float GetFeedbackValue(uint32_t j);
    // Whether the slot itself writes slot id `id`: the sync switch and synced
    // type of the effects its eight rate types drive (and the ids an effect
    // forwards them to), and the compressor's gain-reduction read-out it
    // clears on "Bypass".
    bool IsWrittenBySlot(uint32_t id) const noexcept { return id < writtenBySlot_.size() && writtenBySlot_[id]; }

private:
    float Read(uint32_t alternative, uint32_t id) { return GetParameter(kFirstId[alternative] + id); }
    void ApplyInsertRanges();
    void MarkWrittenBySlot();

    std::vector<bool> writtenBySlot_;
};

// Finishes alternatives 16..2 of a slot after their constructors (the
// framework builds them last first): the adapters' declared channel counts
// and the ensemble chorus's type. Then the slot's constructor adds its own
// records and redefines the alternatives' ranges for insert use.
void BuildInsertEffectAlternatives(FXVariant& slot);

}  // namespace Quillon::Processor
