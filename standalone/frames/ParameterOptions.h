// Command-line options made from the parameters the module declares, their values
// and keyframes, and the definitions the host hands back at each frame's time.
#pragma once

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "host/HostInterface.h"
#include "standalone/media/image/ImageFile.h"

namespace brevan::cli {

// A value on the command line that cannot be used: the tool shows it and exits with 2.
struct UsageError : ToolError {
    using ToolError::ToolError;
};

// Frames map to host time as current_time = frame * TimeStep in units of 1/TimeScale s.
constexpr A_long TimeStep = 1;
constexpr A_u_long TimeScale = 24;

enum class ParamKind { Point, Angle, Slider, Colour, Popup, Unsupported };

// One declared parameter, as the tool offers it.
struct ParameterOption {
    PF_ParamIndex index = 0;
    std::string name;    // the declared name
    std::string option;  // long option without dashes: "Reflection Angle" -> "reflection-angle"
    std::string alias;   // a shorter option, or empty
    ParamKind kind = ParamKind::Unsupported;
    PF_ParamDef declared{};            // the definition as the module declared it
    std::vector<std::string> choices;  // popup choice names, in the host's order (1-based values)
    std::string description;           // what it does, in a sentence or two; empty if unknown
};

// What the parameter of this declared name does, and the behaviours users meet, in one
// or two sentences, from the effect's table; empty for a name the table does not have.
std::string DescribeParameter(const std::string& declaredName);

// "Reflection Angle" -> "reflection-angle": lower case, every run of other characters a dash.
std::string OptionName(const std::string& parameterName);

// Builds the options for the definitions, given in parameter order from index 1. Each
// parameter with more than one word gets an alias: its first word when no other
// parameter begins with that word, else its last word when no other ends with it,
// unless that alias clashes with another option or one of reservedNames.
std::vector<ParameterOption> MakeParameterOptions(const std::vector<PF_ParamDef>& declared,
                                                  const std::set<std::string>& reservedNames);

// A value as written, before the layer's size is known.
struct ParameterValue {
    double component[3] = {0, 0, 0};   // point x, y; angle or slider value; red, green, blue; popup choice
    bool percent[2] = {false, false};  // point components in percent of the layer's width and height
};

struct Keyframe {
    int64_t frame = 0;
    ParameterValue value;
};

// The keyframes of one parameter in frame order; a single key when it does not change.
struct ParameterTrack {
    const ParameterOption* parameter = nullptr;
    std::vector<Keyframe> keys;
};

// "VALUE" or "VALUE@FRAME,VALUE@FRAME,...". Throws UsageError naming the option, the
// parameter and, for a value out of range, the range.
ParameterTrack ParseTrack(const ParameterOption& parameter, const std::string& text);

// A track written back as the option's value: ParseTrack of the text gives the same
// values at every frame. Numbers in their shortest form that reads back exactly.
std::string FormatTrack(const ParameterTrack& track);

// One key's value as the option writes it: "160,240", "50%,100%", "#FF8040", "behind-original".
std::string FormatParameterValue(const ParameterOption& parameter, const ParameterValue& value);

// Writes into def's value the track's value at frame (what_time / time_step), as the
// host's parameter checkout gives it: linear between keys, popups held until the next
// key, the first and last keys held before and after. Percent points are resolved
// against the layer's size. Throws ToolError when a resolved point leaves the 16.16 range.
void WriteValueAt(const ParameterTrack& track, double frame, int32_t layerWidth, int32_t layerHeight, PF_ParamDef& def);

// Texts for the parameter list and the help.
std::string TypeLabel(const ParameterOption& parameter);
std::string RangeLabel(const ParameterOption& parameter);
std::string DefaultLabel(const ParameterOption& parameter);
std::string ChoicesLabel(const ParameterOption& parameter);
std::string ValueHelp(const ParameterOption& parameter);  // one line: what it takes, its default, what it does
// "Reflection Falloff (--reflection-falloff, 0 to 1, default 0.5): how ...", for `brevan params`.
std::string ParameterSummary(const ParameterOption& parameter);
std::string ValueName(const ParameterOption& parameter);  // X,Y, NUMBER, CHOICE...

}  // namespace brevan::cli
