// What the preview module exports: the web server and the render session behind it
// live in a module the tool loads only for `brevan preview`, so the HTTP library and
// what it links (TLS, compression) cost no other run its loading.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "standalone/hostemu/HostEmulation.h"
#include "standalone/frames/FrameColour.h"
#include "standalone/frames/ParameterOptions.h"

namespace brevan::preview {

// What `brevan preview` was asked for.
struct PreviewOptions {
    std::string input;
    std::string output;  // what the shown command writes; empty: made from the input's name
    int port = 0;        // 0: a free port
    bool open = false;   // open the page with xdg-open
    // The limits as given; 0: not given (SessionSetup).
    uint64_t maxPixels = 0, maxMemory = 0;
    int jobs = 0, depthBits = 0;
    std::map<std::string, std::string> start;  // the values the page opens with, by option name
    cli::ColourOptions colour;                 // the spaces given
};

// How serving ended: a failure's message goes back to the tool, which reports it.
enum class ServeOutcome { Stopped, UsageFailure, ToolFailure };

struct PreviewModuleEntry {
    int version;
    ServeOutcome (*serve)(const hostemu::PluginModule& module, const std::vector<hostemu::DeclaredParameter>& declared,
                          const std::vector<cli::ParameterOption>& parameters, const PreviewOptions& options,
                          const std::string& tool, const std::string& pluginOption, std::string* error);
};

constexpr int PreviewModuleVersion = 4;
constexpr const char* PreviewModuleSymbol = "BrevanPreviewServer";

}  // namespace brevan::preview
