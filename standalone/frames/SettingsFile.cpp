/*
 * Writes the effect's parameters as a JSON settings file and reads such a file back into tracks,
 * and describes a parameter as JSON. Writing goes through SettingsText, which takes the given
 * track or the declared default of each settable parameter. Reading goes through ReadSettingsFile,
 * which checks the file's frame first and then hands each value to Reader; that turns it into
 * option text and lets ParseTrack judge it, so file and command line accept the same values.
 * WithOverrides then lays other tracks over those read. Tracks refer to parameters by address, so
 * the parameter list must outlive them and stay in place.
 */
#include "standalone/frames/SettingsFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "standalone/frames/CommandLineMistakes.h"

namespace brevan::cli {

namespace {

using Json = nlohmann::ordered_json;

const char* KindName(ParamKind kind) {
    switch (kind) {
        case ParamKind::Point: return "point";
        case ParamKind::Angle: return "angle";
        case ParamKind::Slider: return "slider";
        case ParamKind::Colour: return "colour";
        case ParamKind::Popup: return "popup";
        case ParamKind::Unsupported: break;
    }
    return "unsupported";
}

// Writer and reader both ask this, so a parameter that is left out of a written file is also
// refused when a file names it.
bool Settable(const ParameterOption& parameter) {
    return parameter.kind != ParamKind::Unsupported && !parameter.option.empty();
}

// A key's value in the file: numbers as numbers, the rest as the option writes them.
Json ValueJson(const ParameterOption& parameter, const ParameterValue& value) {
    // These two kinds hold their one number in the first component. The others become text, which
    // the reader passes to ParseTrack.
    if (parameter.kind == ParamKind::Angle || parameter.kind == ParamKind::Slider) return value.component[0];
    return FormatParameterValue(parameter, value);
}

Json TrackJson(const ParameterTrack& track) {
    // A single key is written as a bare value, without its frame number. A track needs at least
    // one key: an empty one would be written as [], which the reader refuses.
    if (track.keys.size() == 1) return ValueJson(*track.parameter, track.keys[0].value);
    Json keys = Json::array();
    for (const Keyframe& key : track.keys) {
        keys.push_back(Json{{"frame", key.frame}, {"value", ValueJson(*track.parameter, key.value)}});
    }
    return keys;
}

// Reading: every refusal names the file and the key.
class Reader {
public:
    explicit Reader(std::string path) : path_(std::move(path)) {}

    // It never returns, which is why Text can end on a call to it without a value. An empty key
    // means the complaint is about the file as a whole.
    [[noreturn]] void Refuse(const std::string& key, const std::string& why) const {
        throw UsageError(path_ + ": " + (key.empty() ? "" : key + ": ") + why);
    }

    // A value as its option's text, refused as the option refuses it, in the file's words.
    ParameterTrack Track(const ParameterOption& parameter, const std::string& key, const std::string& text) const {
        try {
            return ParseTrack(parameter, text);
        } catch (const UsageError& error) {
            // The option's message opens with its own name, such as "--blur-amount ", which the
            // file's author did not type. That opening is cut off and the file's path and key take
            // its place; a message that opens otherwise is kept whole.
            std::string why = error.what();
            const std::string option = "--" + parameter.option + " ";
            if (why.rfind(option, 0) == 0) why.erase(0, option.size());
            Refuse(key, why);
        }
    }

    // Numbers as nlohmann writes them, in the shortest form that reads back exactly.
    std::string Text(const Json& value, const std::string& key) const {
        if (value.is_string()) return value.get<std::string>();
        // The number becomes text so that it takes the same path as an option: 2 becomes "2" and
        // 30.5 becomes "30.5".
        if (value.is_number()) return value.dump();
        Refuse(key, "takes a number or a text such as the option takes, not " + value.dump());
    }

