// Frames and passes spread over threads give the bytes of the serial renderer. Two
// schedulers stand against the serial one: TBB's threads, which show races, and one
// that runs the bands on the calling thread in reverse order, which shows any result
// that depends on the order of the bands, every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "renderer/BilinearSampler.h"
#include "renderer/HostMemory.h"
#include "renderer/OutputExtent.h"
#include "renderer/ReflectionGeometry.h"
#include "renderer/RenderFrame.h"
#include "renderer/RowScheduler.h"
#include "renderer/SummedAreaTables.h"
#include "platform/tbb/TbbRowScheduler.h"

namespace brevan {
namespace {

// Claims workers it does not have, hands out tasks of any size, and runs the tasks
// last to first.
class ReversedRows : public RowScheduler {
public:
    explicit ReversedRows(int workers, int64_t minimumPixels = 1) : workers_(workers), minimumPixels_(minimumPixels) {}
    int workerCount() const override { return workers_; }
    int64_t minimumPixelsPerTask() const override { return minimumPixels_; }
    void run(int taskCount, const std::function<void(int)>& task) const override {
        for (int n = taskCount - 1; n >= 0; --n) task(n);
    }

private:
    int workers_;
    int64_t minimumPixels_;
};

// TBB's threads, with tasks as small as the test frames need to be split at all.
const TbbRowScheduler& Threads() {
    static const TbbRowScheduler threads(4, 64);
    return threads;
}

struct Bytes {
    std::vector<unsigned char> bytes;
    PixelBuffer view;
};

Bytes MakeBuffer(PixelDepth depth, int32_t width, int32_t height, int32_t paddingPixels, unsigned char fill) {
    Bytes b;
    const int32_t rowBytes = (width + paddingPixels) * PixelSize(depth);
    b.bytes.assign(static_cast<size_t>(rowBytes) * static_cast<size_t>(std::max(height, 1)), fill);
    b.view.data = b.bytes.data();
    b.view.width = width;
    b.view.height = height;
    b.view.rowBytes = rowBytes;
    b.view.extentHint = Rect{0, 0, width, height};
    b.view.depth = depth;
    return b;
}

// A channel value: mostly in range, now and then out of it, and for floats now and
// then one of the values whose handling differs (NaN, infinity, -0, subnormal).
void WriteChannel(std::mt19937& rng, PixelDepth depth, double value, unsigned char* at) {
    const int odd = static_cast<int>(rng() % 200);
    if (depth == PixelDepth::Depth8) {
        *at = static_cast<uint8_t>(std::lround(value * 255));
    } else if (depth == PixelDepth::Depth16) {
        uint16_t v = static_cast<uint16_t>(std::lround(value * 32768));
        if (odd == 0) v = static_cast<uint16_t>(32769 + rng() % 32767);
        std::memcpy(at, &v, sizeof v);
    } else {
        const float special[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                 -0.0f, 1e-41f, -0.25f, 2.5f};
        const float v = odd < 6 ? special[odd] : static_cast<float>(value);
        std::memcpy(at, &v, sizeof v);
    }
}

// A layer of one depth: a disc of coverage, opaque with some translucent pixels, a
// mostly transparent surround, and colour noise.
Bytes RandomLayer(std::mt19937& rng, PixelDepth depth, int32_t width, int32_t height) {
    Bytes layer = MakeBuffer(depth, width, height, static_cast<int32_t>(rng() % 3), 0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double cx = unit(rng) * width, cy = unit(rng) * height, radius = 2 + unit(rng) * std::max(width, height);
    const int32_t pixelSize = PixelSize(depth), channelSize = pixelSize / 4;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const bool inside = std::hypot(x - cx, y - cy) < radius;
            const double alpha = inside ? (rng() % 4 == 0 ? unit(rng) : 1.0) : (rng() % 5 == 0 ? unit(rng) : 0.0);
            unsigned char* pixel = RowAddress(layer.view, y) + static_cast<size_t>(x) * pixelSize;
            WriteChannel(rng, depth, alpha, pixel);
            for (int k = 1; k < 4; ++k) WriteChannel(rng, depth, unit(rng), pixel + k * channelSize);
        }
    }
    return layer;
}

struct RandomFrame {
    PixelDepth depth = PixelDepth::Depth8;
    RawParameterValues raw;
    ReflectionSettings settings;
    Bytes layer;
    Rect output{};
    int32_t outputPadding = 0;
    bool tooLarge = false;
};

RandomFrame MakeRandomFrame(uint32_t seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto between = [&](double a, double b) { return a + (b - a) * unit(rng); };
    RandomFrame f;
    f.depth = static_cast<PixelDepth>(seed % 3);
    const int32_t width = 20 + pick(50), height = 16 + pick(50);
    f.layer = RandomLayer(rng, f.depth, width, height);
    if (pick(5) == 0) f.layer.view.originX = pick(9) - 4;

    RawParameterValues& raw = f.raw;
    raw.floorXFixed = static_cast<int32_t>(std::lround(between(0.2, 0.8) * width)) << 16;
    raw.floorYFixed = static_cast<int32_t>(std::lround(between(0.4, 1.1) * height)) << 16;
    if (pick(3) == 0) raw.floorYFixed += pick(65536);
    const int32_t angles[] = {0, 0, 90 << 16, -(90 << 16), 180 << 16, 30 << 16};
    raw.angleFixed = pick(4) == 0 ? static_cast<int32_t>(between(-360, 360) * 65536) : angles[pick(6)];
    raw.distance = pick(8) == 0 ? 0.0 : between(20, 150);
    const double falloffs[] = {0.0, 0.5, 1.0, 0.3, 0.8};
    raw.falloff = pick(3) == 0 ? unit(rng) : falloffs[pick(5)];
    // Skew: none, within the parameter's range (taps on the pixel itself), and beyond
    // it, where the taps reach the neighbours and the pass must keep its order.
    const double skews[] = {0.0, 0.0, 20.0, -35.5, 85.0, -120.0, 170.0};
    raw.skew = skews[pick(7)];
    raw.tint = Pixel8{0, static_cast<uint8_t>(pick(2) ? 255 : pick(256)), static_cast<uint8_t>(pick(256)), 255};
    raw.opacity = pick(4) == 0 ? between(0, 100) : 100.0;
    raw.blurType = pick(10) == 0 ? 3 : 1 + pick(2);
    raw.blurAmount = pick(3) == 0 ? 0.0 : between(2, 25);
    raw.blurOffset = pick(2) ? 0.0 : between(-50, 50);
    const double blurFalloffs[] = {0.5, 0.0, 1.0, 0.25, 0.75};
    raw.blurFalloff = blurFalloffs[pick(5)];
    raw.blendStyle = 1 + pick(3);
    f.settings = DecodeSettings(raw);

    const Rect layerRect{0, 0, width, height};
    f.output = ComputeOutputExtent(layerRect, layerRect, raw.floorXFixed >> 16, raw.floorYFixed >> 16, raw.angleFixed,
                                   f.settings.skew, f.settings.blurType, f.settings.blurAmount)
                   .result;
    f.outputPadding = pick(3) == 0 ? 1 + pick(3) : 0;
    const int64_t outputPixels =
        (int64_t{f.output.right} - f.output.left) * (int64_t{f.output.bottom} - f.output.top);
    f.tooLarge = outputPixels > 200000;
    return f;
}

struct Rendered {
    RenderError error = RenderErrorNone;
    std::vector<unsigned char> bytes;
};

Rendered Render(RandomFrame& f, SamplerFactory& samplers, const RowScheduler& rows) {
    Bytes output = MakeBuffer(f.depth, f.output.right - f.output.left, f.output.bottom - f.output.top,
                              f.outputPadding, 0x5A);
    output.view.originX = f.output.left;
    output.view.originY = f.output.top;
    HeapMemory memory;
    Rendered r;
    r.error = RenderFrame(f.layer.view, output.view, f.settings, samplers, memory, rows);
    r.bytes = std::move(output.bytes);
    return r;
}

std::string Describe(uint32_t seed, const RandomFrame& f) {
    return "seed " + std::to_string(seed) + ": depth " + std::to_string(static_cast<int>(f.depth)) + ", angle " +
           std::to_string(f.raw.angleFixed / 65536.0) + ", skew " + std::to_string(f.raw.skew) + ", blur " +
           std::to_string(f.raw.blurType) + "/" + std::to_string(f.raw.blurAmount) + ", blend " +
           std::to_string(f.raw.blendStyle);
}

// Random frames over every depth, blur type, blend style and skew (with taps on the
// pixel and beyond it): every scheduler gives the serial frame's bytes and result.
TEST(ThreadedFrame, GivesTheSerialBytesForRandomSettings) {
    const TbbRowScheduler& threads = Threads();
    const ReversedRows reversed(5);
    BilinearSamplerFactory samplers;
    std::set<std::string> seen;
    int blurred = 0, skewedInOrder = 0;
    for (uint32_t seed = 0; seed < 240; ++seed) {
        RandomFrame f = MakeRandomFrame(seed);
        if (f.tooLarge) continue;
        const Rendered serial = Render(f, samplers, SerialRows());
        for (const RowScheduler* rows : {static_cast<const RowScheduler*>(&threads),
                                         static_cast<const RowScheduler*>(&reversed)}) {
            const Rendered spread = Render(f, samplers, *rows);
            ASSERT_EQ(spread.error, serial.error) << Describe(seed, f);
            ASSERT_TRUE(spread.bytes == serial.bytes) << Describe(seed, f);
        }
        const ReflectionGeometry g = ComputeGeometry(f.settings, f.layer.view, f.layer.view);
        if (g.blurReach >= 1) ++blurred;
        if (std::abs(f.raw.skew) >= 80) ++skewedInOrder;
        seen.insert("depth " + std::to_string(static_cast<int>(f.depth)) + " blend " +
                    std::to_string(f.raw.blendStyle) + (g.blurReach >= 1 ? " blurred" : ""));
    }
    // The draw reached every depth and blend style, with and without blur.
    EXPECT_EQ(seen.size(), 18u);
    EXPECT_GT(blurred, 60);
    EXPECT_GT(skewedInOrder, 30);
}

// Wraps the standalone sampler, claims it may not be shared, and notes every thread
// it is called from.
class SingleThreadSamplers : public SamplerFactory {
public:
    class Sampler : public SubpixelSampler {
    public:
        Sampler(const PixelBuffer& source, SingleThreadSamplers& owner) : inner_(source), owner_(owner) {}
        void sample(int32_t x, int32_t y, void* pixel) override {
            {
                std::lock_guard<std::mutex> lock(owner_.mutex);
                owner_.threads.insert(std::this_thread::get_id());
            }
            inner_.sample(x, y, pixel);
        }

