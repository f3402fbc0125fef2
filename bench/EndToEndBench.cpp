// A 1080p PNG through the tool's own stages, as `brevan render` runs a frame: the PNG
// decoded into the host's pixels, the frame service's pre-render and smart render
// (worlds and every pass through the emulated host's callbacks), the PNG written (fsync
// included), and the frame's memory let go. Each case runs as a single frame (a fresh
// session) and as a frame of a sequence (the session, blocks and pixels of the frame
// before reused).
// Prints one markdown table of medians in milliseconds.
//
//   brevan_e2e_bench LAYER.png [RUNS] [OUTPUT_DIRECTORY]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "standalone/frames/FrameService.h"
#include "standalone/frames/ParameterOptions.h"
#include "standalone/hostemu/HostEmulation.h"
#include "standalone/media/image/ImageFile.h"

namespace brevan::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Settings as the command line gives them: option and value.
struct Case {
    // Heads the case's column in the printed table.
    const char* name;
    // Option names carry no leading dashes, because TracksOf compares them with the option as the
    // plug-in's parameter list spells it. An empty list leaves the frame without tracks.
    std::vector<std::pair<std::string, std::string>> settings;
};

// The order here is the order of the table's columns. Values stay text so that they go through
// ParseTrack, as typed ones would.
const std::vector<Case> Cases = {
    {"default", {}},
    {"Falloff 2", {{"blur-type", "falloff"}, {"blur-amount", "2"}}},
    {"Directional 10", {{"blur-type", "directional"}, {"blur-amount", "10"}}},
    {"30°, Skew 20, Falloff 5",
     {{"reflection-angle", "30"}, {"skew", "20"}, {"blur-type", "falloff"}, {"blur-amount", "5"}}},
};

// Turns a case's text settings into tracks, in the order they are listed. Each option is looked up
// by exact match in the options made from the loaded module's parameters.
std::vector<cli::ParameterTrack> TracksOf(const Case& c, const std::vector<cli::ParameterOption>& parameters) {
    std::vector<cli::ParameterTrack> tracks;
    for (const auto& [option, value] : c.settings) {
        const auto parameter = std::find_if(parameters.begin(), parameters.end(),
                                            [&](const cli::ParameterOption& p) { return p.option == option; });
        // A misspelt option ends the whole run through the handler in main, rather than timing a
        // frame with a setting left out.
        if (parameter == parameters.end()) throw cli::ToolError("the plug-in has no parameter --" + option);
        tracks.push_back(cli::ParseTrack(*parameter, value));
    }
    return tracks;
}

// Row labels, in the order in which Frame returns its times. The last one is the whole frame, not
// a further stage.
const char* const Stages[] = {"PNG decode + conversion", "pre-render",    "smart render (worlds, passes, callbacks)",
                              "PNG encode + fsync",      "memory let go", "frame"};
// Must equal the number of labels above and of values Frame returns, since the sample and median
// arrays are indexed up to it.
constexpr int StageCount = 6;

double Milliseconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// One frame, stage by stage; resources as a worker keeps them (or fresh when release).
std::array<double, StageCount> Frame(const cli::FrameContext& context, const std::string& layerPath,
                                     const std::string& outputPath, const std::vector<cli::ParameterTrack>& tracks,
                                     std::unique_ptr<cli::FrameResources>& resources, bool release) {
    // Done before the clock starts, so making the resources object is in no stage's time.
    if (!resources) resources = std::make_unique<cli::FrameResources>();
    const Clock::time_point start = Clock::now();
    // The reader is handed the image kept from the frame before, which the end of this function
    // puts back.
    cli::ReadImage layer = cli::ReadLayerImage(layerPath, std::nullopt, context.limits.maxPixels, UINT64_MAX,
                                               &resources->layer);
    const Clock::time_point decoded = Clock::now();
    // Building the renderer is timed as part of the pre-render, and the rectangle that step
    // returns is what the smart render is asked for.
    const cli::FrameRenderer frame(context, tracks, 0, layer.image.width(), layer.image.height(), layerPath);
    const PF_LRect rect = frame.PreRender(*resources);
    const Clock::time_point extended = Clock::now();
    hostemu::HostImage output = frame.SmartRender(*resources, layer.image.view(), rect);
    const Clock::time_point renderedAt = Clock::now();
    // The view refers to the output image's pixels, so the output may be handed back only after
    // the file is written.
    const PixelBuffer result = output.view();
    cli::WriteLayerImage(outputPath, result, 0, 0, result.width, result.height, layer.layout);
    const Clock::time_point written = Clock::now();
    // The output goes back to the session and the layer into the resources before the optional
    // reset, so a single frame's release takes both along and its cost lands in the last stage.
    resources->session->recycle(std::move(output));
    resources->layer = std::move(layer.image);
    if (release) resources.reset();
    const Clock::time_point released = Clock::now();
    // The first five times are adjacent intervals and add up to the sixth. Their medians are taken
    // separately, so a table column need not add up.
    return {Milliseconds(start, decoded),      Milliseconds(decoded, extended), Milliseconds(extended, renderedAt),
            Milliseconds(renderedAt, written), Milliseconds(written, released), Milliseconds(start, released)};
}

