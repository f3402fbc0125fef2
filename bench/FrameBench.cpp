// Each pass and the whole frame for a 1920 x 1080 layer at the three depths, against
// a memory floor measured in the same run: clearing one buffer of the output's size
// and copying one into it. Every case reports ns_per_px (nanoseconds of wall time
// per output pixel) and x_floor (that time over the floor's, at the same number of
// threads). Both are medians of their rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "renderer/BehindOriginalBlend.h"
#include "renderer/BilinearSampler.h"
#include "renderer/DistanceBlur.h"
#include "renderer/HostMemory.h"
#include "renderer/OutputExtent.h"
#include "renderer/PixelBuffer.h"
#include "renderer/ReflectionGeometry.h"
#include "renderer/ReflectionPass.h"
#include "renderer/ReflectionSettings.h"
#include "renderer/RenderFrame.h"
#include "renderer/RowScheduler.h"
#include "renderer/SkewSmoothing.h"
#include "renderer/SummedAreaTables.h"
#include "platform/MachineCores.h"
#include "platform/tbb/TbbRowScheduler.h"

namespace brevan::bench {
namespace {

constexpr int32_t LayerWidth = 1920, LayerHeight = 1080;

struct Case {
    const char* name;
    RawParameterValues raw;
};

RawParameterValues Defaults() {
    RawParameterValues raw;
    // Where a new instance puts the floor: the middle of the layer's bottom edge.
    raw.floorXFixed = (LayerWidth / 2) << 16;
    raw.floorYFixed = LayerHeight << 16;
    return raw;
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    cases.push_back({"default", Defaults()});
    RawParameterValues falloff = Defaults();
    falloff.blurType = Falloff;
    falloff.blurAmount = 2;
    cases.push_back({"falloff2", falloff});
    RawParameterValues directional = Defaults();
    directional.blurType = Directional;
    directional.blurAmount = 10;
    cases.push_back({"directional10", directional});
    // Ten times the blur of falloff2: the blur's cost per pixel stays where it was.
    RawParameterValues wide = falloff;
    wide.blurAmount = 20;
    cases.push_back({"falloff20", wide});
    RawParameterValues skewed = Defaults();
    skewed.angleFixed = 30 << 16;
    skewed.skew = 20;
    skewed.blurType = Falloff;
    skewed.blurAmount = 5;
    cases.push_back({"angle30_skew20_falloff5", skewed});
    return cases;
}

// ---- The layer: an opaque rounded card with colour gradients, a half-transparent
// ellipse in it, soft edges and a transparent surround. ----

double Smooth(double edge) { return std::clamp(0.5 - edge, 0.0, 1.0); }

struct LayerSample {
    double alpha, red, green, blue;  // 0..1
};

LayerSample LayerAt(int32_t x, int32_t y) {
    const double cx = LayerWidth / 2.0, cy = LayerHeight / 2.0;
    const double halfW = 760, halfH = 420, corner = 90;
    const double qx = std::max(std::abs(x + 0.5 - cx) - (halfW - corner), 0.0);
    const double qy = std::max(std::abs(y + 0.5 - cy) - (halfH - corner), 0.0);
    const double card = std::hypot(qx, qy) - corner;  // signed distance to the card's edge
    const double ex = (x + 0.5 - cx * 1.2) / 300.0, ey = (y + 0.5 - cy * 0.9) / 180.0;
    const double ellipse = (std::sqrt(ex * ex + ey * ey) - 1.0) * 180.0;
    double alpha = Smooth(card);
    if (ellipse < 1.0) alpha *= 0.35 + 0.65 * (1.0 - Smooth(ellipse));
    const double u = static_cast<double>(x) / LayerWidth, v = static_cast<double>(y) / LayerHeight;
    return LayerSample{alpha, 0.15 + 0.8 * u, 0.2 + 0.7 * v * v, 0.9 - 0.6 * u * v};
}

template <class Channel> Channel ToChannel(double value) {
    if constexpr (std::is_floating_point_v<Channel>) {
        return static_cast<Channel>(value);
    } else {
        return static_cast<Channel>(std::lround(value * ChannelTraits<Channel>::fullScale));
    }
}

struct Image {
    std::vector<unsigned char> bytes;
    PixelBuffer view;
};

Image MakeImage(PixelDepth depth, int32_t width, int32_t height, int32_t originX, int32_t originY) {
    Image image;
    const size_t rowBytes = static_cast<size_t>(width) * PixelSize(depth);
    image.bytes.assign(rowBytes * static_cast<size_t>(height), 0);
    image.view.data = image.bytes.data();
    image.view.width = width;
    image.view.height = height;
    image.view.rowBytes = static_cast<int32_t>(rowBytes);
    image.view.originX = originX;
    image.view.originY = originY;
    image.view.extentHint = Rect{0, 0, width, height};
    image.view.depth = depth;
    return image;
}

Image MakeLayer(PixelDepth depth) {
    Image layer = MakeImage(depth, LayerWidth, LayerHeight, 0, 0);
    DispatchDepth(depth, [&](auto channel) {
        using Channel = decltype(channel);
        using Pixel = typename ChannelTraits<Channel>::Pixel;
        for (int32_t y = 0; y < LayerHeight; ++y) {
            for (int32_t x = 0; x < LayerWidth; ++x) {
                const LayerSample s = LayerAt(x, y);
                *PixelAt<Pixel>(layer.view, x, y) = Pixel{ToChannel<Channel>(s.alpha), ToChannel<Channel>(s.red),
                                                          ToChannel<Channel>(s.green), ToChannel<Channel>(s.blue)};
            }
        }
    });
    return layer;
}

// A host's memory pool: blocks are kept for the next frame instead of being returned to
// the system, so the frames measure the renderer and not the kernel's fresh pages.
class PooledMemory : public HostMemory {
public:
    Handle newHandle(uint64_t byteCount) override {
        for (auto& block : blocks_) {
            if (!block.inUse && block.bytes.size() == byteCount) {
                block.inUse = true;
                return &block;
            }
        }
        blocks_.emplace_back();
        blocks_.back().bytes.resize(static_cast<size_t>(byteCount));
        blocks_.back().inUse = true;
        return &blocks_.back();
    }
    void* lockHandle(Handle handle) override { return static_cast<Block*>(handle)->bytes.data(); }
    void unlockHandle(Handle) override {}
    void disposeHandle(Handle handle) override { static_cast<Block*>(handle)->inUse = false; }

private:
    struct Block {
        std::vector<unsigned char> bytes;
        bool inUse = false;
    };
    std::deque<Block> blocks_;
};

// ---- One case at one depth: its layer, settings, output and a work buffer ----

struct Context {
    size_t caseIndex = 0;
    PixelDepth depth = PixelDepth::Depth8;
    ReflectionSettings settings;
    Image layer, output, work, source;
    ReflectionGeometry geometry;  // with the separate work buffer when the blur runs
    ReflectionBounds bounds;
    PooledMemory memory;
    int64_t pixels = 0;
};

const std::vector<Case>& AllCases() {
    static const std::vector<Case> cases = Cases();
    return cases;
}

const Image& LayerOf(PixelDepth depth) {
    static std::map<PixelDepth, Image> layers;
    auto found = layers.find(depth);
    if (found == layers.end()) found = layers.emplace(depth, MakeLayer(depth)).first;
    return found->second;
}

// Benchmarks run in the order they are registered, grouped by case and depth, so one
// context at a time is kept.
Context& ContextFor(size_t caseIndex, PixelDepth depth) {
    static std::unique_ptr<Context> current;
    if (current && current->caseIndex == caseIndex && current->depth == depth) return *current;
    current.reset();
    auto c = std::make_unique<Context>();
    c->caseIndex = caseIndex;
    c->depth = depth;
    const RawParameterValues& raw = AllCases()[caseIndex].raw;
    c->settings = DecodeSettings(raw);
    const Rect layerRect{0, 0, LayerWidth, LayerHeight};
    const OutputExtent extent = ComputeOutputExtent(layerRect, layerRect, raw.floorXFixed >> 16, raw.floorYFixed >> 16,
                                                    raw.angleFixed, c->settings.skew, c->settings.blurType,
                                                    c->settings.blurAmount);
    const Rect& r = extent.result;
    const int32_t width = r.right - r.left, height = r.bottom - r.top;
    c->layer = MakeImage(depth, LayerWidth, LayerHeight, 0, 0);
    c->layer.bytes = LayerOf(depth).bytes;
    c->layer.view.data = c->layer.bytes.data();
    c->output = MakeImage(depth, width, height, r.left, r.top);
    c->work = MakeImage(depth, width, height, r.left, r.top);
    c->source = MakeImage(depth, width, height, r.left, r.top);
    std::memset(c->source.bytes.data(), 0x5A, c->source.bytes.size());
    c->geometry = ComputeGeometry(c->settings, c->layer.view, c->output.view);
    c->pixels = int64_t{width} * height;
    // The passes after the reflection read what it left.
    BilinearSampler sampler(c->layer.view);
    c->bounds = ReflectionPass(c->settings, c->geometry, c->layer.view, sampler, c->work.view);
    if (!(c->settings.skew == 0.0f)) {
        BilinearSampler workSampler(c->work.view);
        SmoothSkewedReflection(c->work.view, c->settings.skew, c->geometry, workSampler);
    }
    current = std::move(c);
    return *current;
}

// ---- Threads ----

// Every core the process may use (its affinity mask and CPU quota).
int AllThreads() { return platform::UsableCores(); }

const RowScheduler& SchedulerFor(int threads) {
    static std::map<int, std::unique_ptr<TbbRowScheduler>> schedulers;
    if (threads <= 1) return SerialRows();
    auto found = schedulers.find(threads);
    if (found == schedulers.end())
        found = schedulers.emplace(threads, std::make_unique<TbbRowScheduler>(threads)).first;
    return *found->second;
}

// ---- The floor ----

void ClearAndCopy(Context& c, const RowScheduler& rows) {
    const size_t rowBytes = static_cast<size_t>(c.output.view.rowBytes);
    ForEachRowBand(rows, 0, c.output.view.height, c.output.view.width, [&](int, RowBand band) {
        const size_t offset = static_cast<size_t>(band.begin) * rowBytes;
        const size_t bytes = static_cast<size_t>(band.end - band.begin) * rowBytes;
        std::memset(c.output.bytes.data() + offset, 0, bytes);
        benchmark::ClobberMemory();
        std::memcpy(c.output.bytes.data() + offset, c.source.bytes.data() + offset, bytes);
    });
    benchmark::ClobberMemory();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Nanoseconds per output pixel of the floor: the median of a few rounds, measured once
// per case, depth and thread count.
double FloorNanosecondsPerPixel(size_t caseIndex, PixelDepth depth, int threads) {
    static std::map<std::tuple<size_t, PixelDepth, int>, double> floors;
    const auto key = std::make_tuple(caseIndex, depth, threads);
    if (const auto found = floors.find(key); found != floors.end()) return found->second;
    Context& c = ContextFor(caseIndex, depth);
    const RowScheduler& rows = SchedulerFor(threads);
    ClearAndCopy(c, rows);
    std::vector<double> rounds;
    for (int round = 0; round < 41; ++round) {
        const auto start = std::chrono::steady_clock::now();
        ClearAndCopy(c, rows);
        rounds.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }
    const double perPixel = Median(rounds) / static_cast<double>(c.pixels);
    floors[key] = perPixel;
    return perPixel;
}

// ---- Measuring ----

template <class Body>
void Measure(benchmark::State& state, size_t caseIndex, PixelDepth depth, int threads, Body&& body) {
    Context& c = ContextFor(caseIndex, depth);
    const double floor = FloorNanosecondsPerPixel(caseIndex, depth, threads);
    const RowScheduler& rows = SchedulerFor(threads);
    body(c, rows);  // once to warm the caches and the pool
    // The median round, like the floor's: a round slowed by another process on the
    // machine moves it little.
    std::vector<double> rounds;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        body(c, rows);
        benchmark::ClobberMemory();
        rounds.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }
    const double perPixel = Median(rounds) / static_cast<double>(c.pixels);
    state.counters["ns_per_px"] = perPixel;
    state.counters["x_floor"] = perPixel / floor;
    state.counters["threads"] = threads;
    state.counters["Mpx"] = static_cast<double>(c.pixels) / 1e6;
}

enum class Stage { Floor, Reflection, Skew, Tables, Blur, Blend, Frame };

const char* StageName(Stage stage) {
    switch (stage) {
        case Stage::Floor: return "floor";
        case Stage::Reflection: return "reflection";
        case Stage::Skew: return "skew";
        case Stage::Tables: return "tables";
        case Stage::Blur: return "blur";
        case Stage::Blend: return "blend";
        case Stage::Frame: return "frame";
    }
    return "";
}

const char* DepthName(PixelDepth depth) {
    return depth == PixelDepth::Depth8 ? "8bit" : depth == PixelDepth::Depth16 ? "16bit" : "float";
}

void RunStage(benchmark::State& state, Stage stage, size_t caseIndex, PixelDepth depth, int threads) {
    Measure(state, caseIndex, depth, threads, [&](Context& c, const RowScheduler& rows) {
        const bool shared = true;  // the standalone sampler may serve every thread
        switch (stage) {
            case Stage::Floor: ClearAndCopy(c, rows); break;
            case Stage::Reflection: {
                BilinearSampler sampler(c.layer.view);
                benchmark::DoNotOptimize(
                    ReflectionPass(c.settings, c.geometry, c.layer.view, sampler, c.output.view, rows, shared));
                break;
            }
            case Stage::Skew: {
                BilinearSampler sampler(c.work.view);
                SmoothSkewedReflection(c.work.view, c.settings.skew, c.geometry, sampler, rows, shared);
                break;
            }
            case Stage::Tables: {
                SummedAreaTables tables;
                if (BuildSummedAreaTables(c.work.view, c.memory, &tables, rows) == RenderErrorNone)
                    ReleaseSummedAreaTables(tables);
                break;
            }
            case Stage::Blur:
                BlurReflection(c.work.view, c.output.view, c.settings, c.geometry, c.bounds, c.memory, rows);
                break;
            case Stage::Blend:
                BlendBehindOriginal(c.layer.view, c.output.view, c.geometry.offsetX, c.geometry.offsetY, rows);
                break;
            case Stage::Frame: {
                BilinearSamplerFactory samplers;
                RenderFrame(c.layer.view, c.output.view, c.settings, samplers, c.memory, rows);
                break;
            }
        }
    });
}

// BREVAN_BENCH_THREADS="1,4,8" measures every case at those thread counts instead of
// at 1 and all (and 2 for the frames).
std::vector<int> ThreadCounts() {
    std::vector<int> counts;
    const char* text = std::getenv("BREVAN_BENCH_THREADS");
    if (text == nullptr) return counts;
    std::string list(text);
    size_t start = 0;
    while (start < list.size()) {
        const size_t end = std::min(list.find(',', start), list.size());
        const int value = std::atoi(list.substr(start, end - start).c_str());
        if (value > 0) counts.push_back(value);
        start = end + 1;
    }
    return counts;
}

// What the machine gives at once: a fixed amount of arithmetic per task, the same on
// every thread count, in as many tasks as the threads can run. Its speed-up over one
// thread (x_one_thread, the time of one thread's share over the time of all shares) is
// the most any frame can reach here at that moment; other programs on the machine and
// cores that share execution units take it below the thread count.
void MachineCompute(benchmark::State& state, int threads) {
    const RowScheduler& rows = SchedulerFor(threads);
    constexpr int64_t Steps = 4000000;
    auto share = [](int64_t seed) {
        double x = 1.0 + static_cast<double>(seed), y = 0.0;
        for (int64_t i = 0; i < Steps; ++i) {
            y += x / (1.0 + static_cast<double>(i));
            x = x * 0.9999999 + 1e-9;
        }
        return y;
    };
    static double oneShare = 0;  // ns for one share on one thread, measured first
    if (oneShare == 0) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(share(1));
        oneShare = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    std::vector<double> rounds;
    for (auto _ : state) {
        std::vector<double> results(static_cast<size_t>(threads));
        const auto start = std::chrono::steady_clock::now();
        rows.run(threads, [&](int task) { results[static_cast<size_t>(task)] = share(task); });
        rounds.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(results.data());
    }
    const double median = Median(rounds);
    state.counters["threads"] = threads;
    state.counters["x_one_thread"] = oneShare * threads / median;
}

void RegisterAll() {
    const int all = AllThreads();
    {
        std::vector<int> threadCounts = ThreadCounts();
        if (threadCounts.empty()) threadCounts = {1, 2, all};
        for (const int threads : threadCounts) {
            const std::string name = "machine/compute/threads:" + std::to_string(threads);
            benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) { MachineCompute(state, threads); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    for (size_t caseIndex = 0; caseIndex < AllCases().size(); ++caseIndex) {
        const Case& cs = AllCases()[caseIndex];
        const bool skews = !(DecodeSettings(cs.raw).skew == 0.0f);
        // Only the layer's size and the settings decide whether the blur runs.
        const bool blurs = ComputeGeometry(DecodeSettings(cs.raw), LayerOf(PixelDepth::Depth8).view,
                                           LayerOf(PixelDepth::Depth8).view)
                               .blurReach >= 1;
        for (const PixelDepth depth : {PixelDepth::Depth8, PixelDepth::Depth16, PixelDepth::Depth32}) {
            std::vector<Stage> stages = {Stage::Floor, Stage::Reflection};
            if (skews) stages.push_back(Stage::Skew);
            if (blurs) {
                stages.push_back(Stage::Tables);
                stages.push_back(Stage::Blur);
            }
            stages.push_back(Stage::Blend);
            stages.push_back(Stage::Frame);
            for (const Stage stage : stages) {
                std::vector<int> threadCounts = ThreadCounts();
                if (threadCounts.empty()) {
                    threadCounts = {1, all};
                    if (stage == Stage::Frame && all > 2) threadCounts = {1, 2, all};
                }
                for (const int threads : threadCounts) {
                    const std::string name = std::string(cs.name) + "/" + DepthName(depth) + "/" + StageName(stage) +
                                             "/threads:" + std::to_string(threads);
                    benchmark::RegisterBenchmark(name.c_str(),
                                                 [=](benchmark::State& state) {
                                                     RunStage(state, stage, caseIndex, depth, threads);
                                                 })
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime();
                }
            }
        }
    }
}

}  // namespace
}  // namespace brevan::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    brevan::bench::RegisterAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