    private:
        BilinearSampler inner_;
        SingleThreadSamplers& owner_;
    };
    std::unique_ptr<SubpixelSampler> bind(const PixelBuffer& source) override {
        return std::make_unique<Sampler>(source, *this);
    }
    std::mutex mutex;
    std::set<std::thread::id> threads;
};

// A host whose samplers belong to its render thread still gets its frame spread over
// threads for the passes that do not sample, and every sample from that thread.
TEST(ThreadedFrame, SamplesOnlyOnTheCallingThreadWhenSamplersMayNotBeShared) {
    const TbbRowScheduler& threads = Threads();
    int rendered = 0;
    for (uint32_t seed = 0; seed < 60; ++seed) {
        RandomFrame f = MakeRandomFrame(seed);
        if (f.tooLarge) continue;
        SingleThreadSamplers serialSamplers, samplers;
        const Rendered serial = Render(f, serialSamplers, SerialRows());
        const Rendered spread = Render(f, samplers, threads);
        ASSERT_EQ(spread.error, serial.error) << Describe(seed, f);
        ASSERT_TRUE(spread.bytes == serial.bytes) << Describe(seed, f);
        EXPECT_LE(samplers.threads.size(), 1u) << Describe(seed, f);
        if (!samplers.threads.empty()) {
            EXPECT_EQ(*samplers.threads.begin(), std::this_thread::get_id());
        }
        ++rendered;
    }
    EXPECT_GT(rendered, 40);
}

// The tables filled as a wavefront of blocks hold the serial sweep's doubles bit for
// bit, NaN included, for buffers wide enough to be cut into several strips.
TEST(ThreadedTables, WavefrontFillsTheSerialTables) {
    const TbbRowScheduler& threads = Threads();
    const ReversedRows reversed(6);
    for (const PixelDepth depth : {PixelDepth::Depth8, PixelDepth::Depth16, PixelDepth::Depth32}) {
        for (const int32_t width : {300, 129, 64}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(depth)) + " / " + std::to_string(width));
            std::mt19937 rng(static_cast<uint32_t>(width) * 7 + static_cast<uint32_t>(depth));
            const Bytes work = RandomLayer(rng, depth, width, 75);
            HeapMemory memory;
            SummedAreaTables serial;
            ASSERT_EQ(BuildSummedAreaTables(work.view, memory, &serial), RenderErrorNone);
            const size_t entries = static_cast<size_t>(width) * 75;
            for (const RowScheduler* rows : {static_cast<const RowScheduler*>(&threads),
                                             static_cast<const RowScheduler*>(&reversed)}) {
                SummedAreaTables spread;
                ASSERT_EQ(BuildSummedAreaTables(work.view, memory, &spread, *rows), RenderErrorNone);
                EXPECT_EQ(std::memcmp(spread.channelSums, serial.channelSums, entries * 4 * sizeof(double)), 0);
                EXPECT_EQ(std::memcmp(spread.coverageCounts, serial.coverageCounts, entries * sizeof(int32_t)), 0);
                ReleaseSummedAreaTables(spread);
            }
            ReleaseSummedAreaTables(serial);
        }
    }
}

