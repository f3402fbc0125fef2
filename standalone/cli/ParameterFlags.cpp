#include "standalone/cli/ParameterFlags.h"

namespace brevan::cli {

void AddParameterFlags(CLI::App& command, const std::vector<ParameterOption>& parameters, ParameterFlags& flags) {
    flags.values.assign(parameters.size(), "");
    flags.options.assign(parameters.size(), nullptr);
    for (size_t p = 0; p < parameters.size(); ++p) {
        if (parameters[p].kind == ParamKind::Unsupported || parameters[p].option.empty()) continue;
        std::string names = "--" + parameters[p].option;
        if (!parameters[p].alias.empty()) names += ",--" + parameters[p].alias;
        flags.options[p] = command.add_option(names, flags.values[p], ValueHelp(parameters[p]))
                               ->type_name(ValueName(parameters[p]))
                               ->group("Effect parameters");
    }
}

std::vector<ParameterTrack> GivenTracks(const std::vector<ParameterOption>& parameters, const ParameterFlags& flags) {
    std::vector<ParameterTrack> tracks;
    for (size_t p = 0; p < parameters.size() && p < flags.options.size(); ++p) {
        if (flags.options[p] && *flags.options[p]) tracks.push_back(ParseTrack(parameters[p], flags.values[p]));
    }
    return tracks;
}

}  // namespace brevan::cli
