// brevan: renders image files and frame sequences through the Brevan plug-in module,
// loaded into an emulated host.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <thread>

#include "renderer/Version.h"
#include "standalone/frames/CommandLineMistakes.h"
#include "standalone/hostemu/HostEmulation.h"
#include "standalone/cli/Interrupts.h"
#include "standalone/cli/ParameterFlags.h"
#include "standalone/frames/ParameterOptions.h"
#include "standalone/cli/PreviewCommand.h"
#include "standalone/frames/RenderJob.h"
#include "standalone/cli/SheetCommand.h"
#include "standalone/media/image/ToolPaths.h"
#include "standalone/frames/VideoRender.h"

namespace {

using namespace brevan;
using namespace brevan::cli;

constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

// Next to the executable first (an installed tool), else where the build put it.
std::string DefaultModulePath() { return BesideToolOr(BREVAN_MODULE_PATH); }

// --plugin decides which parameters there are, so it is read before the rest.
std::string ModulePathFrom(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--plugin" && i + 1 < argc) return argv[i + 1];
        if (argument.rfind("--plugin=", 0) == 0) return argument.substr(9);
    }
    return DefaultModulePath();
}

// The module, started the way a host starts an effect: global setup, then parameter setup.
struct LoadedPlugin {
    std::unique_ptr<hostemu::PluginModule> module;
    std::unique_ptr<hostemu::HostSession> session;
    std::vector<hostemu::DeclaredParameter> declared;
    std::string error;  // why there is no module
};

LoadedPlugin LoadPlugin(const std::string& path) {
    LoadedPlugin plugin;
    std::string why;
    plugin.module = hostemu::PluginModule::Load(path, &why);
    if (!plugin.module) {
        plugin.error = "cannot load the plug-in module " + path + ": " + why;
        return plugin;
    }
    plugin.session = std::make_unique<hostemu::HostSession>(*plugin.module);
    const hostemu::GlobalSetupResult global = plugin.session->globalSetup();
    if (global.error != PF_Err_NONE) {
        plugin.error = "the plug-in failed at global setup with " + hostemu::DescribeError(global.error);
        return plugin;
    }
    hostemu::ParamsSetupResult params = plugin.session->paramsSetup();
    if (params.error != PF_Err_NONE) {
        plugin.error = "the plug-in failed at parameter setup with " + hostemu::DescribeError(params.error);
        return plugin;
    }
    plugin.declared = std::move(params.params);
    return plugin;
}

// The tool's version, and the plug-in's as its About text gives it.
std::string VersionText(const LoadedPlugin& plugin) {
    std::string text = "brevan " BREVAN_VERSION_STRING;
    if (!plugin.error.empty()) return text + "\n(no plug-in module: " + plugin.error + ")";
    std::string about = plugin.session->about().text;
    about = about.substr(0, about.find_first_of("\r\n"));
    return text + "\nplug-in module: " + about + " (" + plugin.module->path() + ")";
}

std::string Pad(const std::string& text, size_t width) {
    return text.size() >= width ? text + "  " : text + std::string(width - text.size() + 2, ' ');
}

// text in lines of at most width characters, each but the first after indent.
std::string Wrapped(const std::string& text, size_t width, const std::string& indent) {
    std::string result, line;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find(' ', begin);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(begin, end - begin);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            result += line + "\n";
            line = indent;
        } else if (!line.empty() && line != indent) {
            line += ' ';
        }
        line += word;
        begin = end + 1;
    }
    return result + line;
}

void PrintParameters(const std::vector<ParameterOption>& options) {
    const std::vector<std::string> headings = {"Parameter", "Option", "Type", "Range", "Default", "Choices"};
    std::vector<std::vector<std::string>> rows = {headings};
    for (const ParameterOption& option : options) {
        std::string names = "--" + option.option;
        if (!option.alias.empty()) names += ", --" + option.alias;
        rows.push_back({option.name, names, TypeLabel(option), RangeLabel(option), DefaultLabel(option),
                        option.choices.empty() ? "" : ChoicesLabel(option)});
    }
    std::vector<size_t> widths(headings.size(), 0);
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) line += c + 1 < row.size() ? Pad(row[c], widths[c]) : row[c];
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::printf("%s\n", line.c_str());
    }
    std::printf("\nWhat each one does:\n");
    for (const ParameterOption& option : options) {
        std::printf("%s\n", Wrapped(ParameterSummary(option), 92, "    ").c_str());
    }
    std::printf("\nAnimate any of them with keyframes: VALUE@FRAME,VALUE@FRAME,... (e.g. --reflection-angle 0@1,30@48).\n");
}