// Filling held to a row limit stops once every row above the limit is filled (at least
// one band for any limit), short of the whole table when the limit is in its upper
// half (bands are far shorter than that); going on without the limit then ends in the
// serial tables.
TEST(ThreadedTables, FillingHeldToARowLimitResumesIntoTheSerialTables) {
    struct Case {
        int strips;
        int64_t rowLimit;
    };
    const Case cases[] = {{3, 1}, {3, 20}, {1, 37}, {5, 74}, {4, 75}, {2, 1000}, {3, 0}, {3, -5}};
    std::mt19937 rng(11);
    const Bytes work = RandomLayer(rng, PixelDepth::Depth16, 200, 75);
    HeapMemory memory;
    SummedAreaTables serial;
    ASSERT_EQ(BuildSummedAreaTables(work.view, memory, &serial), RenderErrorNone);
    const size_t entries = 200 * 75;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.strips) + " strips, limit " + std::to_string(c.rowLimit));
        SummedAreaTables tables;
        ASSERT_EQ(AllocateSummedAreaTables(work.view, memory, &tables), RenderErrorNone);
        TableFiller filler(work.view, tables, c.strips);
        int strip = -1;
        while (filler.fillSome(strip, c.rowLimit)) {
        }
        const int32_t filled = filler.rowsFilled();
        EXPECT_GE(filled, std::clamp<int64_t>(c.rowLimit, 1, 75));
        if (c.rowLimit <= 37) {
            EXPECT_LT(filled, 75);
        }
        while (filler.fillSome(strip)) {
        }
        EXPECT_TRUE(filler.finished());
        EXPECT_EQ(std::memcmp(tables.channelSums, serial.channelSums, entries * 4 * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(tables.coverageCounts, serial.coverageCounts, entries * sizeof(int32_t)), 0);
        ReleaseSummedAreaTables(tables);
    }
    ReleaseSummedAreaTables(serial);
}

