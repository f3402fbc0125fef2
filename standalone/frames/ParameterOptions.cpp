/*
 * Turns declared parameters into command-line options, option text into keyframed tracks, and
 * tracks into the values of one frame. MakeParameterOptions comes first; ParseTrack then splits an
 * option's text into keys and has ParseValue check each value, and WriteValueAt mixes the keys
 * around a frame into a parameter definition. FormatTrack goes the other way, from a track to
 * option text, and the label functions word the help and the errors. Text that cannot be read
 * throws UsageError, while a point that resolves out of range for a layer throws ToolError later,
 * in WriteValueAt.
 */
#include "standalone/frames/ParameterOptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "renderer/EffectParameters.h"
#include "standalone/frames/ColourText.h"
#include "standalone/frames/CommandLineMistakes.h"

namespace brevan::cli {

namespace {

// Points and angles travel as 16.16 fixed point: whole parts must fit 16 signed bits.
constexpr double FixedLimit = 32767.0;

// The casts matter: isspace is undefined for a negative char, which a byte above 127 is where char
// is signed. Text of spaces alone gives an empty string.
std::string Trim(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// Cuts at each character that is not a letter or digit. A run of them leaves no empty word: "Blur
// (Near)" gives "blur" and "near".
std::vector<std::string> Words(const std::string& name) {
    std::vector<std::string> words;
    std::string word;
    for (char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

std::string Capitalized(std::string text) {
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

// Six significant digits, for messages and help. Text meant to be parsed again goes through
// ExactNumber, which loses nothing.
std::string Number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// A popup choice as the user may write it: case and dashes or underscores for spaces do not matter.
std::string ChoiceKey(const std::string& text) {
    std::string key;
    for (char c : Trim(text)) {
        const bool space = c == '-' || c == '_' || std::isspace(static_cast<unsigned char>(c));
        if (space) {
            // A run of separators becomes one space and a leading one is dropped, so "Soft__Light"
            // and "-soft light" both give "soft light".
            if (!key.empty() && key.back() != ' ') key += ' ';
        } else {
            key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    if (!key.empty() && key.back() == ' ') key.pop_back();
    return key;
}

// The spelling shown to the user. ChoiceKey turns the dashes back into spaces, so ParseValue finds
// the choice from what this returns.
std::string ChoiceOption(const std::string& choice) {
    std::string key = ChoiceKey(choice);
    std::replace(key.begin(), key.end(), ' ', '-');
    return key;
}

// A type outside this list still gets an option, marked Unsupported: ParseValue refuses to set it
// and WriteValueAt leaves its definition alone.
ParamKind KindOf(PF_ParamType type) {
    switch (type) {
        case PF_Param_POINT: return ParamKind::Point;
        case PF_Param_ANGLE: return ParamKind::Angle;
        case PF_Param_FLOAT_SLIDER: return ParamKind::Slider;
        case PF_Param_COLOR: return ParamKind::Colour;
        case PF_Param_POPUP: return ParamKind::Popup;
        default: return ParamKind::Unsupported;
    }
}

std::string Quoted(const ParameterOption& parameter) { return "\"" + parameter.name + "\""; }

// Being noreturn lets the cases of ParseValue go on after a failed check without a return of their
// own.
[[noreturn]] void Refuse(const ParameterOption& parameter, const std::string& text, const std::string& why) {
    throw UsageError("--" + parameter.option + " " + text + ": " + Quoted(parameter) + " " + why);
}

// from_chars takes no leading '+', hence the skip, and it reads "inf" and "nan", hence the
// isfinite test. The whole text must be used, so "10px" fails. The decimal point is '.' in every
// locale.
bool ParseDouble(const std::string& text, double* value) {
    const std::string trimmed = Trim(text);
    if (trimmed.empty()) return false;
    const char* begin = trimmed.data();
    const char* end = begin + trimmed.size();
    if (*begin == '+') ++begin;
    const auto result = std::from_chars(begin, end, *value);
    return result.ec == std::errc() && result.ptr == end && std::isfinite(*value);
}

// Whole numbers only: "2.5" fails because text is left after the 2. The bound of 1000000000 either
// way keeps the difference of two key frames in WriteValueAt far from overflow.
bool ParseFrame(const std::string& text, int64_t* frame) {
    const std::string trimmed = Trim(text);
    const char* begin = trimmed.data();
    const char* end = begin + trimmed.size();
    if (begin != end && *begin == '+') ++begin;
    const auto result = std::from_chars(begin, end, *frame);
    return !trimmed.empty() && result.ec == std::errc() && result.ptr == end && std::llabs(*frame) <= 1000000000;
}

// What component holds depends on the kind: pixels or percent per axis for a point, the number
// itself for an angle or slider, red, green and blue from 0 to 255 for a colour, and the choice
// counted from 1 for a popup.
ParameterValue ParseValue(const ParameterOption& parameter, const std::string& written) {
    const std::string text = Trim(written);
    ParameterValue value;
    switch (parameter.kind) {
        case ParamKind::Point: {
            const size_t comma = text.find(',');
            if (comma == std::string::npos)
                Refuse(parameter, text, "takes X,Y (pixels, or percent of the layer with %)");
            const std::string parts[2] = {Trim(text.substr(0, comma)), Trim(text.substr(comma + 1))};
            for (int c = 0; c < 2; ++c) {
                std::string part = parts[c];
                // Each axis has its own unit: "50%,10" is half the layer's width across and 10
                // pixels down. The percentage is kept as written, because the layer's size is only
                // known in WriteValueAt.
                value.percent[c] = !part.empty() && part.back() == '%';
                if (value.percent[c]) part.pop_back();
                if (!ParseDouble(part, &value.component[c])) {
                    Refuse(parameter, text, "takes X,Y (pixels, or percent of the layer with %)");
                }
                if (!value.percent[c] && std::fabs(value.component[c]) > FixedLimit) {
                    Refuse(parameter, text, "must lie between -32767 and 32767 pixels");
                }
                // Wider than the pixel bound, since the position in pixels depends on the layer;
                // ToFixed checks it once it is resolved.
                if (value.percent[c] && std::fabs(value.component[c]) > 1e7) {
                    Refuse(parameter, text, "must lie between -10000000% and 10000000%");
                }
            }
            return value;
        }
        case ParamKind::Angle:
            if (!ParseDouble(text, &value.component[0])) Refuse(parameter, text, "takes an angle in degrees");
            if (std::fabs(value.component[0]) > FixedLimit) {
                Refuse(parameter, text, "must lie between -32767 and 32767 degrees");
            }
            return value;
        case ParamKind::Slider: {
            const PF_FloatSliderDef& slider = parameter.declared.u.fs_d;
            std::string number = text;
            // The sign is dropped without scaling, so "50%" and "50" both give 50. Sliders not
            // shown as percentages refuse it, as ParseDouble fails on the sign.
            if ((slider.display_flags & PF_ValueDisplayFlag_PERCENT) && !number.empty() && number.back() == '%') {
                number.pop_back();
            }
            if (!ParseDouble(number, &value.component[0])) Refuse(parameter, text, "takes a number");
            // The limits are those of the valid range, which can be wider than the range the
            // slider shows.
            const double low = slider.valid_min, high = slider.valid_max;
            if (value.component[0] < low || value.component[0] > high) {
                Refuse(parameter, text, "must lie between " + Number(low) + " and " + Number(high));
            }
            return value;
        }
        case ParamKind::Colour: {
            const std::optional<std::array<uint8_t, 3>> colour = ParseColourText(text);
            if (!colour) Refuse(parameter, text, std::string("takes a colour: ") + ColourForms);
            for (int c = 0; c < 3; ++c) value.component[c] = (*colour)[c];
            return value;
        }
        case ParamKind::Popup: {
            const std::string key = ChoiceKey(text);
            // Names are tried before positions, so a choice whose name is itself a number is found
            // by that name.
            for (size_t c = 0; c < parameter.choices.size(); ++c) {
                if (ChoiceKey(parameter.choices[c]) == key) {
                    value.component[0] = static_cast<double>(c + 1);
                    return value;
                }
            }
            double number = 0;
            // A position counts from 1: with three choices "2" is the second, while "0", "4" and
            // "2.5" are refused.
            if (ParseDouble(text, &number) && number == std::floor(number) && number >= 1 &&
                number <= static_cast<double>(parameter.choices.size())) {
                value.component[0] = number;
                return value;
            }
            std::vector<std::string> names;
            for (const std::string& choice : parameter.choices) names.push_back(ChoiceOption(choice));
            const std::string hint = DidYouMean(NearestNames(ChoiceOption(text), names));
            Refuse(parameter, text, "is one of: " + ChoicesLabel(parameter) + (hint.empty() ? "" : " (" + hint + ")"));
        }
        case ParamKind::Unsupported: break;
    }
    // Reached for an Unsupported parameter alone; the other cases return or throw.
    Refuse(parameter, text, "cannot be set from the command line");
}

double Mix(double a, double b, double t) { return (1.0 - t) * a + t * b; }  // exact at t = 0 and t = 1

PF_Fixed ToFixed(const ParameterOption& parameter, double value) {
    // Written as a negated <= so that a value that is not a number is refused too. The limit keeps
    // the product below within 32 signed bits: 32767 * 65536 is 2147418112. As an example, 1.5
    // becomes 98304.
    if (!(std::fabs(value) <= FixedLimit)) {
        throw ToolError(Quoted(parameter) + " resolves to " + Number(value) + " pixels, outside -32767 to 32767");
    }
    return static_cast<PF_Fixed>(std::lround(value * 65536.0));
}

// Each key is resolved to pixels before the mix, so one track can go from percent to pixels: on a
// layer 200 wide, x from "50%" to "20" runs from 100 to 20.
double PointPixels(const Keyframe& key, int c, int32_t size) {
    const double v = key.value.component[c];
    return key.value.percent[c] ? v * size / 100.0 : v;
}

// The shortest text that reads back as the same double.
std::string ExactNumber(double value) {
    char text[64];
    // The shortest form of a double needs at most 24 characters, so the buffer cannot be too
    // small. to_chars writes no terminator, which is why the string is built up to result.ptr.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

}  // namespace

// Writes forms that ParseValue accepts, with the percent sign kept per axis of a point. An
// Unsupported parameter gives an empty string.
std::string FormatParameterValue(const ParameterOption& parameter, const ParameterValue& value) {
    switch (parameter.kind) {
        case ParamKind::Point:
            return ExactNumber(value.component[0]) + (value.percent[0] ? "%," : ",") + ExactNumber(value.component[1]) +
                   (value.percent[1] ? "%" : "");
        case ParamKind::Angle:
        case ParamKind::Slider: return ExactNumber(value.component[0]);
        case ParamKind::Colour: {
            // Room for '#', six digits and the terminator. This relies on channels from 0 to 255,
            // as ParseValue stores them; a larger one would need more digits.
            char text[8];
            std::snprintf(text, sizeof text, "#%02X%02X%02X", static_cast<unsigned>(value.component[0]),
                          static_cast<unsigned>(value.component[1]), static_cast<unsigned>(value.component[2]));
            return text;
        }
        case ParamKind::Popup: {
            const double choice = value.component[0];
            // Checked before the choice is used as an index; a number outside the list is written
            // as it stands.
            if (choice >= 1 && choice <= static_cast<double>(parameter.choices.size())) {
                return ChoiceOption(parameter.choices[static_cast<size_t>(choice) - 1]);
            }
            return ExactNumber(choice);
        }
        case ParamKind::Unsupported: break;
    }
    return "";
}

// A name that FindEffectParameter does not know gives an empty string, and ValueHelp and
// ParameterSummary then leave the description out.
std::string DescribeParameter(const std::string& declaredName) {
    const EffectParameter* parameter = FindEffectParameter(declaredName);
    if (parameter == nullptr) return "";
    std::string text = parameter->help;
    if (SliderNarrowerThanValid(*parameter)) {
        text += " The usual range is " + Number(parameter->slider.min) + " to " + Number(parameter->slider.max) + ".";
    }
    if (*parameter->toolHint != '\0') text += std::string(" ") + parameter->toolHint;
    return text;
}

std::string OptionName(const std::string& parameterName) {
    std::string option;
    for (const std::string& word : Words(parameterName)) option += (option.empty() ? "" : "-") + word;
    return option;
}

// Works in three passes, each needing the finished counts of the one before: the first fills the
// options and counts first and last words, the second proposes aliases and counts the names in
// use, the third drops the aliases that clash.
std::vector<ParameterOption> MakeParameterOptions(const std::vector<PF_ParamDef>& declared,
                                                  const std::set<std::string>& reservedNames) {
    std::vector<ParameterOption> options;
    std::map<std::string, int> firstWords, lastWords;
    for (size_t p = 0; p < declared.size(); ++p) {
        ParameterOption option;
        // Counted from 1, because index 0 is the input layer, which is not among the declared
        // parameters.
        option.index = static_cast<PF_ParamIndex>(p + 1);
        option.declared = declared[p];
        // strnlen, because a name that fills its whole array has no terminator.
        option.name = std::string(declared[p].name, strnlen(declared[p].name, sizeof declared[p].name));
        option.option = OptionName(option.name);
        option.kind = KindOf(declared[p].param_type);
        option.description = DescribeParameter(option.name);
        if (option.kind == ParamKind::Popup && declared[p].u.pd.namesptr) {
            std::string all = declared[p].u.pd.namesptr;
            size_t begin = 0;
            // Choices come as one string, "A|B|C". The loop ends at num_choices or at the last
            // name, whichever comes first, so a count that is too high adds no empty choices.
            for (int c = 0; c < declared[p].u.pd.num_choices; ++c) {
                const size_t bar = all.find('|', begin);
                option.choices.push_back(all.substr(begin, bar == std::string::npos ? std::string::npos : bar - begin));
                if (bar == std::string::npos) break;
                begin = bar + 1;
            }
        }
        const std::vector<std::string> words = Words(option.name);
        if (!words.empty()) {
            ++firstWords[words.front()];
            ++lastWords[words.back()];
        }
        options.push_back(std::move(option));
    }

    std::map<std::string, int> uses;
    // A reserved name starts above the limit of one use, so an alias equal to it is dropped in the
    // last pass.
    for (const std::string& name : reservedNames) uses[name] += 2;
    for (ParameterOption& option : options) {
        ++uses[option.option];
        const std::vector<std::string> words = Words(option.name);
        // The option of a one-word name is already that word, so an alias would only repeat it.
        if (words.size() < 2) continue;
        // The first word is preferred, then the last. "Blur Radius" and "Blur Angle" share "blur",
        // so they get "radius" and "angle" if no other name ends in those words.
        if (firstWords[words.front()] == 1) option.alias = words.front();
        else if (lastWords[words.back()] == 1)
            option.alias = words.back();
        if (!option.alias.empty()) ++uses[option.alias];
    }
    for (ParameterOption& option : options) {
        // Words can be unique as a first and as a last word and still collide: with "Edge Tint",
        // "Edge Blur" and "Tint Amount", both the first and the third propose "tint", and both
        // lose it.
        if (!option.alias.empty() && uses[option.alias] > 1) option.alias.clear();
    }
    return options;
}

ParameterTrack ParseTrack(const ParameterOption& parameter, const std::string& text) {
    // VALUE@FRAME,VALUE@FRAME: split at '@'; every piece but the first starts with the
    // frame of the key before it, and every piece but the last ends with the next value.
    // Frames are plain integers, so values may themselves hold commas (points).
    std::vector<std::string> pieces;
    size_t begin = 0;
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', begin)) {
        pieces.push_back(text.substr(begin, at - begin));
        begin = at + 1;
    }
    pieces.push_back(text.substr(begin));

    ParameterTrack track;
    // The track keeps the address of the option, so the option must outlive it and must not move,
    // as it would if its vector grew.
    track.parameter = &parameter;
    if (pieces.size() == 1) {
        // A value without '@' becomes a single key at frame 0, which WriteValueAt holds at every
        // frame, before 0 as well as after.
        track.keys.push_back(Keyframe{0, ParseValue(parameter, text)});
        return track;
    }
    // value runs one piece behind the frames. "10@0,20@10" is cut into "10", "0,20" and "10": the
    // first round pairs 10 with frame 0 and leaves "20" in next, the second pairs that with frame
    // 10.
    std::string value = pieces[0];
    for (size_t p = 1; p < pieces.size(); ++p) {
        std::string frameText = pieces[p], next;
        if (p + 1 < pieces.size()) {
            // Only the first separator is cut at, so a point keeps its own comma: "0,3,4" is frame
            // 0 followed by the value "3,4".
            const size_t separator = pieces[p].find_first_of(",;");
            if (separator == std::string::npos) {
                throw UsageError("--" + parameter.option + " " + text + ": keys are VALUE@FRAME separated by commas");
            }
            frameText = pieces[p].substr(0, separator);
            next = pieces[p].substr(separator + 1);
        }
        Keyframe key;
        if (!ParseFrame(frameText, &key.frame)) {
            // "10@1,20": the last key's value came without its @FRAME.
            const size_t separator = frameText.find_first_of(",;");
            int64_t before = 0;
            if (p + 1 == pieces.size() && separator != std::string::npos &&
                ParseFrame(frameText.substr(0, separator), &before)) {
                throw UsageError("--" + parameter.option + " " + text + ": the key \"" +
                                 Trim(frameText.substr(separator + 1)) +
                                 "\" has no @FRAME (keys are VALUE@FRAME, separated by commas)");
            }
            throw UsageError("--" + parameter.option + " " + text + ": \"" + Trim(frameText) +
                             "\" is not a frame number");
        }
        key.value = ParseValue(parameter, value);
        track.keys.push_back(key);
        value = next;
    }
    // Keys may be written in any order, but WriteValueAt needs them ascending. Sorting also brings
    // equal frames side by side for the check below, without which WriteValueAt could divide by a
    // span of zero.
    std::stable_sort(track.keys.begin(), track.keys.end(),
                     [](const Keyframe& a, const Keyframe& b) { return a.frame < b.frame; });
    for (size_t k = 1; k < track.keys.size(); ++k) {
        if (track.keys[k].frame == track.keys[k - 1].frame) {
            throw UsageError("--" + parameter.option + " " + text + ": two keys at frame " +
                             std::to_string(track.keys[k].frame));
        }
    }
    return track;
}

std::string FormatTrack(const ParameterTrack& track) {
    // A lone key is written without its frame. ParseTrack then puts it at frame 0, which changes
    // no value, since one key holds everywhere.
    if (track.keys.size() == 1) return FormatParameterValue(*track.parameter, track.keys[0].value);
    std::string text;
    for (const Keyframe& key : track.keys) {
        if (!text.empty()) text += ',';
        text += FormatParameterValue(*track.parameter, key.value) + "@" + std::to_string(key.frame);
    }
    return text;
}

// Sets the value field of the parameter's kind and leaves the rest of def as it was. frame may
// fall between whole frames. A point or angle that ToFixed refuses throws from here.
void WriteValueAt(const ParameterTrack& track, double frame, int32_t layerWidth, int32_t layerHeight,
                  PF_ParamDef& def) {
    const ParameterOption& parameter = *track.parameter;
    if (parameter.kind == ParamKind::Unsupported || track.keys.empty()) return;

    // The keys around frame, and how far between them it lies.
    size_t after = 0;
    while (after < track.keys.size() && static_cast<double>(track.keys[after].frame) <= frame) ++after;
    // after counts the keys at or before frame. For 10@0,20@10 at frame 4 it is 1, so a and b are
    // the two keys, t is 0.4 and a slider gets 14. Past the last key a and b are both that key and
    // t stays 0.
    const Keyframe& a = track.keys[after == 0 ? 0 : after - 1];
    const Keyframe& b = track.keys[after == track.keys.size() ? track.keys.size() - 1 : after];
    double t = 0.0;
    if (after > 0 && after < track.keys.size()) {
        t = (frame - static_cast<double>(a.frame)) / static_cast<double>(b.frame - a.frame);
    } else if (after == 0) {
        t = 1.0;  // before the first key: hold it (a and b are both the first key)
    }

    PF_ParamDefUnion& u = def.u;
    switch (parameter.kind) {
        case ParamKind::Point:
            u.td.x_value = ToFixed(parameter, Mix(PointPixels(a, 0, layerWidth), PointPixels(b, 0, layerWidth), t));
            u.td.y_value = ToFixed(parameter, Mix(PointPixels(a, 1, layerHeight), PointPixels(b, 1, layerHeight), t));
            break;
        case ParamKind::Angle:
            u.ad.value = ToFixed(parameter, Mix(a.value.component[0], b.value.component[0], t));
            break;
        case ParamKind::Slider: {
            // Keys are in range; the clamp only keeps a rounding of the mix from leaving it.
            const double low = parameter.declared.u.fs_d.valid_min, high = parameter.declared.u.fs_d.valid_max;
            u.fs_d.value = std::clamp(Mix(a.value.component[0], b.value.component[0], t), low, high);
            break;
        }
        case ParamKind::Colour: {
            auto channel = [&](int c) {
                // Rounded to the nearest level, not cut off: halfway from 0 to 255 is 127.5,
                // written as 128.
                return static_cast<A_u_char>(std::lround(Mix(a.value.component[c], b.value.component[c], t)));
            };
            // PF_Pixel begins with alpha, so 255 makes the colour opaque and the channels follow
            // as red, green, blue.
            u.cd.value = PF_Pixel{255, channel(0), channel(1), channel(2)};
            break;
        }
        case ParamKind::Popup:
            // Held until the next key.
            u.pd.value = static_cast<A_long>((t < 1.0 ? a : b).value.component[0]);
            break;
        case ParamKind::Unsupported: break;
    }
}

std::string TypeLabel(const ParameterOption& parameter) {
    switch (parameter.kind) {
        case ParamKind::Point: return "point";
        case ParamKind::Angle: return "angle";
        case ParamKind::Slider: return "number";
        case ParamKind::Colour: return "colour";
        case ParamKind::Popup: return "choice";
        case ParamKind::Unsupported: break;
    }
    // Shows the number of the declared type, so that an unsupported parameter can still be told
    // apart in a listing.
    return "type " + std::to_string(parameter.declared.param_type);
}

std::string RangeLabel(const ParameterOption& parameter) {
    switch (parameter.kind) {
        case ParamKind::Point: return "pixels or % of the layer";
        case ParamKind::Angle: return "degrees";
        case ParamKind::Slider: {
            const PF_FloatSliderDef& slider = parameter.declared.u.fs_d;
            // The valid range, the same limits ParseValue enforces, so the help and the refusals
            // agree.
            std::string range = Number(slider.valid_min) + " to " + Number(slider.valid_max);
            if (slider.display_flags & PF_ValueDisplayFlag_PERCENT) range += " %";
            return range;
        }
        case ParamKind::Colour: return "#RRGGBB";
        case ParamKind::Popup: return std::to_string(parameter.choices.size()) + " choices";
        case ParamKind::Unsupported: break;
    }
    return "-";
}

std::string DefaultLabel(const ParameterOption& parameter) {
    const PF_ParamDefUnion& u = parameter.declared.u;
    switch (parameter.kind) {
        case ParamKind::Point:
            // A point's default is a percentage of the layer in 16.16 fixed point, whatever the
            // layer's size: 3276800 / 65536 shows as 50%.
            return Number(u.td.x_dephault / 65536.0) + "%," + Number(u.td.y_dephault / 65536.0) + "%";
        case ParamKind::Angle: return Number(u.ad.dephault / 65536.0);
        case ParamKind::Slider: return Number(u.fs_d.dephault);
        case ParamKind::Colour: {
            char text[8];
            std::snprintf(text, sizeof text, "#%02X%02X%02X", u.cd.dephault.red, u.cd.dephault.green,
                          u.cd.dephault.blue);
            return text;
        }
        case ParamKind::Popup: {
            const int choice = u.pd.dephault;
            // The default counts from 1 like the value does, hence the - 1 below; one outside the
            // list is shown as a number.
            if (choice >= 1 && static_cast<size_t>(choice) <= parameter.choices.size()) {
                return ChoiceOption(parameter.choices[choice - 1]);
            }
            return std::to_string(choice);
        }
        case ParamKind::Unsupported: break;
    }
    return "-";
}

// Lists the spellings of ChoiceOption, so each name shown can be typed as it stands without
// quoting its spaces.
std::string ChoicesLabel(const ParameterOption& parameter) {
    std::string label;
    for (const std::string& choice : parameter.choices) label += (label.empty() ? "" : ", ") + ChoiceOption(choice);
    return label;
}

std::string ValueName(const ParameterOption& parameter) {
    switch (parameter.kind) {
        case ParamKind::Point: return "X,Y";
        case ParamKind::Angle: return "DEGREES";
        case ParamKind::Slider: return "NUMBER";
        case ParamKind::Colour: return "#RRGGBB";
        case ParamKind::Popup: return "CHOICE";
        case ParamKind::Unsupported: break;
    }
    return "VALUE";
}

std::string ValueHelp(const ParameterOption& parameter) {
    std::string help = parameter.name + ": ";
    switch (parameter.kind) {
        case ParamKind::Point: help += "X,Y in pixels, or in percent of the layer with %"; break;
        case ParamKind::Angle: help += "degrees"; break;
        case ParamKind::Slider: help += RangeLabel(parameter); break;
        case ParamKind::Colour: help += "colour as #RRGGBB"; break;
        case ParamKind::Popup: help += ChoicesLabel(parameter); break;
        case ParamKind::Unsupported: help += "not settable"; break;
    }
    help += " (default " + DefaultLabel(parameter) + ")";
    // Capitalized because the description follows a full stop here; ParameterSummary puts it after
    // a colon and leaves it as it is.
    if (!parameter.description.empty()) help += ". " + Capitalized(parameter.description);
    return help;
}

std::string ParameterSummary(const ParameterOption& parameter) {
    std::string summary = parameter.name + " (--" + parameter.option + ", ";
    // Names the choices themselves, where RangeLabel would give only how many there are.
    if (parameter.kind == ParamKind::Popup) summary += ChoicesLabel(parameter);
    else
        summary += RangeLabel(parameter);
    summary += ", default " + DefaultLabel(parameter) + ")";
    return summary + (parameter.description.empty() ? "" : ": " + parameter.description);
}

}  // namespace brevan::cli
