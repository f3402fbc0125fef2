// The effect's settings as a JSON file: every parameter, keyframes included, as
// `--settings FILE` reads them and the preview saves them; and the parameter table in
// JSON, for `brevan params --json` and the preview's page.
//
//   {"brevan-settings": 1,
//    "parameters": {"floor-position": "50%,100%", "blur-amount": 2, "blend-style": "composite",
//                   "reflection-angle": [{"frame": 1, "value": 0}, {"frame": 20, "value": 30}]}}
//
// A value is a number, a text as its option takes it ("0@1,30@20" too), or a list of keys.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "standalone/frames/ParameterOptions.h"

namespace brevan::cli {

constexpr int SettingsVersion = 1;

// One parameter of the table: its names, kind, range, default and help.
nlohmann::ordered_json ParameterJson(const ParameterOption& parameter);

// The parameter at its declared default, as a track.
ParameterTrack DefaultTrack(const ParameterOption& parameter);

// A settings file holding every settable parameter: its track among tracks, else its
// default. Ends with a newline.
std::string SettingsText(const std::vector<ParameterOption>& parameters, const std::vector<ParameterTrack>& tracks);

// The tracks of the settings file at path, in parameter order; those it leaves out are
// not among them. Throws UsageError naming the file, the key and why.
std::vector<ParameterTrack> ReadSettingsFile(const std::string& path, const std::vector<ParameterOption>& parameters);

// tracks, with the track of each parameter given replaced by the given one.
std::vector<ParameterTrack> WithOverrides(std::vector<ParameterTrack> tracks, const std::vector<ParameterTrack>& given);

}  // namespace brevan::cli
