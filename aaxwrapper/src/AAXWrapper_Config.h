#pragma once
// The wrapper's fixed configuration, one value each for the whole bundle.
#include "aaxwrapper/interfaces/aax/AAX.h"

// Base name of the hosted plug-in bundle; also the effect, package and MIDI
// node name.
inline constexpr const char* VST_PLUGIN_NAME = "Tessel ZANDRA";
// Extension of the hosted plug-in bundle: "vst3" or "vst". The product is
// built for "vst3"; a second build for tests sets TZ_WRAPPER_FILE_EXTENSION.
#ifdef TZ_WRAPPER_FILE_EXTENSION
inline constexpr const char* file_extension = TZ_WRAPPER_FILE_EXTENSION;
#else
inline constexpr const char* file_extension = "vst3";
#endif
// Effect identifier given to the host's collection.
inline constexpr const char* cWrapper_EffectID = "com.quillon.aax.tesselzandra";
inline constexpr const char* cWrapper_Version = "1.4.6";
inline constexpr const char* cWrapper_Revision = "tz-2.0.0";
inline constexpr const char* cWrapper_ManufacturerName = "Quillon";
inline constexpr AAX_CTypeID cWrapper_ManufacturerID = AAX_FourCC("Quil");
// Product id and native plug-in id; also the product state chunk's id.
inline constexpr AAX_CTypeID cWrapper_ProductID = AAX_FourCC("TZAN");
inline constexpr uint32_t cWrapper_PackageVersion = 1;