const char* RenderFooter() {
    return "Files: PNG (through libpng, written fast at zlib level 3), TIFF, JPEG, OpenEXR and\n"
           "the other formats OpenImageIO knows. The render depth follows the input file (8-bit,\n"
           "16-bit, half or float as 32-bit float) unless --depth says otherwise; the output keeps\n"
           "the input's channel type where its format allows.\n"
           "\n"
           "Sequences: INPUT and OUTPUT may hold a frame number placeholder, %04d or ####.\n"
           "Without --frames, the frames of the INPUT pattern found on disk are rendered. A single\n"
           "INPUT file may be rendered to an OUTPUT pattern over --frames.\n"
           "\n"
           "Keyframes: VALUE@FRAME,VALUE@FRAME,... e.g. --reflection-angle 0@1,30@48 or\n"
           "--floor-position 160,240@1,200,240@48. Values are linear between keys by frame number\n"
           "(choices hold until the next key) and hold before the first and after the last key.\n"
           "Frame F is host time F/24 s (current_time F, time_step 1, time_scale 24); a single\n"
           "file is frame 0 unless --frames names another.\n"
           "\n"
           "Render farms: --shard I/N --skip-existing in each of N tasks renders the shot once and\n"
           "resumes where a task was stopped (scripts/slurm-render does so for a Slurm array). A\n"
           "video file cannot be written by many workers: render an image sequence, then encode it.\n"
           "\n"
           "Exit status: 0 done, 1 a file or the plug-in failed, 2 a wrong command line.";
}

// A decimal whole number from least to 2^64 - 1: the parser would take a larger one
// as the largest, silently. With least 0, text that does not start with a digit, or
// goes on past the number (a unit), is left to the option's other checks.
CLI::Validator WholeNumber(uint64_t least) {
    return CLI::Validator(
        [least](std::string& text) -> std::string {
            uint64_t value = 0;
            const char* end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            const bool digits = stop != text.data();
            if (least == 0 && (!digits || (stop != end && error == std::errc()))) return "";
            if (error == std::errc() && stop == end && value >= least) return "";
            return "\"" + text + "\" is not a whole number from " + std::to_string(std::max<uint64_t>(least, 1)) +
                   " to " + std::to_string(std::numeric_limits<uint64_t>::max());
        },
        "");
}

