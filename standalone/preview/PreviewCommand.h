// `brevan preview`: a live preview of the effect on one input, in the web browser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "HostEmulation.h"
#include "ParameterOptions.h"

namespace brevan::preview {

struct PreviewOptions {
    std::string input;
    std::string output;  // what the shown command writes; empty: made from the input's name
    int port = 0;        // 0: a free port
    bool open = false;   // open the page with xdg-open
    uint64_t maxPixels = 0;
};

// Adds the subcommand and its options to app.
CLI::App* AddPreviewCommand(CLI::App& app, PreviewOptions& options);

// Serves the preview until interrupted, from the preview module, loaded now. tool is the tool as the user ran it and
// pluginOption the --plugin given, if any: both go into the commands the page shows.
int RunPreview(const hostemu::PluginModule& module, const std::vector<hostemu::DeclaredParameter>& declared,
               const std::vector<cli::ParameterOption>& parameters, const PreviewOptions& options,
               const std::string& tool, const std::string& pluginOption);

}  // namespace brevan::preview
