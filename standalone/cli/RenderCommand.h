// `brevan render`: its options, and the render job (standalone/frames) they start.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "standalone/cli/CommonOptions.h"
#include "standalone/cli/ParameterFlags.h"
#include "standalone/frames/RenderJob.h"
#include "standalone/hostemu/HostEmulation.h"

namespace brevan::cli {

// The subcommand and what its options write into.
struct RenderCommand {
    CLI::App* command = nullptr;
    RenderOptions options;
    LimitOptions limits;
    ReportOptions report;
    ColourOptionTexts colour;
    std::string frames, shard, codec, fps, background, canvas, compression, audio, bitrate;
    bool keepSize = false;  // --canvas layer by its older name
    int crf = -1;
    CLI::Option *framesOption = nullptr, *shardOption = nullptr, *codecOption = nullptr, *fpsOption = nullptr,
                *backgroundOption = nullptr, *canvasOption = nullptr, *compressionOption = nullptr,
                *audioOption = nullptr, *crfOption = nullptr, *bitrateOption = nullptr;
    ParameterFlags flags;
    bool json = false;  // the summary as JSON
};

// Registers `render` on app, without the effect's parameters (AddParameterFlags adds
// them); pluginError, when the module could not be loaded, stands in the help instead
// of the footer.
std::unique_ptr<RenderCommand> AddRenderCommand(CLI::App& app, const std::string& pluginError);

// Renders what the parsed command asks for; returns the exit code. Throws UsageError
// or ToolError.
int RunRenderCommand(RenderCommand& render, const hostemu::PluginModule& module,
                     const std::vector<hostemu::DeclaredParameter>& declared,
                     const std::vector<ParameterOption>& parameters);

}  // namespace brevan::cli
