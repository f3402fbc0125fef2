/*
 * Declares the effect's controls to the host from the renderer's parameter table. For each entry
 * the setup command zeroes a definition, picks the host's type, copies the name, fills the members
 * that type uses and hands the result over. Strings take a detour through a table indexed by
 * language and id, where they are found again by address.
 */
#include "host/Params.h"

#include <cstring>
#include <string_view>

namespace {

using brevan::ControlType;
using brevan::EffectParameter;
using brevan::EffectParameterAt;

constexpr const A_char* Name(ParamIndex index) { return EffectParameterAt(index).name; }
constexpr const A_char* Choices(ParamIndex index) { return EffectParameterAt(index).choices; }

// Language by language: entry = language * StrCount + id. The strings are the effect
// table's own, so a popup's namesptr and its table entry are one address.
const A_char* const localTable[static_cast<A_long>(LanguageCount) * StrCount] = {
    "",
    Name(ParamFloorPosition),
    Name(ParamReflectionAngle),
    Name(ParamReflectionDistance),
    Name(ParamReflectionFalloff),
    Name(ParamSkew),
    Name(ParamTint),
    Name(ParamOpacity),
    Name(ParamBlurAmount),
    Name(ParamBlurOffset),
    Name(ParamBlurFalloff),
    Name(ParamBlurType),
    Choices(ParamBlurType),
    Name(ParamBlendStyle),
    Choices(ParamBlendStyle),
};

// Evaluated by the compiler, so a name that is too long stops the build. One of exactly
// PF_MAX_EFFECT_NAME_LEN characters passes; size() leaves out the terminator, which needs a byte
// of its own.
constexpr bool NamesFit() {
    for (const EffectParameter& parameter : brevan::EffectParameters)
        if (std::string_view(parameter.name).size() > PF_MAX_EFFECT_NAME_LEN) return false;
    return true;
}
static_assert(NamesFit(), "every name is copied into the definition's name field");

// The id under which the table holds text, one of its own strings.
StringID StringOf(const A_char* text) {
    // Compares addresses, not characters: equal text stored elsewhere is not found and ends as
    // StrNone.
    for (A_long id = StrNone; id < StrCount; ++id)
        if (localTable[id] == text) return static_cast<StringID>(id);
    return StrNone;
}

PF_ParamType TypeOf(ControlType type) {
    switch (type) {
        case ControlType::Point: return PF_Param_POINT;
        case ControlType::Angle: return PF_Param_ANGLE;
        case ControlType::Slider: return PF_Param_FLOAT_SLIDER;
        case ControlType::Colour: return PF_Param_COLOR;
        case ControlType::Popup: return PF_Param_POPUP;
    }
    // Reached only by a value that none of the five cases names; FillMembers then fills nothing.
    return PF_Param_LAYER;
}

// u is a union, so the case taken here has to agree with TypeOf. Members not set here keep the
// zeros ParamsSetup put there.
void FillMembers(PF_ParamDef& def, const EffectParameter& parameter) {
    switch (parameter.type) {
        case ControlType::Point:
            // The host reads a point default as a percentage of the layer.
            def.u.td.x_value = def.u.td.x_dephault = brevan::DefaultFixed(parameter.defaultValue);
            def.u.td.y_value = def.u.td.y_dephault = brevan::DefaultFixed(parameter.defaultY);
            break;
        case ControlType::Angle:
            def.u.ad.value = def.u.ad.dephault = brevan::DefaultFixed(parameter.defaultValue);
            break;
        case ControlType::Slider: {
            PF_FloatSliderDef& fs = def.u.fs_d;
            // The valid range bounds what can be typed in, the slider range only how far the
            // slider drags.
            fs.valid_min = parameter.valid.min;
            fs.valid_max = parameter.valid.max;
            fs.slider_min = parameter.slider.min;
            fs.slider_max = parameter.slider.max;
            fs.dephault = parameter.defaultValue;
            fs.value = parameter.defaultValue;
            fs.precision = parameter.precision;
            fs.display_flags = parameter.percent ? PF_ValueDisplayFlag_PERCENT : PF_ValueDisplayFlag_NONE;
            break;
        }
        case ControlType::Colour: {
            const brevan::Pixel8 colour = parameter.defaultColour;
            def.u.cd.value = def.u.cd.dephault = PF_Pixel{colour.alpha, colour.red, colour.green, colour.blue};
            break;
        }
        case ControlType::Popup:
            // Popup values count from 1 in the host, so a default of 1 selects the first choice.
            def.u.pd.value = def.u.pd.dephault = static_cast<A_long>(parameter.defaultValue);
            def.u.pd.num_choices = static_cast<A_short>(brevan::ChoiceCount(parameter));
            // The host keeps the pointer, not a copy: the table lives as long as the module.
            def.u.pd.namesptr = GetString(StringOf(parameter.choices), LanguageDefault);
            break;
    }
}

}  // namespace

const A_char* GetString(StringID id, StringLanguage language) {
    if (id < 0 || id >= StrCount || language != LanguageDefault) return localTable[StrNone];
    // StrCount is 15, so language 0 and StrBlurType (11) give entry 0 * 15 + 11 = 11. A new
    // StringID therefore needs its string at the same position in localTable.
    return localTable[static_cast<A_long>(language) * StrCount + id];
}

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data) {
    if (in_data == nullptr || out_data == nullptr) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    if (in_data->inter.add_param == nullptr || in_data->utils == nullptr || in_data->utils->ansi.strcpy == nullptr)
        return PF_Err_INVALID_CALLBACK;

    // The -1 passed to add_param appends, so a parameter's position comes from the order of this
    // loop. CheckoutParamValue later asks by ParamIndex, and the table's order has to match it.
    for (const EffectParameter& parameter : brevan::EffectParameters) {
        PF_ParamDef def;
        std::memset(&def, 0, sizeof def);
        def.param_type = TypeOf(parameter.type);
        in_data->utils->ansi.strcpy(def.name, GetString(StringOf(parameter.name), LanguageDefault));
        FillMembers(def, parameter);
        def.uu.id = parameter.index;
        // A refusal leaves the rest undeclared and num_params as it was.
        if (const PF_Err err = in_data->inter.add_param(in_data->effect_ref, -1, &def); err != PF_Err_NONE) return err;
    }
    // The host's count includes the input layer at index 0, which is not added here.
    out_data->num_params = ParamCount;
    return PF_Err_NONE;
}
