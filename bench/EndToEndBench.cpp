// A 1080p PNG through the tool's own stages, as `brevan render` runs a frame: the PNG
// decoded into the host's pixels, the pre-render, the smart render (worlds and every
// pass through the emulated host's callbacks), the PNG written (fsync included), and
// the frame's memory let go. Each case runs as a single frame (a fresh session) and as
// a frame of a sequence (the session, blocks and pixels of the frame before reused).
// Prints one markdown table of medians in milliseconds.
//
//   brevan_e2e_bench LAYER.png [RUNS] [OUTPUT_DIRECTORY]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "standalone/hostemu/HostEmulation.h"
#include "standalone/media/image/ImageFile.h"
#include "renderer/ReflectionSettings.h"
#include "standalone/frames/RenderJob.h"

namespace brevan::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Case {
    const char* name;
    RawParameterValues raw;
};

std::vector<Case> Cases(int32_t width, int32_t height) {
    RawParameterValues base;
    base.floorXFixed = (width / 2) << 16;  // where a new instance puts the floor
    base.floorYFixed = height << 16;
    std::vector<Case> cases{{"default", base}};
    RawParameterValues falloff = base;
    falloff.blurType = Falloff;
    falloff.blurAmount = 2;
    cases.push_back({"Falloff 2", falloff});
    RawParameterValues directional = base;
    directional.blurType = Directional;
    directional.blurAmount = 10;
    cases.push_back({"Directional 10", directional});
    RawParameterValues skewed = base;
    skewed.angleFixed = 30 << 16;
    skewed.skew = 20;
    skewed.blurType = Falloff;
    skewed.blurAmount = 5;
    cases.push_back({"30°, Skew 20, Falloff 5", skewed});
    return cases;
}

const char* const Stages[] = {"PNG decode + conversion", "pre-render", "smart render (worlds, passes, callbacks)",
                              "PNG encode + fsync", "memory let go", "frame"};
constexpr int StageCount = 6;

double Milliseconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// One frame, stage by stage; resources as a worker keeps them (or fresh when release).
std::array<double, StageCount> Frame(const hostemu::PluginModule& module, const std::string& layerPath,
                                     const std::string& outputPath, const RawParameterValues& raw,
                                     std::unique_ptr<cli::FrameResources>& resources, bool release) {
    std::array<double, StageCount> ms{};
    if (!resources) resources = std::make_unique<cli::FrameResources>();
    const Clock::time_point start = Clock::now();
    cli::ReadImage layer = cli::ReadLayerImage(layerPath, std::nullopt, cli::DefaultMaxPixels, UINT64_MAX,
                                               &resources->layer);
    const Clock::time_point decoded = Clock::now();
    if (!resources->session) resources->session = std::make_unique<hostemu::HostSession>(module);
    hostemu::HostSession& session = *resources->session;
    hostemu::PreRenderRequest pre;
    pre.layerWidth = layer.image.width();
    pre.layerHeight = layer.image.height();
    pre.request.rect = PF_LRect{0, 0, pre.layerWidth, pre.layerHeight};
    pre.values = hostemu::ParameterValues::FromRaw(raw);
    const hostemu::PreRenderResult extent = session.preRender(pre);
    const Clock::time_point extended = Clock::now();
    hostemu::SmartRenderRequest render;
    render.input = layer.image.view();
    render.outputRect = extent.output.result_rect;
    render.values = pre.values;
    hostemu::SmartRenderResult rendered = session.smartRender(render);
    const Clock::time_point renderedAt = Clock::now();
    if (extent.error != PF_Err_NONE || rendered.error != PF_Err_NONE) {
        std::fprintf(stderr, "the plug-in failed: %s\n", hostemu::DescribeError(rendered.error).c_str());
        std::exit(1);
    }
    const PixelBuffer result = rendered.output.view();
    cli::WriteLayerImage(outputPath, result, 0, 0, result.width, result.height, layer.layout);
    const Clock::time_point written = Clock::now();
    session.recycle(std::move(rendered.output));
    resources->layer = std::move(layer.image);
    if (release) resources.reset();
    const Clock::time_point released = Clock::now();
    ms = {Milliseconds(start, decoded),     Milliseconds(decoded, extended), Milliseconds(extended, renderedAt),
          Milliseconds(renderedAt, written), Milliseconds(written, released), Milliseconds(start, released)};
    return ms;
}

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
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    const std::filesystem::path directory = argc > 3 ? argv[3] : std::filesystem::temp_directory_path();
    std::string why;
    const std::unique_ptr<hostemu::PluginModule> module = hostemu::PluginModule::Load(BREVAN_MODULE_PATH, &why);
    if (!module) {
        std::fprintf(stderr, "cannot load %s: %s\n", BREVAN_MODULE_PATH, why.c_str());
        return 1;
    }
    {
        hostemu::HostSession setup(*module);
        setup.globalSetup();
        setup.paramsSetup();
    }
    const cli::ReadImage probe = cli::ReadLayerImage(layerPath, std::nullopt, cli::DefaultMaxPixels);
    const std::vector<Case> cases = Cases(probe.image.width(), probe.image.height());
    const std::string outputPath = (directory / "brevan-e2e-bench.png").string();

    std::printf("%d x %d layer, medians of %d runs, ms\n\n| stage |", probe.image.width(), probe.image.height(), runs);
    for (const Case& c : cases) std::printf(" %s |", c.name);
    std::printf("\n|---|");
    for (size_t i = 0; i < cases.size(); ++i) std::printf("---|");
    std::printf("\n");
    std::vector<std::array<std::array<double, StageCount>, 2>> medians(cases.size());
    for (size_t c = 0; c < cases.size(); ++c) {
        for (int sequence = 0; sequence < 2; ++sequence) {
            std::vector<std::vector<double>> samples(StageCount);
            std::unique_ptr<cli::FrameResources> resources;
            if (sequence == 1) Frame(*module, layerPath, outputPath, cases[c].raw, resources, false);  // warm
            for (int run = 0; run < runs; ++run) {
                const auto ms = Frame(*module, layerPath, outputPath, cases[c].raw, resources, sequence == 0);
                for (int s = 0; s < StageCount; ++s) samples[s].push_back(ms[s]);
            }
            for (int s = 0; s < StageCount; ++s) medians[c][sequence][s] = Median(samples[s]);
        }
    }
    for (int sequence = 0; sequence < 2; ++sequence) {
        for (int s = 0; s < StageCount; ++s) {
            std::printf("| %s%s |", sequence == 0 ? "" : "sequence: ", Stages[s]);
            for (size_t c = 0; c < cases.size(); ++c) std::printf(" %.1f |", medians[c][sequence][s]);
            std::printf("\n");
        }
    }
    std::filesystem::remove(outputPath);
    return 0;
}

}  // namespace
}  // namespace brevan::bench

int main(int argc, char** argv) { return brevan::bench::Run(argc, argv); }
