/*
 * Fills the table of parameter definitions that a session's commands draw their values from, one
 * slot per parameter index. The table comes either from the renderer's raw record, through the
 * typed setters, or from the defaults the plug-in declared. Slots nobody fills stay zeroed.
 */
#include "standalone/hostemu/HostValues.h"

#include <cstdint>

namespace brevan::hostemu {

namespace {

// Tags the slot with its type and id before the setter writes the matching union member, so the
// two cannot disagree. An index outside the table makes at() throw std::out_of_range.
PF_ParamDef& Slot(ParameterValues& values, int index, PF_ParamType type) {
    PF_ParamDef& def = values.defs.at(static_cast<size_t>(index));
    def.param_type = type;
    def.uu.id = index;
    return def;
}

}  // namespace

void ParameterValues::setPoint(int index, PF_Fixed x, PF_Fixed y) {
    PF_ParamDef& def = Slot(*this, index, PF_Param_POINT);
    def.u.td.x_value = x;
    def.u.td.y_value = y;
}

void ParameterValues::setAngle(int index, PF_Fixed degrees) { Slot(*this, index, PF_Param_ANGLE).u.ad.value = degrees; }

void ParameterValues::setFloat(int index, double value) {
    Slot(*this, index, PF_Param_FLOAT_SLIDER).u.fs_d.value = value;
}

void ParameterValues::setColor(int index, PF_Pixel color) { Slot(*this, index, PF_Param_COLOR).u.cd.value = color; }

void ParameterValues::setPopup(int index, A_long value) { Slot(*this, index, PF_Param_POPUP).u.pd.value = value; }

// Only type, id and value are set; names, ranges and defaults stay zero, unlike in DefaultValues,
// which copies whole declarations.
ParameterValues ParameterValues::FromRaw(const RawParameterValues& raw) {
    ParameterValues values;
    values.setPoint(ParamFloorPosition, raw.floorXFixed, raw.floorYFixed);
    values.setAngle(ParamReflectionAngle, raw.angleFixed);
    values.setFloat(ParamReflectionDistance, raw.distance);
    values.setFloat(ParamReflectionFalloff, raw.falloff);
    values.setFloat(ParamSkew, raw.skew);
    // PF_Pixel is initialised by position, alpha first.
    values.setColor(ParamTint, PF_Pixel{raw.tint.alpha, raw.tint.red, raw.tint.green, raw.tint.blue});
    values.setFloat(ParamOpacity, raw.opacity);
    values.setPopup(ParamBlurType, raw.blurType);
    values.setFloat(ParamBlurAmount, raw.blurAmount);
    values.setFloat(ParamBlurOffset, raw.blurOffset);
    values.setFloat(ParamBlurFalloff, raw.blurFalloff);
    values.setPopup(ParamBlendStyle, raw.blendStyle);
    return values;
}

ParameterValues DefaultValues(const std::vector<DeclaredParameter>& declared, A_long layerWidth, A_long layerHeight) {
    ParameterValues values;
    for (const DeclaredParameter& parameter : declared) {
        const A_long id = parameter.def.uu.id;
        // Slot 0 is the input layer and takes no value, and a larger id would fall outside the
        // table, so both are passed over. If two declarations share an id, the later one wins.
        if (id < 1 || id >= ParameterSlots) continue;
        PF_ParamDef& def = values.defs[static_cast<size_t>(id)];
        def = parameter.def;
        switch (def.param_type) {
            case PF_Param_POINT:
                // The default is a percentage of the layer's size.
                def.u.td.x_value = static_cast<PF_Fixed>(static_cast<int64_t>(def.u.td.x_dephault) * layerWidth / 100);
                def.u.td.y_value = static_cast<PF_Fixed>(static_cast<int64_t>(def.u.td.y_dephault) * layerHeight / 100);
                break;
            case PF_Param_ANGLE: def.u.ad.value = def.u.ad.dephault; break;
            case PF_Param_FLOAT_SLIDER: def.u.fs_d.value = def.u.fs_d.dephault; break;
            case PF_Param_COLOR: def.u.cd.value = def.u.cd.dephault; break;
            case PF_Param_POPUP: def.u.pd.value = def.u.pd.dephault; break;
            default: break;
        }
    }
    return values;
}

}  // namespace brevan::hostemu
