// What the preview module exports: the web server and the render session behind it
// live in a module the tool loads only for `brevan preview`, so the HTTP library and
// what it links (TLS, compression) cost no other run its loading.
#pragma once

#include <string>
#include <vector>

#include "HostEmulation.h"
#include "ParameterOptions.h"
#include "PreviewCommand.h"

namespace brevan::preview {

// How serving ended: a failure's message goes back to the tool, which reports it.
enum class ServeOutcome { Stopped, UsageFailure, ToolFailure };

struct PreviewModuleEntry {
    int version;
    ServeOutcome (*serve)(const hostemu::PluginModule& module, const std::vector<hostemu::DeclaredParameter>& declared,
                          const std::vector<cli::ParameterOption>& parameters, const PreviewOptions& options,
                          const std::string& tool, const std::string& pluginOption, std::string* error);
};

constexpr int PreviewModuleVersion = 1;
constexpr const char* PreviewModuleSymbol = "BrevanPreviewServer";

}  // namespace brevan::preview
