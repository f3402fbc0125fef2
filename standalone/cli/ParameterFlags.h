// The effect's parameters as options of a subcommand (render, sheet, ...), and the
// tracks of those given.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "standalone/frames/ParameterOptions.h"

namespace brevan::cli {

struct ParameterFlags {
    std::vector<std::string> values;    // by parameter, as written
    std::vector<CLI::Option*> options;  // by parameter; null for those not offered
    std::string settings;               // --settings FILE
    CLI::Option* settingsOption = nullptr;
};

// --settings FILE, the parameters from a settings file; before the parameters' options,
// whose names must leave it alone.
void AddSettingsOption(CLI::App& command, ParameterFlags& flags);

// One option per settable parameter, in the group "Effect parameters". flags must
// outlive the parsing: the options write into it.
void AddParameterFlags(CLI::App& command, const std::vector<ParameterOption>& parameters, ParameterFlags& flags);

// The tracks of the parameters given: those of the settings file, each replaced by the
// one its option gives on the command line. Throws UsageError.
std::vector<ParameterTrack> GivenTracks(const std::vector<ParameterOption>& parameters, const ParameterFlags& flags);

}  // namespace brevan::cli
