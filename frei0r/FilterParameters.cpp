#include "frei0r/FilterParameters.h"

#include <algorithm>
#include <cmath>

#include "renderer/Truncate.h"

namespace brevan::frei0r {

namespace {

// A double parameter covers [validMin, validMax] of the effect's own control; a
// choice splits 0..1 into equal bands, one per popup entry.
struct ParamDescription {
    const char* name;
    int type;
    double validMin;
    double validMax;
    int choices;  // 0 for a value on a range
    double defaultFraction;
    const char* explanation;
};

constexpr ParamDescription kParams[FilterParamCount] = {
    {"Floor Position", F0R_PARAM_POSITION, 0, 0, 0, 0,
     "A point on the floor line, as fractions 0..1 of the frame's width and height; "
     "default 0.5/1, the middle of the bottom edge"},
    {"Reflection Angle", F0R_PARAM_DOUBLE, -180, 180, 0, 0.5,
     "Tilt of the floor line in degrees: 0..1 maps to -180..180; default 0.5 (0 degrees, a level floor)"},
    {"Reflection Distance", F0R_PARAM_DOUBLE, 0, 100, 0, 1.0,
     "How far the reflection reaches before it has faded, in percent of its full depth: "
     "0..1 maps to 0..100 %; default 1 (100 %)"},
    {"Reflection Falloff", F0R_PARAM_DOUBLE, 0, 1, 0, 0.5,
     "Shape of the fade, 0..1: 0.5 fades linearly, less fades out sooner, more keeps the "
     "reflection strong for longer; default 0.5"},
    {"Skew", F0R_PARAM_DOUBLE, -70, 70, 0, 0.5,
     "Slant of the reflection along the floor line in degrees: 0..1 maps to -70..70; default 0.5 (no slant)"},
    {"Tint", F0R_PARAM_COLOR, 0, 0, 0, 0,
     "Colour the reflection is multiplied by, red/green/blue 0..1 each; default white (no tint)"},
    {"Opacity", F0R_PARAM_DOUBLE, 0, 100, 0, 1.0,
     "Opacity of the reflection in percent: 0..1 maps to 0..100 %; default 1 (100 %)"},
    {"Blur Type", F0R_PARAM_DOUBLE, 0, 0, 2, 0.0,
     "How the blur grows with distance: below 0.5 Directional (along the floor's normal, at "
     "multiples of 90 degrees), 0.5 and above Falloff (both directions); use 0 or 1; default 0 (Directional)"},
    {"Blur Amount", F0R_PARAM_DOUBLE, 0, 100, 0, 0.0,
     "Strength of the blur that grows with distance from the floor: 0..1 maps to 0..100, "
     "0..0.1 (0..10) being the usual span; default 0 (no blur)"},
    {"Blur Offset", F0R_PARAM_DOUBLE, 0, 100, 0, 0.0,
     "Head start of the blur along the fade, in percent: 0..1 maps to 0..100 %; default 0"},
    {"Blur Falloff", F0R_PARAM_DOUBLE, 0, 1, 0, 0.5,
     "How the blur grows over the fade, 0..1; default 0.5"},
    {"Blend Style", F0R_PARAM_DOUBLE, 0, 0, 3, 0.0,
     "How the reflection meets the frame: below 1/3 Composite (the frame on its side of the "
     "floor, the reflection on the other), 1/3 to 2/3 Behind Original (the reflection behind "
     "the whole frame), 2/3 and above Reflection Only; use 0, 0.5 or 1; default 0 (Composite)"},
    {"Floor X", F0R_PARAM_DOUBLE, 0, 1, 0, 0.5,
     "The floor point's x as a fraction 0..1 of the frame's width, for hosts that pass no "
     "positions; the floor follows whichever of this and Floor Position was changed last; default 0.5"},
    {"Floor Y", F0R_PARAM_DOUBLE, 0, 1, 0, 1.0,
     "The floor point's y as a fraction 0..1 of the frame's height, for hosts that pass no "
     "positions; the floor follows whichever of this and Floor Position was changed last; default 1 "
     "(the bottom edge)"},
};

// Clamped to 0..1; a NaN keeps the previous value. True when the stored value changed.
template <class Real> bool StoreFraction(Real& stored, Real value) {
    if (std::isnan(value)) return false;
    const Real previous = stored;
    stored = std::clamp(value, Real(0), Real(1));
    return !(stored == previous);
}

// Host points and angles are 16.16 fixed point; a value typed into the host is kept
// to the nearest step, halves away from zero.
int32_t ToFixed(double value) { return TruncateToInt32(std::round(value * 65536.0)); }

double RangeValue(int index, double fraction) {
    const ParamDescription& param = kParams[index];
    return param.validMin + fraction * (param.validMax - param.validMin);
}

// Popup values are 1-based; a fraction of exactly 1 falls in the last band.
int32_t ChoiceValue(int index, double fraction) {
    const int choices = kParams[index].choices;
    return 1 + std::min(choices - 1, static_cast<int>(std::floor(fraction * choices)));
}

// Components are already clamped to 0..1.
uint8_t ToByte(float component) { return static_cast<uint8_t>(std::lround(static_cast<double>(component) * 255.0)); }

}  // namespace

FilterValues DefaultFilterValues() {
    FilterValues values;
    for (int index = 0; index < FilterParamCount; ++index) values.fraction[index] = kParams[index].defaultFraction;
    return values;
}

f0r_param_position_t FloorPoint(const FilterValues& values) {
    return f0r_param_position_t{values.xFollowsPosition ? values.floor.x : values.fraction[FloorX],
                                values.yFollowsPosition ? values.floor.y : values.fraction[FloorY]};
}

bool DescribeFilterParam(int index, f0r_param_info_t* info) {
    if (index < 0 || index >= FilterParamCount || info == nullptr) return false;
    info->name = kParams[index].name;
    info->type = kParams[index].type;
    info->explanation = kParams[index].explanation;
    return true;
}

void SetFilterValue(FilterValues& values, int index, const void* value) {
    if (index < 0 || index >= FilterParamCount || value == nullptr) return;
    switch (kParams[index].type) {
        case F0R_PARAM_POSITION: {
            const auto& position = *static_cast<const f0r_param_position_t*>(value);
            if (StoreFraction(values.floor.x, position.x)) values.xFollowsPosition = true;
            if (StoreFraction(values.floor.y, position.y)) values.yFollowsPosition = true;
            break;
        }
        case F0R_PARAM_COLOR: {
            const auto& colour = *static_cast<const f0r_param_color_t*>(value);
            StoreFraction(values.tint.r, colour.r);
            StoreFraction(values.tint.g, colour.g);
            StoreFraction(values.tint.b, colour.b);
            break;
        }
        default:
            if (StoreFraction(values.fraction[index], *static_cast<const f0r_param_double*>(value))) {
                if (index == FloorX) values.xFollowsPosition = false;
                if (index == FloorY) values.yFollowsPosition = false;
            }
            break;
    }
}

void GetFilterValue(const FilterValues& values, int index, void* value) {
    if (index < 0 || index >= FilterParamCount || value == nullptr) return;
    switch (kParams[index].type) {
        case F0R_PARAM_POSITION: *static_cast<f0r_param_position_t*>(value) = values.floor; break;
        case F0R_PARAM_COLOR: *static_cast<f0r_param_color_t*>(value) = values.tint; break;
        default: *static_cast<f0r_param_double*>(value) = values.fraction[index]; break;
    }
}

RawParameterValues ToRawParameterValues(const FilterValues& values, int32_t width, int32_t height) {
    RawParameterValues raw;
    const f0r_param_position_t floor = FloorPoint(values);
    raw.floorXFixed = ToFixed(floor.x * width);
    raw.floorYFixed = ToFixed(floor.y * height);
    raw.angleFixed = ToFixed(RangeValue(ReflectionAngle, values.fraction[ReflectionAngle]));
    raw.distance = RangeValue(ReflectionDistance, values.fraction[ReflectionDistance]);
    raw.falloff = RangeValue(ReflectionFalloff, values.fraction[ReflectionFalloff]);
    raw.skew = RangeValue(Skew, values.fraction[Skew]);
    raw.tint = Pixel8{255, ToByte(values.tint.r), ToByte(values.tint.g), ToByte(values.tint.b)};
    raw.opacity = RangeValue(Opacity, values.fraction[Opacity]);
    raw.blurType = ChoiceValue(BlurTypeChoice, values.fraction[BlurTypeChoice]);
    raw.blurAmount = RangeValue(BlurAmount, values.fraction[BlurAmount]);
    raw.blurOffset = RangeValue(BlurOffset, values.fraction[BlurOffset]);
    raw.blurFalloff = RangeValue(BlurFalloff, values.fraction[BlurFalloff]);
    raw.blendStyle = ChoiceValue(BlendStyleChoice, values.fraction[BlendStyleChoice]);
    return raw;
}

}  // namespace brevan::frei0r
