// `brevan sheet`: a contact sheet of one layer rendered at several settings, each render
// labelled with its setting, on a grid that keeps the layer at the same place in every
// cell.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "standalone/cli/CommonOptions.h"
#include "standalone/cli/ParameterFlags.h"
#include "standalone/frames/ParameterOptions.h"
#include "standalone/hostemu/HostEmulation.h"

namespace brevan::cli {

// The font the labels are drawn in when --font does not name one (fonts-dejavu-core).
constexpr const char* DefaultSheetFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr size_t MaxSheetCells = 100;

// One --vary: a parameter and the values it takes across the sheet, as written.
struct SheetAxis {
    const ParameterOption* parameter = nullptr;
    std::vector<std::string> values;
};

// "blur-amount=0,2,5", "angle=0,30", "floor-position=50%,100%;50%,50%" (points take ';'
// between values). Each value is checked as its option would check it. Throws UsageError.
SheetAxis ParseVary(const std::vector<ParameterOption>& parameters, const std::string& text);

struct SheetOptions {
    std::string input, output;
    std::vector<std::string> vary;       // --vary, in order: the first across, the others down
    std::vector<ParameterTrack> tracks;  // settings shared by every cell
    std::string background = "#202020";  // or "none": transparent
    std::string font = DefaultSheetFont;
    int fontSize = 14;
};

// The subcommand and what its options write into.
struct SheetCommand {
    CLI::App* command = nullptr;
    SheetOptions options;
    LimitOptions limits;       // the cells' renders are frames; the sheet's pixels are held to --max-pixels too
    ColourOptionTexts colour;  // the input's and the working space; the sheet shows the display's view
    ParameterFlags flags;
    ReportOptions report;
};

// Registers `sheet` on app, without the effect's parameters (AddParameterFlags adds them).
std::unique_ptr<SheetCommand> AddSheetCommand(CLI::App& app);

// Renders the sheet the parsed command asks for and writes it; returns the exit code.
// Throws UsageError or ToolError.
int RunSheet(SheetCommand& sheet, const hostemu::PluginModule& module,
             const std::vector<hostemu::DeclaredParameter>& declared, const std::vector<ParameterOption>& parameters);

}  // namespace brevan::cli
