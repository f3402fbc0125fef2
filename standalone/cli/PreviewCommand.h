// `brevan preview`: a live preview of the effect on one input, in the web browser.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "standalone/cli/CommonOptions.h"
#include "standalone/cli/ParameterFlags.h"
#include "standalone/modules/preview/PreviewModule.h"

namespace brevan::preview {

// The subcommand and what its options write into.
struct PreviewCommand {
    CLI::App* command = nullptr;
    PreviewOptions options;
    cli::LimitOptions limits;
    cli::ParameterFlags flags;  // the values the page opens with
    cli::ColourOptionTexts colour;
};

// Registers `preview` on app, without the effect's parameters (AddParameterFlags adds them).
std::unique_ptr<PreviewCommand> AddPreviewCommand(CLI::App& app);

// Serves the preview until interrupted, from the preview module, loaded now. tool is the tool as the user ran it and
// pluginOption the --plugin given, if any: both go into the commands the page shows.
int RunPreview(PreviewCommand& preview, const hostemu::PluginModule& module,
               const std::vector<hostemu::DeclaredParameter>& declared,
               const std::vector<cli::ParameterOption>& parameters, const std::string& tool,
               const std::string& pluginOption);

}  // namespace brevan::preview