int Run(int argc, char** argv) {
    LoadedPlugin plugin = LoadPlugin(ModulePathFrom(argc, argv));
    const std::set<std::string> reserved = {"help", "output", "o", "frames", "jobs", "depth", "keep-size",
                                            "max-pixels", "max-memory", "plugin", "shard", "skip-existing",
                                            "codec", "fps", "background", "no-audio"};
    const std::vector<ParameterOption> parameters = MakeParameterOptions(
        [&] {
            std::vector<PF_ParamDef> defs;
            for (const hostemu::DeclaredParameter& parameter : plugin.declared) defs.push_back(parameter.def);
            return defs;
        }(),
        reserved);

    CLI::App app{"Brevan draws a layer's reflection across a floor line: the reflection fades with\n"
                 "distance, can be skewed, tinted and blurred more the farther it lies from the line.",
                 "brevan"};
    app.require_subcommand(1);
    app.footer("Run `brevan render --help` for the render options and the effect's parameters.");
    std::string modulePath;
    app.add_option("--plugin", modulePath,
                   "The plug-in module to load (default: Brevan.so beside the tool, else in ../" +
                       std::string(InstalledModuleDirectory) + " of it, else the build's)")
        ->type_name("FILE");
    app.set_version_flag("--version", [&] { return VersionText(plugin); });

    RenderOptions options;
    options.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    CLI::App* render = app.add_subcommand("render", "Render an image file or a frame sequence");
    render->add_option("INPUT", options.input, "The layer: an image file or a frame pattern")
        ->required()
        ->type_name("FILE");
    render->add_option("-o,--output", options.output, "Where the result goes: an image file or a frame pattern")
        ->required()
        ->type_name("FILE");
    std::string frames;
    CLI::Option* framesOption =
        render->add_option("--frames", frames, "Frames to render: 1-240, 7, 1,3,5 or 1-10,20-30")
            ->type_name("LIST");
    render->add_option("--jobs", options.jobs, "Frames rendered at once (default: all cores)")
        ->check(CLI::Range(1, 1024).description(""))
        ->type_name("N");
    int depthBits = 0;
    CLI::Option* depthOption =
        render->add_option("--depth", depthBits, "Render depth in bits per channel: 8, 16 or 32 (float)")
            ->check(CLI::IsMember({8, 16, 32}).description(""))
            ->type_name("8|16|32");
    render->add_flag("--keep-size", options.keepSize,
                     "Write only the layer's own rectangle instead of the whole result (with the floor on the "
                     "layer's bottom edge at 0 degrees, as by default, the reflection lies wholly outside it and "
                     "the layer comes back unchanged)");
    render->add_flag("--trim", options.trim,
                     "Write only the bounding box of the result's pixels that are not transparent (the summary, "
                     "and the data window of formats that keep one, say where it lies)")
        ->excludes("--keep-size");
    render->add_option("--max-pixels", options.maxPixels,
                       "Refuse an input or a result of more pixels than this (default " +
                           std::to_string(DefaultMaxPixels) + ")")
        ->check(WholeNumber(1))
        ->type_name("N");
    render->add_option("--max-memory", options.maxMemory,
                       "Refuse a frame that would need more memory than this, e.g. 512M or 4G (default: this "
                       "machine's memory, shared by the frames rendered at once)")
        ->transform(CLI::AsSizeValue(false).description(""))
        ->transform(WholeNumber(0))  // runs first: a plain number, with no unit, must fit too
        ->check(CLI::Range(uint64_t{1}, std::numeric_limits<uint64_t>::max()).description(""))
        ->type_name("SIZE");
    std::string shard;
    CLI::Option* shardOption =
        render->add_option("--shard", shard,
                           "Render only slice I of N equal runs of the frames (I from 0 to N-1): one task of "
                           "an array job; not for a video OUTPUT")
            ->type_name("I/N")
            ->group("Render farm");
    render->add_flag("--skip-existing", options.skipExisting,
                     "Leave frames whose output file exists, so a stopped or failed run can be run again")
        ->group("Render farm");
    std::string codec, fps, background;
    CLI::Option* codecOption = render->add_option(
        "--codec", codec,
        "Codec of a video output: prores (ProRes 4444 with alpha, .mov's default), ffv1 (lossless, with alpha, "
        ".mkv's), vp9 (with alpha, .webm's) or h264 (no alpha, .mp4's)")
        ->type_name("CODEC");
    CLI::Option* fpsOption =
        render->add_option("--fps", fps, "Frames a second of a video made from images (default 24): 25, 29.97, 30000/1001")
            ->type_name("RATE");
    CLI::Option* backgroundOption = render->add_option(
        "--background", background, "Colour under the result in an output without alpha, e.g. an .mp4 or a JPEG "
                                    "(default #000000)")
        ->type_name("#RRGGBB");
    render->add_flag("--no-audio", options.noAudio, "Leave out the input video's audio");
    ParameterFlags renderFlags;
    AddParameterFlags(*render, parameters, renderFlags);
    render->footer(plugin.error.empty() ? std::string(RenderFooter())
                                        : "Effect parameters are not shown: " + plugin.error);
    CLI::App* params = app.add_subcommand("params", "List the effect's parameters and their options");
    CLI::App* about = app.add_subcommand("about", "Show the plug-in's About text");
    preview::PreviewOptions previewOptions;
    CLI::App* previewCommand = preview::AddPreviewCommand(app, previewOptions);
    const std::unique_ptr<SheetCommand> sheet = AddSheetCommand(app, parameters, DefaultMaxPixels);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() != 0) {
            if (const auto mistake = ExplainUnknownName(app, std::vector<std::string>(argv + 1, argv + argc))) {
                std::fprintf(stderr, "brevan: %s\n", mistake->c_str());
                return ExitUsage;
            }
        }
        return app.exit(error) == 0 ? 0 : ExitUsage;
    }
    if (!plugin.error.empty()) throw ToolError(plugin.error);

    if (*about) {
        std::string text = plugin.session->about().text;
        std::replace(text.begin(), text.end(), '\r', '\n');
        std::printf("%s\n", text.c_str());
        return 0;
    }
    if (*params) {
        PrintParameters(parameters);
        return 0;
    }
    if (*previewCommand) {
        return preview::RunPreview(*plugin.module, plugin.declared, parameters, previewOptions, argv[0], modulePath);
    }
    if (*sheet->command) return RunSheet(*sheet, *plugin.module, plugin.declared, parameters);
    if (*framesOption) options.frames = frames;
    if (*shardOption) options.shard = ParseShard(shard);
    if (*codecOption) options.codec = codec;
    if (*fpsOption) options.fps = fps;
    if (*backgroundOption) options.background = ParseBackground(background);
    if (*depthOption) {
        PixelDepth depth;
        DepthFromBitsPerChannel(depthBits, &depth);
        options.depth = depth;
    }
    options.tracks = GivenTracks(parameters, renderFlags);
    return RunRender(*plugin.module, plugin.declared, options);
}

}  // namespace

int main(int argc, char** argv) {
    HandleInterrupts();
    try {
        const int code = Run(argc, argv);
        OrAwaitTheInterrupt();
        return code;
    } catch (const UsageError& error) {
        std::fprintf(stderr, "brevan: %s\n", error.what());
        return ExitUsage;
    } catch (const std::exception& error) {
        OrAwaitTheInterrupt();
        std::fprintf(stderr, "brevan: %s\n", error.what());
        return ExitFailure;
    }
}
