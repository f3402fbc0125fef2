#include "host/Params.h"

#include <cstring>

namespace {

// Language by language: entry = language * StrCount + id.
const A_char* const localTable[static_cast<A_long>(LanguageCount) * StrCount] = {
    "",
    "Floor Position",
    "Reflection Angle",
    "Reflection Distance",
    "Reflection Falloff",
    "Skew",
    "Tint",
    "Opacity",
    "Blur Amount",
    "Blur Offset",
    "Blur Falloff",
    "Blur Type",
    "Directional|Falloff",
    "Blend Style",
    "Composite|Behind Original|Reflection Only",
};

struct FloatSlider {
    PF_FpShort validMin, validMax, sliderMin, sliderMax, dephault;
    A_short precision;
    A_short displayFlags;
};

// One row of the declarations. Only the members of the row's type are read.
struct ParamRow {
    ParamIndex index;
    PF_ParamType type;
    StringID name;
    FloatSlider slider;
    A_short numChoices;
    StringID choices;
};

constexpr A_short Percent = PF_ValueDisplayFlag_PERCENT;
constexpr A_short Plain = PF_ValueDisplayFlag_NONE;

// In declaration order. Blur Amount accepts more than its slider shows.
const ParamRow Declarations[ParamCount - 1] = {
    {ParamFloorPosition, PF_Param_POINT, StrFloorPosition, {}, 0, StrNone},
    {ParamReflectionAngle, PF_Param_ANGLE, StrReflectionAngle, {}, 0, StrNone},
    {ParamReflectionDistance, PF_Param_FLOAT_SLIDER, StrReflectionDistance, {0, 100, 0, 100, 100, 1, Percent}, 0, StrNone},
    {ParamReflectionFalloff, PF_Param_FLOAT_SLIDER, StrReflectionFalloff, {0, 1, 0, 1, 0.5f, 2, Plain}, 0, StrNone},
    {ParamSkew, PF_Param_FLOAT_SLIDER, StrSkew, {-70, 70, -70, 70, 0, 1, Plain}, 0, StrNone},
    {ParamTint, PF_Param_COLOR, StrTint, {}, 0, StrNone},
    {ParamOpacity, PF_Param_FLOAT_SLIDER, StrOpacity, {0, 100, 0, 100, 100, 1, Percent}, 0, StrNone},
    {ParamBlurType, PF_Param_POPUP, StrBlurType, {}, 2, StrBlurTypeChoices},
    {ParamBlurAmount, PF_Param_FLOAT_SLIDER, StrBlurAmount, {0, 100, 0, 10, 0, 1, Plain}, 0, StrNone},
    {ParamBlurOffset, PF_Param_FLOAT_SLIDER, StrBlurOffset, {0, 100, 0, 100, 0, 1, Plain}, 0, StrNone},
    {ParamBlurFalloff, PF_Param_FLOAT_SLIDER, StrBlurFalloff, {0, 1, 0, 1, 0.5f, 2, Plain}, 0, StrNone},
    {ParamBlendStyle, PF_Param_POPUP, StrBlendStyle, {}, 3, StrBlendStyleChoices},
};

void FillMembers(PF_ParamDef& def, const ParamRow& row) {
    switch (row.type) {
        case PF_Param_POINT:
            // A point default is a percentage of the layer: the middle of its bottom edge.
            def.u.td.x_value = def.u.td.x_dephault = 50 << 16;
            def.u.td.y_value = def.u.td.y_dephault = 100 << 16;
            break;
        case PF_Param_ANGLE:
            def.u.ad.value = def.u.ad.dephault = 0;
            break;
        case PF_Param_FLOAT_SLIDER: {
            PF_FloatSliderDef& fs = def.u.fs_d;
            fs.valid_min = row.slider.validMin;
            fs.valid_max = row.slider.validMax;
            fs.slider_min = row.slider.sliderMin;
            fs.slider_max = row.slider.sliderMax;
            fs.dephault = row.slider.dephault;
            fs.value = row.slider.dephault;
            fs.precision = row.slider.precision;
            fs.display_flags = row.slider.displayFlags;
            break;
        }
        case PF_Param_COLOR:
            def.u.cd.value = def.u.cd.dephault = PF_Pixel{255, 255, 255, 255};
            break;
        case PF_Param_POPUP:
            def.u.pd.value = def.u.pd.dephault = 1;
            def.u.pd.num_choices = row.numChoices;
            // The host keeps the pointer, not a copy: the table lives as long as the module.
            def.u.pd.namesptr = GetString(row.choices, LanguageDefault);
            break;
    }
}

}  // namespace

const A_char* GetString(StringID id, StringLanguage language) {
    if (id < 0 || id >= StrCount || language != LanguageDefault) return localTable[StrNone];
    return localTable[static_cast<A_long>(language) * StrCount + id];
}

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data) {
    if (in_data == nullptr || out_data == nullptr) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    if (in_data->inter.add_param == nullptr || in_data->utils == nullptr || in_data->utils->ansi.strcpy == nullptr)
        return PF_Err_INVALID_CALLBACK;

    for (const ParamRow& row : Declarations) {
        PF_ParamDef def;
        std::memset(&def, 0, sizeof def);
        def.param_type = row.type;
        in_data->utils->ansi.strcpy(def.name, GetString(row.name, LanguageDefault));
        FillMembers(def, row);
        def.uu.id = row.index;
        // A refusal leaves the rest undeclared and num_params as it was.
        if (const PF_Err err = in_data->inter.add_param(in_data->effect_ref, -1, &def); err != PF_Err_NONE) return err;
    }
    out_data->num_params = ParamCount;
    return PF_Err_NONE;
}
