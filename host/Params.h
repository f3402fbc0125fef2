// The effect's twelve parameters and the user-interface strings they are named from.
#pragma once

#include "host/HostInterface.h"
#include "renderer/EffectParameters.h"

// Position in the host's parameter list (ParamFloorPosition to ParamBlendStyle, and
// ParamCount), from the effect's table.
using brevan::ParamIndex;
using enum brevan::ParamIndex;

// The string order is not the parameter order: Blur Type and its choices follow the
// three blur sliders.
enum StringID : A_long {
    StrNone = 0,
    StrFloorPosition,
    StrReflectionAngle,
    StrReflectionDistance,
    StrReflectionFalloff,
    StrSkew,
    StrTint,
    StrOpacity,
    StrBlurAmount,
    StrBlurOffset,
    StrBlurFalloff,
    StrBlurType,
    StrBlurTypeChoices,
    StrBlendStyle,
    StrBlendStyleChoices,
    StrCount,
};

enum StringLanguage : A_long { LanguageDefault = 0, LanguageCount };

// The table's string for id in language; the empty string for an id or language the
// table does not have.
const A_char* GetString(StringID id, StringLanguage language);

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data);