// Bands are consecutive and cover every row of the range once; there are as many as
// RowBandCount says, each worth at least the scheduler's minimum task but for the only
// one, and no more than four per worker; a serial scheduler takes the range as one band.
TEST(RowBands, CoverTheRangeOnceInConsecutiveBands) {
    struct Case {
        int workers;
        int32_t begin, end;
        int64_t pixelsPerRow, minimumPixels;
    };
    const Case cases[] = {{1, 0, 100, 50, 1},    {4, 0, 100, 1000, 1000}, {4, 3, 10, 5, 1},
                          {16, 0, 1000, 1920, 16384}, {3, -5, 37, 7, 1},  {8, 10, 10, 50, 1},
                          {8, 10, 4, 50, 1},     {2, 0, 1, 100, 1},       {8, 0, 40, 30, 16384}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.workers) + " workers, rows " + std::to_string(c.begin) + ".." +
                     std::to_string(c.end) + " of " + std::to_string(c.pixelsPerRow));
        const ReversedRows rows(c.workers, c.minimumPixels);
        const int count = RowBandCount(rows, c.begin, c.end, c.pixelsPerRow);
        std::vector<RowBand> bands(static_cast<size_t>(std::max(count, 0)), RowBand{-1, -1});
        int calls = 0;
        ForEachRowBand(rows, c.begin, c.end, c.pixelsPerRow, [&](int band, RowBand range) {
            ASSERT_GE(band, 0);
            ASSERT_LT(band, count);
            bands[static_cast<size_t>(band)] = range;
            ++calls;
        });
        EXPECT_EQ(calls, count);
        if (c.end <= c.begin) {
            EXPECT_EQ(count, 0);
            continue;
        }
        if (c.workers == 1) {
            EXPECT_EQ(count, 1);
        }
        EXPECT_LE(count, 4 * c.workers);
        int32_t next = c.begin;
        for (const RowBand& band : bands) {
            EXPECT_EQ(band.begin, next);
            EXPECT_GT(band.end, band.begin);
            if (count > 1) {
                EXPECT_GE((band.end - band.begin) * c.pixelsPerRow, c.minimumPixels);
            }
            next = band.end;
        }
        EXPECT_EQ(next, c.end);
    }
}

}  // namespace
}  // namespace brevan
