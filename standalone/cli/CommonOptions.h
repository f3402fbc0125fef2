// The options more than one subcommand takes, each declared here once, so that every
// subcommand reads and refuses them alike: the render depth, the limits on pixels and
// memory, the jobs, the background colour. And the names all options take, which the
// effect's parameters must leave to them.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "renderer/PixelBuffer.h"
#include "standalone/frames/FrameService.h"

namespace brevan::cli {

// --depth, --max-pixels, --max-memory and --jobs, as given.
struct LimitOptions {
    int depthBits = 0;
    uint64_t maxPixels = DefaultMaxPixels;
    uint64_t maxMemory = 0;  // 0: not given
    int jobs = 1;            // the usable cores unless given
    CLI::Option* depthOption = nullptr;
    CLI::Option* maxPixelsOption = nullptr;
    CLI::Option* jobsOption = nullptr;

    std::optional<PixelDepth> depth() const;  // unset when --depth is not given
};

// Adds the four to command; jobsHelp says what --jobs runs at once. The options write
// into limits, which must outlive the parsing.
void AddLimitOptions(CLI::App& command, LimitOptions& limits, const std::string& jobsHelp);

// Adds --background, the colour text (ParseBackground) written into text.
CLI::Option* AddBackgroundOption(CLI::App& command, std::string& text, const std::string& help);

// Every name, without its dashes, of the options of app and of its subcommands
// ("output", "o", "max-pixels", ...).
std::set<std::string> OptionNames(CLI::App& app);

}  // namespace brevan::cli