    ParameterTrack Parameter(const ParameterOption& parameter, const Json& value, const std::string& key) const {
        // A number or a text is one whole track to ParseTrack, so "0@1,30@20" still gives two keys
        // here. Only a list is taken apart key by key below.
        if (!value.is_array()) return Track(parameter, key, Text(value, key));
        if (value.empty()) Refuse(key, "a list of keys needs at least one");
        ParameterTrack track;
        track.parameter = &parameter;
        for (size_t k = 0; k < value.size(); ++k) {
            const std::string at = key + "[" + std::to_string(k) + "]";
            const Json& entry = value[k];
            // With both names present, a size of 2 rules out further members, so a misspelt extra
            // is refused rather than ignored.
            if (!entry.is_object() || !entry.contains("frame") || !entry.contains("value") || entry.size() != 2) {
                Refuse(at, "a key is {\"frame\": FRAME, \"value\": VALUE}, not " + entry.dump());
            }
            const Json& frame = entry["frame"];
            // The test is on the JSON type, so 20 passes and 20.0 is refused. Frames beyond a
            // thousand million either way are refused too.
            if (!frame.is_number_integer() || std::llabs(frame.get<int64_t>()) > 1000000000) {
                Refuse(at + ".frame", "takes a whole number of frames, not " + frame.dump());
            }
            const std::string text = Text(entry["value"], at + ".value");
            // This has to come before the parse: "5@3" is a keyframed text to ParseTrack, and its
            // frame 3 would be lost below, where just the value of the first key is taken.
            if (text.find('@') != std::string::npos) Refuse(at + ".value", "a key's value is not keyframed itself");
            const ParameterTrack one = Track(parameter, at + ".value", text);
            track.keys.push_back(Keyframe{frame.get<int64_t>(), one.keys[0].value});
        }
        // Keys may stand in any order in the file. Sorting puts equal frames side by side, so the
        // loop below need only compare neighbours: 20, 1, 20 becomes 1, 20, 20 and is refused.
        std::stable_sort(track.keys.begin(), track.keys.end(),
                         [](const Keyframe& a, const Keyframe& b) { return a.frame < b.frame; });
        for (size_t k = 1; k < track.keys.size(); ++k) {
            if (track.keys[k].frame == track.keys[k - 1].frame) {
                Refuse(key, "two keys at frame " + std::to_string(track.keys[k].frame));
            }
        }
        return track;
    }

private:
    std::string path_;
};

}  // namespace

nlohmann::ordered_json ParameterJson(const ParameterOption& parameter) {
    // The declared values are a union, so the kind decides which member may be read.
    const PF_ParamDefUnion& u = parameter.declared.u;
    Json json = {{"name", parameter.name},           {"option", parameter.option},
                 {"alias", parameter.alias},         {"index", parameter.index},
                 {"kind", KindName(parameter.kind)}, {"type", TypeLabel(parameter)},
                 {"range", RangeLabel(parameter)},   {"defaultText", DefaultLabel(parameter)},
                 {"help", ValueHelp(parameter)},     {"description", parameter.description}};
    switch (parameter.kind) {
        case ParamKind::Point:  // in percent of the layer's width and height
            // Declared points and angles are fixed-point numbers with 16 bits of fraction: a
            // stored 3276800 is 50.0.
            json["default"] = {u.td.x_dephault / 65536.0, u.td.y_dephault / 65536.0};
            break;
        case ParamKind::Angle: json["default"] = u.ad.dephault / 65536.0; break;
        case ParamKind::Slider:
            json["default"] = u.fs_d.dephault;
            json["min"] = u.fs_d.valid_min;
            json["max"] = u.fs_d.valid_max;
            json["sliderMin"] = u.fs_d.slider_min;
            json["sliderMax"] = u.fs_d.slider_max;
            json["precision"] = u.fs_d.precision;
            json["percent"] = (u.fs_d.display_flags & PF_ValueDisplayFlag_PERCENT) != 0;
            break;
        case ParamKind::Colour: json["default"] = DefaultLabel(parameter); break;
        case ParamKind::Popup: json["default"] = u.pd.dephault; break;
        // The default is null here rather than absent, so readers of the table find the key for
        // every kind.
        case ParamKind::Unsupported: json["default"] = nullptr; break;
    }
    if (parameter.kind == ParamKind::Popup) json["choices"] = parameter.choices;
    return json;
}

ParameterTrack DefaultTrack(const ParameterOption& parameter) {
    const PF_ParamDefUnion& u = parameter.declared.u;
    ParameterValue value;
    switch (parameter.kind) {
        case ParamKind::Point:
            value.component[0] = u.td.x_dephault / 65536.0;
            value.component[1] = u.td.y_dephault / 65536.0;
            // The declared default is in percent of the layer, so both components are marked as
            // such; otherwise 50 would be read as a plain coordinate.
            value.percent[0] = value.percent[1] = true;
            break;
        case ParamKind::Angle: value.component[0] = u.ad.dephault / 65536.0; break;
        case ParamKind::Slider: value.component[0] = u.fs_d.dephault; break;
        case ParamKind::Colour:
            value.component[0] = u.cd.dephault.red;
            value.component[1] = u.cd.dephault.green;
            value.component[2] = u.cd.dephault.blue;
            break;
        case ParamKind::Popup: value.component[0] = u.pd.dephault; break;
        case ParamKind::Unsupported: break;
    }
    // One key is enough for a constant, and TrackJson then writes it as a bare value.
    return ParameterTrack{&parameter, {Keyframe{0, value}}};
}

std::string SettingsText(const std::vector<ParameterOption>& parameters, const std::vector<ParameterTrack>& tracks) {
    Json values = Json::object();
    for (const ParameterOption& parameter : parameters) {
        if (!Settable(parameter)) continue;
        // The match is by address, so tracks must point into this very parameters vector; tracks
        // made from a copy of it would be passed over and the defaults written.
        const auto given = std::find_if(tracks.begin(), tracks.end(),
                                        [&](const ParameterTrack& track) { return track.parameter == &parameter; });
        values[parameter.option] = TrackJson(given != tracks.end() ? *given : DefaultTrack(parameter));
    }
    const Json file = {{"brevan-settings", SettingsVersion}, {"parameters", values}};
    return file.dump(2) + "\n";
}

std::vector<ParameterTrack> ReadSettingsFile(const std::string& path, const std::vector<ParameterOption>& parameters) {
    const Reader reader(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) reader.Refuse("", std::string("cannot be read: ") + std::strerror(errno));
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Json file;
    try {
        file = Json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        std::string why = error.what();
        const size_t bracket = why.find("] ");
        // The library opens its messages with a tag such as "[json.exception.parse_error.101] ".
        // The cut goes just past the bracket and its space and leaves the readable part.
        if (why.rfind("[json.exception", 0) == 0 && bracket != std::string::npos) why.erase(0, bracket + 2);
        reader.Refuse("", "is not JSON: " + why);
    }
    if (!file.is_object()) reader.Refuse("", "holds " + std::string(file.type_name()) + ", not a settings object");
    // Unknown names are refused before the marker is looked for, so a misspelt "brevan-settings"
    // is reported by the name that was typed.
    for (const auto& [name, value] : file.items()) {
        if (name != "brevan-settings" && name != "parameters") {
            reader.Refuse(name, "is not a key of a settings file (those are brevan-settings and parameters)");
        }
    }
    if (!file.contains("brevan-settings"))
        reader.Refuse("", "lacks \"brevan-settings\": 1, which marks a settings file");
    if (file["brevan-settings"] != SettingsVersion) {
        reader.Refuse("brevan-settings", "this tool reads version " + std::to_string(SettingsVersion) + ", not " +
                                             file["brevan-settings"].dump());
    }
    std::vector<ParameterTrack> tracks;
    // A file with the marker alone is valid and sets nothing.
    if (!file.contains("parameters")) return tracks;
    const Json& values = file["parameters"];
    if (!values.is_object()) reader.Refuse("parameters", "takes an object of option names and values");
    std::vector<const ParameterOption*> seen;
    for (auto entry = values.begin(); entry != values.end(); ++entry) {
        const std::string& name = entry.key();
        const Json& value = entry.value();
        const std::string key = "parameters." + name;
        // The alias counts only when there is one; without that test an empty name in the file
        // would match the first settable parameter that has no alias.
        const auto found = std::find_if(parameters.begin(), parameters.end(), [&](const ParameterOption& p) {
            return Settable(p) && (p.option == name || (!p.alias.empty() && p.alias == name));
        });
        if (found == parameters.end()) {
            std::vector<std::string> names;
            for (const ParameterOption& p : parameters)
                if (Settable(p)) names.push_back(p.option);
            const std::string hint = DidYouMean(NearestNames(name, names));
            reader.Refuse(key, "the effect has no such parameter" + (hint.empty() ? "" : " (" + hint + ")"));
        }
        // An option and its alias are different JSON keys for the same parameter, so a file can
        // name it twice; neither is preferred.
        if (std::find(seen.begin(), seen.end(), &*found) != seen.end()) reader.Refuse(key, "is given twice");
        seen.push_back(&*found);
        tracks.push_back(reader.Parameter(*found, value, key));
    }
    // The result follows the parameters' index, whatever the order in the file.
    std::sort(tracks.begin(), tracks.end(),
              [](const ParameterTrack& a, const ParameterTrack& b) { return a.parameter->index < b.parameter->index; });
    return tracks;
}

std::vector<ParameterTrack> WithOverrides(std::vector<ParameterTrack> tracks,
                                          const std::vector<ParameterTrack>& given) {
    for (const ParameterTrack& track : given) {
        const auto same = std::find_if(tracks.begin(), tracks.end(),
                                       [&](const ParameterTrack& t) { return t.parameter == track.parameter; });
        // The whole track is replaced and keys are not merged: a file's "0@1,30@20" overridden by
        // 5 leaves just the 5. When given holds a parameter twice, the later one stands.
        if (same != tracks.end()) *same = track;
        else
            tracks.push_back(track);
    }
    // Tracks the file did not have were appended at the end, so the order by index has to be made
    // again.
    std::sort(tracks.begin(), tracks.end(),
              [](const ParameterTrack& a, const ParameterTrack& b) { return a.parameter->index < b.parameter->index; });
    return tracks;
}

}  // namespace brevan::cli