// Sorts its own copy. Of 15 values it takes index 7; of 4 it averages indexes 1 and 2. It needs at
// least one value, which the lower bound on the run count ensures.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int Run(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s LAYER.png [RUNS] [OUTPUT_DIRECTORY]\n", argv[0]);
        return 2;
    }
    const std::string layerPath = argv[1];
    // Text that is not a number reads as 0 and is raised to one run.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    const std::filesystem::path directory = argc > 3 ? argv[3] : std::filesystem::temp_directory_path();
    std::string why;
    const std::unique_ptr<hostemu::PluginModule> module = hostemu::PluginModule::Load(BREVAN_MODULE_PATH, &why);
    if (!module) {
        std::fprintf(stderr, "cannot load %s: %s\n", BREVAN_MODULE_PATH, why.c_str());
        return 1;
    }
    // Declared outside the block so that the parameters outlive the setup session, which ends
    // before the first frame is timed.
    std::vector<hostemu::DeclaredParameter> declared;
    {
        hostemu::HostSession setup(*module);
        setup.globalSetup();
        declared = setup.paramsSetup().params;
    }
    std::vector<PF_ParamDef> defs;
    for (const hostemu::DeclaredParameter& parameter : declared) defs.push_back(parameter.def);
    const std::vector<cli::ParameterOption> parameters = cli::MakeParameterOptions(defs, {});
    const cli::FrameContext context{*module, declared, cli::FrameLimits{}, nullptr};
    // Read for the size in the heading. It also makes an unreadable layer fail before part of the
    // table is printed.
    const cli::ReadImage probe = cli::ReadLayerImage(layerPath, std::nullopt, cli::DefaultMaxPixels);
    const std::string outputPath = (directory / "brevan-e2e-bench.png").string();

    std::printf("%d x %d layer, medians of %d runs, ms\n\n| stage |", probe.image.width(), probe.image.height(), runs);
    for (const Case& c : Cases) std::printf(" %s |", c.name);
    std::printf("\n|---|");
    for (size_t i = 0; i < Cases.size(); ++i) std::printf("---|");
    std::printf("\n");
    // Indexed by case, then single or sequence, then stage. Everything is measured before the
    // first row is printed, because a row runs across the cases.
    std::vector<std::array<std::array<double, StageCount>, 2>> medians(Cases.size());
    for (size_t c = 0; c < Cases.size(); ++c) {
        for (int sequence = 0; sequence < 2; ++sequence) {
            std::vector<std::vector<double>> samples(StageCount);
            // Starts empty for each case and mode, so nothing is carried over from the case
            // before.
            std::unique_ptr<cli::FrameResources> resources;
            const std::vector<cli::ParameterTrack> tracks = TracksOf(Cases[c], parameters);
            // This untimed frame fills the resources, so the first recorded run of a sequence
            // already has a predecessor. Single frames need none, as they drop their resources
            // after each run.
            if (sequence == 1) Frame(context, layerPath, outputPath, tracks, resources, false);  // warm
            for (int run = 0; run < runs; ++run) {
                const auto ms = Frame(context, layerPath, outputPath, tracks, resources, sequence == 0);
                for (int s = 0; s < StageCount; ++s) samples[s].push_back(ms[s]);
            }
            for (int s = 0; s < StageCount; ++s) medians[c][sequence][s] = Median(samples[s]);
        }
    }
    for (int sequence = 0; sequence < 2; ++sequence) {
        for (int s = 0; s < StageCount; ++s) {
            std::printf("| %s%s |", sequence == 0 ? "" : "sequence: ", Stages[s]);
            for (size_t c = 0; c < Cases.size(); ++c) std::printf(" %.1f |", medians[c][sequence][s]);
            std::printf("\n");
        }
    }
    // Each frame wrote to this same path, so one removal clears the output.
    std::filesystem::remove(outputPath);
    return 0;
}

}  // namespace
}  // namespace brevan::bench

int main(int argc, char** argv) {
    // Exceptions from option lookup, decoding or rendering end here with exit code 1; a missing
    // argument returns 2 from Run.
    try {
        return brevan::bench::Run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
