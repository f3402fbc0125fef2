// The effect's twelve parameters, each described once. The plug-in declares them from
// this table, the renderer takes its defaults from it, the frei0r filter and the tool
// their names, ranges and help, and a test holds the README's tables to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "renderer/PixelBuffer.h"

namespace brevan {

// Position in the host's parameter list; each parameter's id equals its index.
enum ParamIndex : int32_t {
    ParamInput = 0,  // the input layer, supplied by the host
    ParamFloorPosition = 1,
    ParamReflectionAngle = 2,
    ParamReflectionDistance = 3,
    ParamReflectionFalloff = 4,
    ParamSkew = 5,
    ParamTint = 6,
    ParamOpacity = 7,
    ParamBlurType = 8,
    ParamBlurAmount = 9,
    ParamBlurOffset = 10,
    ParamBlurFalloff = 11,
    ParamBlendStyle = 12,
    ParamCount = 13,  // input layer included
};

// Popup values are 1-based, as the host numbers popup choices; the choices' names are
// the table's, in this order.
enum BlendStyle : int32_t { Composite = 1, BehindOriginal = 2, ReflectionOnly = 3 };
enum BlurType : int32_t { Directional = 1, Falloff = 2 };

enum class ControlType { Point, Angle, Slider, Colour, Popup };

struct ValueRange {
    float min = 0, max = 0;
};

struct EffectParameter {
    ParamIndex index;
    const char* name;  // as the host shows it
    ControlType type;
    // Sliders only: what the control accepts, the span it shows, the decimals shown and
    // whether the value is shown as a percentage.
    ValueRange valid{}, slider{};
    int16_t precision = 0;
    bool percent = false;
    // A slider's or an angle's value, a popup's choice (from 1), or a point's x in
    // percent of the layer's width: the host resolves a point default against the layer.
    float defaultValue = 0;
    float defaultY = 0;  // a point's y, in percent of the layer's height
    Pixel8 defaultColour{};
    const char* choices = nullptr;  // popups: the choices separated by "|"
    const char* unit = "";          // of the value, for help texts
    // What it does, in a sentence or two, lower case as it follows the name; then a
    // sentence only the command-line tool adds, as it names the tool's own options.
    const char* help = "";
    const char* toolHint = "";
};

// In index order, from ParamFloorPosition. Blur Amount accepts more than its slider shows.
inline constexpr EffectParameter EffectParameters[ParamCount - 1] = {
    {.index = ParamFloorPosition,
     .name = "Floor Position",
     .type = ControlType::Point,
     .defaultValue = 50,
     .defaultY = 100,
     .unit = "pixels",
     .help = "a point of the floor line, across which the layer is mirrored; by default the middle of the "
             "layer's bottom edge. It may lie outside the layer."},
    {.index = ParamReflectionAngle,
     .name = "Reflection Angle",
     .type = ControlType::Angle,
     .defaultValue = 0,
     .unit = "degrees",
     .help = "the floor line's angle: 0 mirrors the layer downwards, 90 to the left, -90 to the right, 180 "
             "upwards.",
     .toolHint = "At 180 with the default floor (the bottom edge) the whole layer lies on the reflection's side "
                 "and the result is empty: move the floor to the top (--floor-position 50%,0%)."},
    {.index = ParamReflectionDistance,
     .name = "Reflection Distance",
     .type = ControlType::Slider,
     .valid = {0, 100},
     .slider = {0, 100},
     .precision = 1,
     .percent = true,
     .defaultValue = 100,
     .unit = "%",
     .help = "how far the reflection reaches before it has faded out, in percent of the depth of the mirrored "
             "layer; 0 draws no reflection."},
    {.index = ParamReflectionFalloff,
     .name = "Reflection Falloff",
     .type = ControlType::Slider,
     .valid = {0, 1},
     .slider = {0, 1},
     .precision = 2,
     .defaultValue = 0.5f,
     .help = "how the reflection fades over that distance: 0 draws no reflection at all, 0.5 fades it evenly "
             "from full at the line to nothing at the distance, 1 keeps it at full strength and cuts it off "
             "hard there; below 0.5 it fades out sooner, above 0.5 it stays full for longer."},
    {.index = ParamSkew,
     .name = "Skew",
     .type = ControlType::Slider,
     .valid = {-70, 70},
     .slider = {-70, 70},
     .precision = 1,
     .defaultValue = 0,
     .unit = "degrees",
     .help = "slants the reflection sideways by this angle, the more the farther it lies from the line."},
    {.index = ParamTint,
     .name = "Tint",
     .type = ControlType::Colour,
     .defaultColour = {255, 255, 255, 255},
     .help = "multiplies the reflection's colour (white leaves it as it is)."},
    {.index = ParamOpacity,
     .name = "Opacity",
     .type = ControlType::Slider,
     .valid = {0, 100},
     .slider = {0, 100},
     .precision = 1,
     .percent = true,
     .defaultValue = 100,
     .unit = "%",
     .help = "the reflection's opacity; the layer itself is not changed."},
    {.index = ParamBlurType,
     .name = "Blur Type",
     .type = ControlType::Popup,
     .defaultValue = Directional,
     .choices = "Directional|Falloff",
     .help = "directional blurs along the floor line's normal only, and only when the angle is a multiple of 90 "
             "(by design: at any other angle it leaves the reflection sharp, its colour averaged over 3 x 3 "
             "pixels); falloff blurs equally in both directions at any angle."},
    {.index = ParamBlurAmount,
     .name = "Blur Amount",
     .type = ControlType::Slider,
     .valid = {0, 100},
     .slider = {0, 10},
     .precision = 1,
     .defaultValue = 0,
     .help = "how strongly the reflection blurs, more the farther it lies from the line; 0 does not blur."},
    {.index = ParamBlurOffset,
     .name = "Blur Offset",
     .type = ControlType::Slider,
     .valid = {0, 100},
     .slider = {0, 100},
     .precision = 1,
     .defaultValue = 0,
     .unit = "%",
     .help = "blurs as if every pixel lay this percentage of the reflection distance farther from the line, so "
             "the blur starts before the line."},
    {.index = ParamBlurFalloff,
     .name = "Blur Falloff",
     .type = ControlType::Slider,
     .valid = {0, 1},
     .slider = {0, 1},
     .precision = 2,
     .defaultValue = 0.5f,
     .help = "how the blur grows with the distance: 0.5 evenly from the line, below 0.5 faster (0 at once), "
             "above 0.5 later (1 does not grow at all)."},
    {.index = ParamBlendStyle,
     .name = "Blend Style",
     .type = ControlType::Popup,
     .defaultValue = Composite,
     .choices = "Composite|Behind Original|Reflection Only",
     .help = "composite puts the layer on its side of the floor line and the reflection on the other, hiding the "
             "part of the layer on the far side of the line; behind-original draws the reflection behind the "
             "whole layer; reflection-only draws the reflection alone."},
};

constexpr const EffectParameter& EffectParameterAt(ParamIndex index) { return EffectParameters[index - 1]; }

constexpr bool InIndexOrder() {
    for (int p = 0; p < ParamCount - 1; ++p)
        if (EffectParameters[p].index != p + 1) return false;
    return true;
}
static_assert(InIndexOrder());

// The parameter of this name, or null.
constexpr const EffectParameter* FindEffectParameter(std::string_view name) {
    for (const EffectParameter& parameter : EffectParameters)
        if (name == parameter.name) return &parameter;
    return nullptr;
}

constexpr int ChoiceCount(const EffectParameter& parameter) {
    if (parameter.choices == nullptr) return 0;
    int count = 1;
    for (const char* c = parameter.choices; *c != '\0'; ++c) count += *c == '|';
    return count;
}
static_assert(ChoiceCount(EffectParameterAt(ParamBlurType)) == Falloff);
static_assert(ChoiceCount(EffectParameterAt(ParamBlendStyle)) == ReflectionOnly);

// The name of a popup's choice, numbered from 1 as the host numbers them; empty past the last.
constexpr std::string_view ChoiceName(const EffectParameter& parameter, int choice) {
    std::string_view rest = parameter.choices == nullptr ? std::string_view() : parameter.choices;
    for (int c = 1; c < choice && !rest.empty(); ++c) {
        const size_t bar = rest.find('|');
        rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    }
    return choice < 1 ? std::string_view() : rest.substr(0, rest.find('|'));
}

// A slider that shows less than it accepts: its span is the usual range.
constexpr bool SliderNarrowerThanValid(const EffectParameter& parameter) {
    return parameter.type == ControlType::Slider &&
           (parameter.slider.min != parameter.valid.min || parameter.slider.max != parameter.valid.max);
}

// Host points and angles are 16.16 fixed point; every default is a whole number.
constexpr int32_t DefaultFixed(float value) { return static_cast<int32_t>(value * 65536.0f); }

}  // namespace brevan
