// Frames and passes spread over threads give the bytes of the serial renderer. Two
// schedulers stand against the serial one: TBB's threads, which show races, and one
// that runs the bands on the calling thread in reverse order, which shows any result
// that depends on the order of the bands, every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
#include "renderer/DistanceBlur.h"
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
        const float special[] = {std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity(),
                                 -0.0f,
                                 1e-41f,
                                 -0.25f,
                                 2.5f};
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
    const int64_t outputPixels = (int64_t{f.output.right} - f.output.left) * (int64_t{f.output.bottom} - f.output.top);
    f.tooLarge = outputPixels > 200000;
    return f;
}

struct Rendered {
    RenderError error = RenderErrorNone;
    std::vector<unsigned char> bytes;
};

Rendered Render(RandomFrame& f, SamplerFactory& samplers, const RowScheduler& rows) {
    Bytes output = MakeBuffer(f.depth, f.output.right - f.output.left, f.output.bottom - f.output.top, f.outputPadding,
                              0x5A);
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
        for (const RowScheduler* rows :
             {static_cast<const RowScheduler*>(&threads), static_cast<const RowScheduler*>(&reversed)}) {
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

// Where the skew's taps lie on the pixel itself, each row is smoothed as soon as it is
// drawn; that gives the bytes of the smoothing pass run over the whole drawn buffer,
// which is how samplers that may not be shared have it.
TEST(ThreadedFrame, SmoothingEachRowAsItIsDrawnGivesTheBytesOfThePassAfterTheDrawing) {
    const TbbRowScheduler& threads = Threads();
    BilinearSamplerFactory shared;
    int followed = 0;
    for (uint32_t seed = 0; seed < 240; ++seed) {
        RandomFrame f = MakeRandomFrame(seed);
        if (f.tooLarge || f.raw.skew == 0.0 || std::abs(f.raw.skew) >= 80) continue;
        SingleThreadSamplers inOrder;
        const Rendered after = Render(f, inOrder, SerialRows());
        const Rendered following = Render(f, shared, threads);
        ASSERT_EQ(following.error, after.error) << Describe(seed, f);
        ASSERT_TRUE(following.bytes == after.bytes) << Describe(seed, f);
        ++followed;
    }
    EXPECT_GT(followed, 40);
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
            for (const RowScheduler* rows :
                 {static_cast<const RowScheduler*>(&threads), static_cast<const RowScheduler*>(&reversed)}) {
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

// Heap blocks, with the size of every one asked for.
class RecordingMemory : public HeapMemory {
public:
    Handle newHandle(uint64_t byteCount) override {
        sizes.push_back(byteCount);
        return HeapMemory::newHandle(byteCount);
    }
    std::vector<uint64_t> sizes;
};

// A work buffer for the blur: a few covered discs and bars, some with translucent or
// ragged edges, on a surround of uncovered pixels with colour in them, so that many
// windows hold no covered pixel and many hold a few.
Bytes BlurWork(std::mt19937& rng, PixelDepth depth, int32_t width, int32_t height) {
    Bytes work = MakeBuffer(depth, width, height, 0, 0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    struct Shape {
        double x, y, radius;
        bool bar, soft;
    };
    std::vector<Shape> shapes(1 + rng() % 3);
    for (Shape& shape : shapes)
        shape = Shape{unit(rng) * width, unit(rng) * height, 2 + unit(rng) * std::min(width, height) / 3.0,
                      rng() % 3 == 0, rng() % 2 == 0};
    const int32_t pixelSize = PixelSize(depth), channelSize = pixelSize / 4;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            double alpha = 0.0;
            for (const Shape& shape : shapes) {
                const double distance = shape.bar ? std::abs(y - shape.y) : std::hypot(x - shape.x, y - shape.y);
                const double inside = shape.radius - distance;
                if (inside > 3) alpha = 1.0;
                else if (inside > 0)
                    alpha = std::max(alpha, shape.soft ? inside / 3 : (rng() % 2 ? 1.0 : 0.0));
            }
            unsigned char* pixel = RowAddress(work.view, y) + static_cast<size_t>(x) * pixelSize;
            WriteChannel(rng, depth, alpha, pixel);
            if (alpha == 0.0) std::memset(pixel, 0, static_cast<size_t>(channelSize));  // no odd alpha outside
            for (int k = 1; k < 4; ++k) WriteChannel(rng, depth, unit(rng), pixel + k * channelSize);
        }
    }
    return work;
}

// One blur of random settings over a random work buffer.
struct RandomBlur {
    Bytes work;
    ReflectionSettings settings;
    ReflectionGeometry geometry;
    ReflectionBounds bounds;
    std::string description;
};

RandomBlur MakeRandomBlur(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    auto between = [&](double a, double b) { return a + (b - a) * unit(rng); };
    RandomBlur b;
    const PixelDepth depth = static_cast<PixelDepth>(seed % 3);
    // Tall enough for the tables to hold only some of the rows at a time.
    const int32_t width = 30 + pick(90), height = 120 + pick(360);
    b.work = BlurWork(rng, depth, width, height);
    const float angles[] = {0, 0, 90, -90, 180, 30};
    const float angle = pick(4) == 0 ? static_cast<float>(between(-180, 180)) : angles[pick(6)];
    b.geometry.floorBufferX = static_cast<float>(between(0, width));
    b.geometry.floorBufferY = static_cast<float>(between(0, height * 0.6));
    b.geometry.angleRadians = angle * 0.017453292f;
    b.geometry.normalX = -std::sin(b.geometry.angleRadians);
    b.geometry.normalY = std::cos(b.geometry.angleRadians);
    b.geometry.fadeLength = static_cast<float>(between(40, 400));
    b.geometry.blurReach = 1 + pick(pick(4) == 0 ? 120 : 25);
    b.geometry.blurStrength = static_cast<float>(between(0.05, 1.5));
    b.geometry.blurScale = static_cast<float>(between(0.3, 2.0));
    if (pick(3) == 0) {
        b.bounds = ReflectionBounds{pick(height), height - 1 - pick(height / 3), pick(width),
                                    width - 1 - pick(width / 3)};
    } else {
        b.bounds = ReflectionBounds{0, height - 1, 0, width - 1};
    }
    b.settings.blurType = pick(10) == 0 ? 3 : 1 + pick(2);
    b.settings.blurOffset = pick(2) ? 0.0f : static_cast<float>(between(-50, 50));
    const float complements[] = {0.5f, 0.0f, 1.0f, 0.25f, 0.75f};
    b.settings.blurFalloffComplement = pick(4) == 0 ? static_cast<float>(unit(rng)) : complements[pick(5)];
    b.description = "seed " + std::to_string(seed) + ": depth " + std::to_string(static_cast<int>(depth)) + ", " +
                    std::to_string(width) + " x " + std::to_string(height) + ", angle " + std::to_string(angle) +
                    ", blur " + std::to_string(b.settings.blurType) + ", reach " + std::to_string(b.geometry.blurReach);
    return b;
}

struct Blurred {
    RenderError error;
    std::vector<unsigned char> bytes;
    std::vector<uint64_t> sizes;  // of the blocks asked for: the sums, then the counts
};

Blurred Blur(const RandomBlur& b, const RowScheduler& rows, BlurTables form) {
    Bytes output = MakeBuffer(b.work.view.depth, b.work.view.width, b.work.view.height, 1, 0x5A);
    RecordingMemory memory;
    Blurred result;
    result.error = BlurReflection(b.work.view, output.view, b.settings, b.geometry, b.bounds, memory, rows, form);
    result.bytes = std::move(output.bytes);
    result.sizes = memory.sizes;
    return result;
}

// The blur's cheapest tables (a window of rows, whole sums at 16 bits) and its
// shortcut for windows without a covered pixel give, on any scheduler, the bytes of
// the blur over every row of the doubles, at every depth; the random blurs reach both
// kinds of tables.
TEST(BlurTables, TheCheapestGiveTheBytesOfEveryRowInDoubles) {
    const TbbRowScheduler& threads = Threads();
    const ReversedRows reversed(5);
    int rolling = 0, whole = 0;
    for (uint32_t seed = 0; seed < 90; ++seed) {
        const RandomBlur b = MakeRandomBlur(seed);
        const Blurred reference = Blur(b, SerialRows(), BlurTables::EveryRowInDoubles);
        ASSERT_EQ(reference.error, RenderErrorNone) << b.description;
        const uint64_t entries = static_cast<uint64_t>(b.work.view.width) * static_cast<uint64_t>(b.work.view.height);
        ASSERT_EQ(reference.sizes, (std::vector<uint64_t>{entries * 32, entries * 4})) << b.description;
        for (const RowScheduler* rows :
             {&SerialRows(), static_cast<const RowScheduler*>(&threads), static_cast<const RowScheduler*>(&reversed)}) {
            const Blurred cheapest = Blur(b, *rows, BlurTables::Cheapest);
            ASSERT_EQ(cheapest.error, RenderErrorNone) << b.description;
            ASSERT_TRUE(cheapest.bytes == reference.bytes) << b.description;
            ASSERT_EQ(cheapest.sizes.size(), 2u);
            const uint64_t counts = cheapest.sizes[1];
            EXPECT_LE(counts, entries * 4) << b.description;
            if (counts < entries * 4) ++rolling;
            if (cheapest.sizes[0] == counts * 4) {
                EXPECT_EQ(b.work.view.depth, PixelDepth::Depth16) << b.description;
                ++whole;
            } else {
                EXPECT_EQ(cheapest.sizes[0], counts * 8) << b.description;
            }
        }
    }
    EXPECT_GT(rolling, 0);
    EXPECT_GT(whole, 0);
}

// Whole sums at 16 bits read back every window's double sum bit for bit, also through
// corners clamped at every edge, for tables of every row and for a window of rows.
TEST(BlurTables, WholeSumsReadBackTheDoubleWindowSums) {
    std::mt19937 rng(5);
    const int32_t width = 70, height = 300;
    const Bytes work = BlurWork(rng, PixelDepth::Depth16, width, height);
    HeapMemory memory;
    SummedAreaTables doubles;
    ASSERT_EQ(BuildSummedAreaTables(work.view, memory, &doubles), RenderErrorNone);
    for (const int32_t rowsHeld : {0, 3 * TableBandRows, 3 * TableBandRows - 5}) {
        SCOPED_TRACE("rows held " + std::to_string(rowsHeld));
        SummedAreaTables whole;
        ASSERT_EQ(AllocateSummedAreaTables(work.view, memory, &whole, TableLayout{true, rowsHeld}), RenderErrorNone);
        ASSERT_NE(whole.wholeSums, nullptr);
        TableFiller filler(work.view, whole, 3);
        int strip = -1;
        std::uniform_int_distribution<int32_t> column(-3, width + 2);
        // Windows that end in the band filled last and start less than the held rows,
        // but for that band, above it.
        for (int32_t bottom = 0; bottom < height; ++bottom) {
            const int64_t writable = rowsHeld > 0 ? int64_t{bottom} + TableBandRows : INT64_MAX;
            while (filler.rowsFilled() <= bottom && filler.fillSome(strip, bottom + 1, writable)) {
            }
            ASSERT_GT(filler.rowsFilled(), bottom);
            for (int n = 0; n < 20; ++n) {
                const uint32_t span = rowsHeld > 0 ? static_cast<uint32_t>(rowsHeld - TableBandRows - 1)
                                                   : static_cast<uint32_t>(bottom + 4);
                const int32_t top = bottom - static_cast<int32_t>(rng() % span);
                int32_t left = column(rng), right = column(rng);
                if (left > right) std::swap(left, right);
                for (int k = 0; k < 4; ++k) {
                    const double expected = WindowSum(doubles, k, top, bottom, left, right);
                    const double got = WindowSum(whole, k, top, bottom, left, right);
                    ASSERT_EQ(std::memcmp(&expected, &got, sizeof got), 0)
                        << top << ".." << bottom << " x " << left << ".." << right << " channel " << k;
                }
                ASSERT_EQ(WindowCount(whole, top, bottom, left, right), WindowCount(doubles, top, bottom, left, right));
            }
        }
        ReleaseSummedAreaTables(whole);
    }
    ReleaseSummedAreaTables(doubles);
}

// Whole sums are chosen only where they are exact: 16 bits, and every window's sum
// below 2^32 units.
TEST(BlurTables, WholeSumsServeOnlySixteenBitsAndWindowsThatFit) {
    struct Case {
        PixelDepth depth;
        int32_t width, height;
        double window;
        bool serves;
    };
    const Case cases[] = {
        {PixelDepth::Depth16, 1920, 1080, 65537, true},    {PixelDepth::Depth16, 1920, 1080, 65538, false},
        {PixelDepth::Depth16, 100, 100, 1e9, true},        {PixelDepth::Depth8, 100, 100, 9, false},
        {PixelDepth::Depth32, 100, 100, 9, false},         {PixelDepth::Depth16, 0, 100, 9, false},
        {PixelDepth::Depth16, 1 << 30, 1 << 30, 9, false}, {PixelDepth::Depth16, 100, 100, std::nan(""), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WholeSumsServe(c.depth, c.width, c.height, c.window), c.serves)
            << static_cast<int>(c.depth) << " " << c.width << " x " << c.height << ", window " << c.window;
    }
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
    const Case cases[] = {{1, 0, 100, 50, 1},         {4, 0, 100, 1000, 1000}, {4, 3, 10, 5, 1},
                          {16, 0, 1000, 1920, 16384}, {3, -5, 37, 7, 1},       {8, 10, 10, 50, 1},
                          {8, 10, 4, 50, 1},          {2, 0, 1, 100, 1},       {8, 0, 40, 30, 16384}};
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

// Workers hand one another pieces of work through the signal: producers add a piece and
// wake one waiter, consumers take what is there and sleep when nothing is, and the one
// that takes the last piece wakes the others to end. Nothing but those wakes rouses a
// sleeping consumer, so one that is lost leaves consumers asleep with work waiting and
// the test hangs (the suite's time limit fails it); every piece is taken exactly once.
TEST(ProgressSignal, HandsEveryPieceOnAndLosesNoWake) {
    constexpr int Producers = 4, Consumers = 6, PiecesEach = 20000, Pieces = Producers * PiecesEach;
    ProgressSignal signal;
    std::atomic<int> available{0}, taken{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < Consumers; ++n) {
        threads.emplace_back([&] {
            for (;;) {
                const uint32_t seen = signal.observe();
                if (taken.load() == Pieces) return;
                int pieces = available.load();
                while (pieces > 0 && !available.compare_exchange_weak(pieces, pieces - 1)) {
                }
                if (pieces == 0) {
                    signal.waitPast(seen);
                } else if (taken.fetch_add(1) + 1 == Pieces) {
                    signal.advanceEveryone();
                    return;
                }
            }
        });
    }
    for (int n = 0; n < Producers; ++n) {
        threads.emplace_back([&] {
            for (int piece = 0; piece < PiecesEach; ++piece) {
                available.fetch_add(1);
                signal.advance();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(taken.load(), Pieces);
    EXPECT_EQ(available.load(), 0);
}

// A wait past a value already left behind returns at once, and one advance for
// everyone wakes every waiter of the value it moves on from.
TEST(ProgressSignal, AdvanceForEveryoneWakesEveryWaiter) {
    ProgressSignal signal;
    const uint32_t before = signal.observe();
    signal.advance();
    signal.waitPast(before);  // returns: the generation has moved on
    const uint32_t seen = signal.observe();
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int n = 0; n < 8; ++n) {
        waiters.emplace_back([&] {
            signal.waitPast(seen);
            woken.fetch_add(1);
        });
    }
    signal.advanceEveryone();
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(woken.load(), 8);
}

}  // namespace
}  // namespace brevan
