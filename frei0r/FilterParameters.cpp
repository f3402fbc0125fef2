#include "frei0r/FilterParameters.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>

#include "renderer/Truncate.h"

namespace brevan::frei0r {

namespace {

// The compositing host's angle control is unbounded; a frei0r double covers one turn,
// centred on a level floor.
constexpr ValueRange AngleTurn{-180, 180};

// A double parameter covers [validMin, validMax] of the effect's own control; a
// choice splits 0..1 into equal bands, one per popup entry.
struct ParamDescription {
    const char* name;
    int type;
    double validMin;
    double validMax;
    int choices;  // 0 for a value on a range
    double defaultFraction;
};

constexpr double Fraction(double value, double low, double high) { return (value - low) / (high - low); }

// Choice c of n is given as (c - 1) / (n - 1): 0, 0.5 and 1 for three, each inside its band.
constexpr double ChoiceFraction(int choice, int choices) { return (choice - 1) / static_cast<double>(choices - 1); }

constexpr ParamDescription FromEffect(const EffectParameter& effect) {
    switch (effect.type) {
        case ControlType::Point: return {effect.name, F0R_PARAM_POSITION, 0, 0, 0, 0};
        case ControlType::Colour: return {effect.name, F0R_PARAM_COLOR, 0, 0, 0, 0};
        case ControlType::Angle:
            return {effect.name,
                    F0R_PARAM_DOUBLE,
                    AngleTurn.min,
                    AngleTurn.max,
                    0,
                    Fraction(effect.defaultValue, AngleTurn.min, AngleTurn.max)};
        case ControlType::Slider:
            return {effect.name,
                    F0R_PARAM_DOUBLE,
                    effect.valid.min,
                    effect.valid.max,
                    0,
                    Fraction(effect.defaultValue, effect.valid.min, effect.valid.max)};
        case ControlType::Popup:
            return {effect.name,
                    F0R_PARAM_DOUBLE,
                    0,
                    0,
                    ChoiceCount(effect),
                    ChoiceFraction(static_cast<int>(effect.defaultValue), ChoiceCount(effect))};
    }
    return {};
}

constexpr const EffectParameter& Floor = EffectParameterAt(ParamFloorPosition);

constexpr std::array<ParamDescription, FilterParamCount> MakeParams() {
    std::array<ParamDescription, FilterParamCount> params{};
    for (const EffectParameter& effect : EffectParameters) params[effect.index - 1] = FromEffect(effect);
    params[FloorX] = {"Floor X", F0R_PARAM_DOUBLE, 0, 1, 0, Floor.defaultValue / 100.0};
    params[FloorY] = {"Floor Y", F0R_PARAM_DOUBLE, 0, 1, 0, Floor.defaultY / 100.0};
    return params;
}

constexpr std::array<ParamDescription, FilterParamCount> kParams = MakeParams();

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string WithUnit(double value, const char* unit) { return Number(value) + (*unit ? std::string(" ") + unit : ""); }

// What 0..1 means for the parameter, and its default.
std::string Mapping(int index) {
    const ParamDescription& param = kParams[index];
    if (index == FloorX || index == FloorY) return "default " + Number(param.defaultFraction) + ".";
    const EffectParameter& effect = EffectParameterAt(static_cast<ParamIndex>(index + 1));
    switch (effect.type) {
        case ControlType::Point:
            return "As fractions 0..1 of the frame's width and height, naming the edge where the picture ends "
                   "(0.5 on a frame padded to twice its height: between the picture and the pad); default " +
                   Number(Floor.defaultValue / 100.0) + "/" + Number(Floor.defaultY / 100.0) + ".";
        case ControlType::Colour: {
            const Pixel8 colour = effect.defaultColour;
            return "Red/green/blue 0..1 each; default " + Number(colour.red / 255.0) + "/" +
                   Number(colour.green / 255.0) + "/" + Number(colour.blue / 255.0) + ".";
        }
        case ControlType::Popup: {
            std::string names, uses;
            for (int c = 1; c <= param.choices; ++c) {
                const std::string separator = c == 1 ? "" : c == param.choices ? " or " : ", ";
                names += (c == 1 ? "" : ", ") + std::string(ChoiceName(effect, c));
                uses += separator + Number(ChoiceFraction(c, param.choices));
            }
            return "0..1 in " + std::to_string(param.choices) + " equal bands: " + names + "; use " + uses +
                   "; default " + Number(param.defaultFraction) + " (" +
                   std::string(ChoiceName(effect, static_cast<int>(effect.defaultValue))) + ").";
        }
        case ControlType::Angle:
        case ControlType::Slider: break;
    }
    if (param.validMin == 0 && param.validMax == 1) return "0..1; default " + Number(param.defaultFraction) + ".";
    std::string mapping = "0..1 maps to " + Number(param.validMin) + ".." + WithUnit(param.validMax, effect.unit);
    if (SliderNarrowerThanValid(effect)) {
        mapping += ", " + Number(Fraction(effect.slider.min, param.validMin, param.validMax)) + ".." +
                   Number(Fraction(effect.slider.max, param.validMin, param.validMax)) + " (" +
                   Number(effect.slider.min) + ".." + Number(effect.slider.max) + ") being the usual span";
    }
    const std::string fraction = Number(param.defaultFraction), value = WithUnit(effect.defaultValue, effect.unit);
    return mapping + "; default " + fraction + (value == fraction ? "" : " (" + value + ")") + ".";
}

// The effect's help, then what 0..1 means; the two floor coordinates are the filter's own.
std::string Explanation(int index) {
    if (index == FloorX || index == FloorY) {
        const char* axis = index == FloorX ? "x as a fraction 0..1 of the frame's width, where the picture ends"
                                           : "y as a fraction 0..1 of the frame's height, where the picture ends";
        return std::string("The floor point's ") + axis +
               ", for hosts that pass no positions; the floor follows whichever of this and Floor Position was "
               "changed last; " +
               Mapping(index);
    }
    std::string help = EffectParameterAt(static_cast<ParamIndex>(index + 1)).help;
    if (!help.empty()) help[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(help[0])));
    return help + " " + Mapping(index);
}

// Made once, at the first question: the host keeps the pointers.
const std::array<std::string, FilterParamCount>& Explanations() {
    static const std::array<std::string, FilterParamCount> explanations = [] {
        std::array<std::string, FilterParamCount> texts;
        for (int index = 0; index < FilterParamCount; ++index) texts[index] = Explanation(index);
        return texts;
    }();
    return explanations;
}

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

// The renderer blends the first pixel past its floor line half and half with what lay
// there. With its floor on the picture's edge that pixel is the pad's first row,
// half transparent: a dark line once composited. So the filter moves the floor one
// pixel back into the picture by the parts of the line's normal (-sin, cos) that point
// down and right, and the blended row is the picture's last: one row up at 0 degrees,
// one column left at -90, none at 90 and 180, where the first pixel past the line is
// already the picture's.
FloorShift FloorShiftIntoPicture(double angleDegrees) {
    const double radians = angleDegrees * (3.14159265358979323846 / 180.0);
    return FloorShift{std::max(0.0, -std::sin(radians)), std::max(0.0, std::cos(radians))};
}

FilterValues DefaultFilterValues() {
    FilterValues values;
    values.floor = f0r_param_position_t{Floor.defaultValue / 100.0, Floor.defaultY / 100.0};
    const Pixel8 tint = EffectParameterAt(ParamTint).defaultColour;
    values.tint = f0r_param_color_t{tint.red / 255.0f, tint.green / 255.0f, tint.blue / 255.0f};
    for (int index = 0; index < FilterParamCount; ++index) values.fraction[index] = kParams[index].defaultFraction;
    return values;
}

f0r_param_position_t FloorPoint(const FilterValues& values) {
    return f0r_param_position_t{values.xFollowsPosition ? values.floor.x : values.fraction[FloorX],
                                values.yFollowsPosition ? values.floor.y : values.fraction[FloorY]};
}

FilterParamRange DescribeFilterRange(int index) {
    if (index < 0 || index >= FilterParamCount || kParams[index].type != F0R_PARAM_DOUBLE) return {};
    const ParamDescription& param = kParams[index];
    return FilterParamRange{param.validMin, param.validMax, param.choices, param.defaultFraction};
}

bool DescribeFilterParam(int index, f0r_param_info_t* info) {
    if (index < 0 || index >= FilterParamCount || info == nullptr) return false;
    info->name = kParams[index].name;
    info->type = kParams[index].type;
    // No exception may reach the C host; the texts are made again at the next question.
    try {
        info->explanation = Explanations()[index].c_str();
    } catch (...) {
        info->explanation = "";
    }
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
    raw.angleFixed = ToFixed(RangeValue(ReflectionAngle, values.fraction[ReflectionAngle]));
    const f0r_param_position_t floor = FloorPoint(values);
    const FloorShift back = FloorShiftIntoPicture(raw.angleFixed / 65536.0);
    raw.floorXFixed = ToFixed(floor.x * width - back.x);
    raw.floorYFixed = ToFixed(floor.y * height - back.y);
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
