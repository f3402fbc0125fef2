// `brevan preview`: a live preview of the effect on one input, in the web browser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "standalone/modules/preview/PreviewModule.h"

namespace brevan::preview {

// Adds the subcommand and its options to app.
CLI::App* AddPreviewCommand(CLI::App& app, PreviewOptions& options);

// Serves the preview until interrupted, from the preview module, loaded now. tool is the tool as the user ran it and
// pluginOption the --plugin given, if any: both go into the commands the page shows.
int RunPreview(const hostemu::PluginModule& module, const std::vector<hostemu::DeclaredParameter>& declared,
               const std::vector<cli::ParameterOption>& parameters, const PreviewOptions& options,
               const std::string& tool, const std::string& pluginOption);

}  // namespace brevan::preview
