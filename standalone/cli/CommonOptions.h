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

// --colorspace, --working-space and --output-colorspace, as given.
struct ColourOptionTexts {
    std::string input, working, output;
    CLI::Option *inputOption = nullptr, *workingOption = nullptr, *outputOption = nullptr;
    ColourOptions given() const;
};

// Adds the three (--output-colorspace only where withOutput) to command; they write into
// texts, which must outlive the parsing.
void AddColourOptions(CLI::App& command, ColourOptionTexts& texts, bool withOutput = true);

// Adds --background, the colour text (ParseBackground) written into text.
CLI::Option* AddBackgroundOption(CLI::App& command, std::string& text, const std::string& help);

// --quiet (no progress and no summary; errors and warnings still) and --progress.
struct ReportOptions {
    bool quiet = false;
    std::string progress;  // bar, lines or none; empty: bar on a terminal, lines otherwise
};
void AddReportOptions(CLI::App& command, ReportOptions& report);
// Sets the progress every frame job of this run shows; returns whether the summary is printed.
bool ApplyReportOptions(const ReportOptions& report);

// Every name, without its dashes, of the options of app and of its subcommands
// ("output", "o", "max-pixels", ...).
std::set<std::string> OptionNames(CLI::App& app);

}  // namespace brevan::cli
