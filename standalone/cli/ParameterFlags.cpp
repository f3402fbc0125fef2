/*
 * Turns the effect's parameters into options of a subcommand, and after parsing turns the options
 * that were given into tracks. The three vectors involved share one index: parameter p has its
 * text in values[p] and its option in options[p].
 */
#include "standalone/cli/ParameterFlags.h"

#include "standalone/frames/SettingsFile.h"

namespace brevan::cli {

void AddSettingsOption(CLI::App& command, ParameterFlags& flags) {
    flags.settingsOption =
        command
            .add_option("--settings", flags.settings,
                        "The effect's parameters from a settings file (JSON, as the preview saves it); options "
                        "given here override it")
            ->type_name("FILE.json")
            ->group("Effect parameters");
}

void AddParameterFlags(CLI::App& command, const std::vector<ParameterOption>& parameters, ParameterFlags& flags) {
    // Sized once, before the loop: add_option keeps a reference to values[p], which a later resize
    // would leave dangling.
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
    // An option tests true once it was given on the command line, so the file is not read without
    // --settings.
    if (flags.settingsOption && *flags.settingsOption) tracks = ReadSettingsFile(flags.settings, parameters);
    std::vector<ParameterTrack> given;
    for (size_t p = 0; p < parameters.size() && p < flags.options.size(); ++p) {
        // Skipped parameters have a null option, so the pointer is tested before the option
        // itself.
        if (flags.options[p] && *flags.options[p]) given.push_back(ParseTrack(parameters[p], flags.values[p]));
    }
    return WithOverrides(std::move(tracks), given);
}

}  // namespace brevan::cli
