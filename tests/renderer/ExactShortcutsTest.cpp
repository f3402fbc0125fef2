// The shortcuts taken for speed give exactly what the general rule gives: the
// sampler at whole-pixel positions and along a row, the reflection pass's level rows,
// the skew pass's coinciding taps, the blur's windows without a covered pixel (and the
// tiles that tell them), and the float truncation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "renderer/BilinearSampler.h"
#include "renderer/CoverageTiles.h"
#include "renderer/DistanceBlur.h"
#include "renderer/HostMemory.h"
#include "renderer/ReflectionGeometry.h"
#include "renderer/ReflectionPass.h"
#include "renderer/ReflectionSettings.h"
#include "renderer/SkewSmoothing.h"
#include "renderer/Truncate.h"
#include "tests/renderer/BlurTestSupport.h"

namespace brevan {
namespace {

template <class Pixel> bool SameBytes(const Pixel& a, const Pixel& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Channel values that take every branch of the rule: zero, full scale, beyond it, and
// for floats the values whose arithmetic is special.
template <class Channel> std::vector<Channel> Interesting() {
    if constexpr (std::is_same_v<Channel, uint8_t>) {
        return {0, 1, 2, 127, 128, 254, 255};
    } else if constexpr (std::is_same_v<Channel, uint16_t>) {
        return {0, 1, 3, 16384, 32767, 32768, 32769, 65534, 65535};
    } else {
        const float inf = std::numeric_limits<float>::infinity();
        float signalling;
        const uint32_t signallingBits = 0x7fa00001u;
        std::memcpy(&signalling, &signallingBits, sizeof signalling);
        return {0.0f,
                -0.0f,
                1.0f,
                0.5f,
                1e-40f,
                -1e-40f,
                3.0f,
                -0.25f,
                std::numeric_limits<float>::max(),
                inf,
                -inf,
                std::numeric_limits<float>::quiet_NaN(),
                -std::numeric_limits<float>::quiet_NaN(),
                signalling,
                1.0000001f,
                0.3333333f};
    }
}

template <class Channel> class WholePositionShortcut : public ::testing::Test {};
using Channels = ::testing::Types<uint8_t, uint16_t, float>;
TYPED_TEST_SUITE(WholePositionShortcut, Channels);

// Every combination of interesting alpha and colour, sampled at its own whole-pixel
// position and next to the edges of the source, against the four-neighbour rule.
TYPED_TEST(WholePositionShortcut, GivesTheFourNeighbourRuleBitForBit) {
    using Channel = TypeParam;
    using Pixel = typename ChannelTraits<Channel>::Pixel;
    const std::vector<Channel> values = Interesting<Channel>();
    const int32_t width = static_cast<int32_t>(values.size());
    const int32_t height = static_cast<int32_t>(values.size());
    std::vector<Pixel> pixels(static_cast<size_t>(width) * height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            pixels[static_cast<size_t>(y) * width + x] = Pixel{values[y], values[x], values[(x + y) % width],
                                                               values[(x * 3 + 1) % width]};
    PixelBuffer source;
    source.data = pixels.data();
    source.width = width;
    source.height = height;
    source.rowBytes = width * static_cast<int32_t>(sizeof(Pixel));
    source.depth = ChannelTraits<Channel>::depth;
    const BilinearSampler sampler(source);

    for (int32_t y = -1; y <= height; ++y) {
        const BilinearSampler::Row<Channel> row(sampler, y * 65536);
        for (int32_t x = -1; x <= width; ++x) {
            const Pixel expected = sampler.sampleEveryNeighbour<Channel>(x * 65536, y * 65536);
            EXPECT_TRUE(SameBytes(sampler.sampleAs<Channel>(x * 65536, y * 65536), expected)) << x << "," << y;
            EXPECT_TRUE(SameBytes(row.at(x * 65536), expected)) << x << "," << y;
        }
    }
}

// Between pixel centres, inside the source and across its edges, the sampler gives the
// four-neighbour rule as written.
TYPED_TEST(WholePositionShortcut, BetweenPixelsGivesTheFourNeighbourRule) {
    using Channel = TypeParam;
    using Pixel = typename ChannelTraits<Channel>::Pixel;
    std::mt19937 rng(11);
    const std::vector<Channel> values = Interesting<Channel>();
    std::vector<Pixel> pixels(7 * 6);
    for (Pixel& p : pixels)
        p = Pixel{values[rng() % values.size()], values[rng() % values.size()], values[rng() % values.size()],
                  values[rng() % values.size()]};
    PixelBuffer source;
    source.data = pixels.data();
    source.width = 7;
    source.height = 6;
    source.rowBytes = 7 * static_cast<int32_t>(sizeof(Pixel));
    source.depth = ChannelTraits<Channel>::depth;
    const BilinearSampler sampler(source);
    std::uniform_int_distribution<int32_t> position(-2 * 65536, 9 * 65536);
    for (int n = 0; n < 20000; ++n) {
        int32_t x = position(rng), y = position(rng);
        if (n % 4 == 1) x &= ~0xFFFF;  // whole in x only
        if (n % 4 == 2) y &= ~0xFFFF;  // whole in y only
        const Pixel expected = sampler.sampleEveryNeighbour<Channel>(x, y);
        EXPECT_TRUE(SameBytes(sampler.sampleAs<Channel>(x, y), expected)) << x << "," << y;
    }
}

// Along a row the sampler gives sampleAs at every position, whole or not, in or out.
TYPED_TEST(WholePositionShortcut, RowGivesTheSampleAtEveryPosition) {
    using Channel = TypeParam;
    using Pixel = typename ChannelTraits<Channel>::Pixel;
    std::mt19937 rng(7);
    const std::vector<Channel> values = Interesting<Channel>();
    std::vector<Pixel> pixels(6 * 5);
    for (Pixel& p : pixels)
        p = Pixel{values[rng() % values.size()], values[rng() % values.size()], values[rng() % values.size()],
                  values[rng() % values.size()]};
    PixelBuffer source;
    source.data = pixels.data();
    source.width = 6;
    source.height = 5;
    source.rowBytes = 6 * static_cast<int32_t>(sizeof(Pixel));
    source.depth = ChannelTraits<Channel>::depth;
    const BilinearSampler sampler(source);
    const int32_t ys[] = {0,
                          65536 * 2,
                          65536 * 4,
                          65536 * 5,
                          -65536,
                          32768,
                          65536 * 3 + 1,
                          std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max()};
    for (const int32_t y : ys) {
        const BilinearSampler::Row<Channel> row(sampler, y);
        for (int32_t x = -2 * 65536; x <= 8 * 65536; x += 16384 + 1) {
            EXPECT_TRUE(SameBytes(row.at(x), sampler.sampleAs<Channel>(x, y))) << x << "," << y;
        }
    }
}

// Equal bytes, but for NaNs in float channels, which only need to be NaN on both sides:
// called through the interface or inline, the compiler may order the operands of an
// operation differently, and a NaN's sign follows the operand it came from.
template <class Pixel> bool SameUpToNaNs(const std::vector<Pixel>& a, const std::vector<Pixel>& b) {
    if (a.size() != b.size()) return false;
    if constexpr (!std::is_same_v<Pixel, PixelFloat>) {
        return std::memcmp(a.data(), b.data(), a.size() * sizeof(Pixel)) == 0;
    } else {
        const float* x = &a.front().alpha;
        const float* y = &b.front().alpha;
        for (size_t n = 0; n < a.size() * 4; ++n) {
            if (std::isnan(x[n]) && std::isnan(y[n])) continue;
            if (std::memcmp(&x[n], &y[n], sizeof(float)) != 0) return false;
        }
        return true;
    }
}

// Forwards to the standalone sampler through the interface, so a pass cannot take the
// shortcuts it takes for the standalone sampler itself.
class ThroughTheInterface : public SubpixelSampler {
public:
    explicit ThroughTheInterface(const PixelBuffer& source) : inner_(source) {}
    void sample(int32_t x, int32_t y, void* pixel) override { inner_.sample(x, y, pixel); }

private:
    BilinearSampler inner_;
};

// The skew pass with the standalone sampler called directly, its coinciding taps
// sampled once and combined by the worked-out rule, gives the bytes of three samples
// through the interface and the general combination: every alpha against every colour
// at 8 bits, and the interesting values at 16 bits and in float, for taps on the pixel
// (Skew 20) and a pixel apart (Skew 85).
TYPED_TEST(WholePositionShortcut, SkewPassGivesTheBytesOfThreeSamplesThroughTheInterface) {
    using Channel = TypeParam;
    using Pixel = typename ChannelTraits<Channel>::Pixel;
    std::vector<Channel> values;
    if constexpr (std::is_same_v<Channel, uint8_t>) {
        for (int v = 0; v < 256; ++v) values.push_back(static_cast<Channel>(v));
    } else {
        values = Interesting<Channel>();
        if constexpr (std::is_same_v<Channel, uint16_t>)
            for (int v = 0; v < 40; ++v) values.push_back(static_cast<Channel>(v * 1637 + 5));
    }
    const int32_t size = static_cast<int32_t>(values.size());
    std::vector<Pixel> original(static_cast<size_t>(size) * size);
    for (int32_t y = 0; y < size; ++y)
        for (int32_t x = 0; x < size; ++x)
            original[static_cast<size_t>(y) * size + x] = Pixel{values[y], values[x], values[(x + 7 * y) % size],
                                                                values[size - 1 - x]};
    ReflectionGeometry geometry;
    geometry.normalX = -0.0f;
    geometry.normalY = 1.0f;
    geometry.floorBufferY = -0.5f;  // every row on the reflection side
    for (const float skew : {20.0f, 85.0f}) {
        std::vector<Pixel> direct = original, through = original;
        PixelBuffer buffer;
        buffer.width = size;
        buffer.height = size;
        buffer.rowBytes = size * static_cast<int32_t>(sizeof(Pixel));
        buffer.depth = ChannelTraits<Channel>::depth;
        buffer.data = direct.data();
        BilinearSampler directSampler(buffer);
        SmoothSkewedReflection(buffer, skew, geometry, directSampler);
        buffer.data = through.data();
        ThroughTheInterface throughSampler(buffer);
        SmoothSkewedReflection(buffer, skew, geometry, throughSampler);
        EXPECT_TRUE(SameUpToNaNs(direct, through)) << skew;
        EXPECT_NE(std::memcmp(direct.data(), original.data(), direct.size() * sizeof(Pixel)), 0) << skew;
    }
}

// The reflection pass with the standalone sampler called inline (level rows drawn with
// their distance formed once, columns that sample their own x read directly, products
// known to stay in range truncated without a clamp) gives the bytes of the general walk
// through the interface: level and tilted floors, whole, half and odd floor positions,
// skewed or not, the input offset in the output, every blend style.
TYPED_TEST(WholePositionShortcut, ReflectionPassGivesTheBytesOfTheGeneralWalk) {
    using Channel = TypeParam;
    using Pixel = typename ChannelTraits<Channel>::Pixel;
    const std::vector<Channel> values = Interesting<Channel>();
    constexpr int32_t Width = 23, Height = 17;
    std::vector<Pixel> layer(static_cast<size_t>(Width) * Height);
    for (int32_t n = 0; n < Width * Height; ++n)
        layer[n] = Pixel{values[n % values.size()], values[(n / 3) % values.size()], values[(n * 7) % values.size()],
                         values[(n / 5) % values.size()]};
    PixelBuffer input;
    input.data = layer.data();
    input.width = Width;
    input.height = Height;
    input.rowBytes = Width * static_cast<int32_t>(sizeof(Pixel));
    input.extentHint = Rect{0, 0, Width, Height};
    input.depth = ChannelTraits<Channel>::depth;

    struct Setting {
        int32_t floorX, floorY, angle;
        double skew, falloff;
        Pixel8 tint;
        int32_t blendStyle, outputLeft;
    };
    const Setting settings[] = {
        {11 << 16, 17 << 16, 0, 0.0, 0.5, {255, 255, 255, 255}, Composite, 0},
        {(11 << 16) + 32768, 15 << 16, 0, 0.0, 0.25, {255, 200, 100, 0}, BehindOriginal, -5},
        {(11 << 16) + 1000, 16 << 16, 0, 0.0, 1.0, {255, 255, 255, 255}, Composite, 3},
        {11 << 16, 17 << 16, 0, 20.0, 0.5, {255, 255, 255, 255}, ReflectionOnly, -2},
        {11 << 16, 12 << 16, 30 << 16, 0.0, 0.5, {255, 255, 255, 255}, Composite, -9},
        {-(3 << 16), 17 << 16, 180 << 16, -10.0, 0.75, {255, 255, 255, 255}, Composite, 0},
    };
    for (const Setting& setting : settings) {
        RawParameterValues raw;
        raw.floorXFixed = setting.floorX;
        raw.floorYFixed = setting.floorY;
        raw.angleFixed = setting.angle;
        raw.skew = setting.skew;
        raw.falloff = setting.falloff;
        raw.tint = setting.tint;
        raw.opacity = 90;
        raw.blendStyle = setting.blendStyle;
        const ReflectionSettings decoded = DecodeSettings(raw);
        PixelBuffer output = input;
        output.width = Width + 10;
        output.height = 2 * Height;
        output.rowBytes = output.width * static_cast<int32_t>(sizeof(Pixel));
        output.originX = setting.outputLeft;
        output.extentHint = Rect{0, 0, output.width, output.height};
        const ReflectionGeometry geometry = ComputeGeometry(decoded, input, output);
        std::vector<Pixel> direct(static_cast<size_t>(output.width) * output.height);
        std::vector<Pixel> through(direct.size());
        output.data = direct.data();
        BilinearSampler directSampler(input);
        ReflectionPass(decoded, geometry, input, directSampler, output);
        output.data = through.data();
        ThroughTheInterface throughSampler(input);
        ReflectionPass(decoded, geometry, input, throughSampler, output);
        EXPECT_TRUE(SameUpToNaNs(direct, through)) << setting.floorX << " " << setting.angle << " " << setting.skew;
    }
}

// A pixel whose largest window holds no covered pixel comes out all zero without its
// alpha being formed: told by the coverage counts, or for most such windows by the
// tiles of coverage before any table is read. The blur with the shortcut gives the
// bytes of the blur without it.
template <class Channel> class EmptyWindowShortcut : public ::testing::Test {};
using IntegerChannels = ::testing::Types<uint8_t, uint16_t>;
TYPED_TEST_SUITE(EmptyWindowShortcut, IntegerChannels);

template <class Pixel> struct BlurFixture {
    BlurFixture(int32_t width, int32_t height) : work(width, height) {}
    testing::Image<Pixel> work;
    ReflectionGeometry geometry;

    // The output of each blur type with and without the shortcut.
    std::vector<testing::Image<Pixel>> BlurBothWays(int32_t blurType) {
        ReflectionSettings settings;
        settings.blurType = blurType;
        settings.blurFalloffComplement = 0.5f;
        const ReflectionBounds bounds{0, work.height() - 1, 0, work.width() - 1};
        std::vector<testing::Image<Pixel>> outputs;
        for (const BlurTables form : {BlurTables::Cheapest, BlurTables::EveryRowInDoubles}) {
            testing::Image<Pixel> output(work.width(), work.height());
            HeapMemory memory;
            EXPECT_EQ(BlurReflection(work.buffer(), output.buffer(), settings, geometry, bounds, memory, SerialRows(),
                                     form),
                      RenderErrorNone);
            outputs.push_back(std::move(output));
        }
        return outputs;
    }
};

// The worst case for the 8-bit doubles' rounding: large sums above and to the left of
// uncovered pixels (every covered pixel of the top part in the sums of those below it),
// windows from one pixel to hundreds of rows high, reaching across the edge of the
// coverage or stopping short of it. The pixels whose windows stop short are zero.
TYPED_TEST(EmptyWindowShortcut, GivesTheBytesOfTheFullRule) {
    using Channel = TypeParam;
    using Pixel = typename ChannelTraits<Channel>::Pixel;
    constexpr int32_t Width = 600, Height = 700, Covered = 300;
    std::mt19937 rng(3);
    BlurFixture<Pixel> f(Width, Height);
    const uint32_t full = ChannelTraits<Channel>::fullScale;
    for (int32_t y = 0; y < Height; ++y) {
        for (int32_t x = 0; x < Width; ++x) {
            const auto any = [&] { return static_cast<Channel>(rng() % (full + 1)); };
            // Uncovered pixels keep colour that the sums must leave out.
            const Channel alpha = y < Covered ? static_cast<Channel>(1 + rng() % full) : Channel{0};
            f.work.at(x, y) = Pixel{alpha, any(), any(), any()};
        }
    }
    // The floor 40 rows above the coverage's bottom edge: a pixel r rows below it has
    // a window half as high as r, so from row 340 on the windows stop short of it.
    ReflectionGeometry& geometry = f.geometry;
    geometry.floorBufferX = Width / 2.0f;
    geometry.floorBufferY = static_cast<float>(Covered - 40);
    geometry.normalX = -0.0f;
    geometry.normalY = 1.0f;
    geometry.fadeLength = 300.0f;
    geometry.blurReach = 150;
    geometry.blurStrength = 1.0f;
    geometry.blurScale = 1.0f;
    for (const int32_t blurType : {Falloff, Directional}) {
        const std::vector<testing::Image<Pixel>> outputs = f.BlurBothWays(blurType);
        EXPECT_TRUE(testing::SameImage(outputs[0], outputs[1])) << blurType;
        int zeros = 0;
        for (int32_t x = 0; x < Width; ++x) zeros += SameBytes(outputs[1].at(x, 500), Pixel{});
        EXPECT_EQ(zeros, Width) << blurType;
    }
}

// Islands of coverage of every size, some a pixel, at a tilted floor: windows end just
// short of an island, just reach it, or cross tiles that hold one without holding it.
TYPED_TEST(EmptyWindowShortcut, BesideIslandsOfCoverageGivesTheBytesOfTheFullRule) {
    using Channel = TypeParam;
    using Pixel = typename ChannelTraits<Channel>::Pixel;
    std::mt19937 rng(11);
    constexpr int32_t Width = 333, Height = 250;
    BlurFixture<Pixel> f(Width, Height);
    const uint32_t full = ChannelTraits<Channel>::fullScale;
    const auto any = [&] { return static_cast<Channel>(rng() % (full + 1)); };
    for (int32_t y = 0; y < Height; ++y)
        for (int32_t x = 0; x < Width; ++x) f.work.at(x, y) = Pixel{0, any(), any(), any()};
    for (int island = 0; island < 40; ++island) {
        const int32_t size = island % 4 == 0 ? 1 : 1 + static_cast<int32_t>(rng() % 12);
        const int32_t x0 = static_cast<int32_t>(rng() % static_cast<uint32_t>(Width - size));
        const int32_t y0 = static_cast<int32_t>(rng() % static_cast<uint32_t>(Height - size));
        for (int32_t y = y0; y < y0 + size; ++y)
            for (int32_t x = x0; x < x0 + size; ++x) f.work.at(x, y).alpha = static_cast<Channel>(1 + rng() % full);
    }
    // A floor at 30 degrees across the top left corner: the windows grow to some 20
    // pixels across the buffer.
    ReflectionGeometry& geometry = f.geometry;
    geometry.floorBufferX = 10.0f;
    geometry.floorBufferY = 10.0f;
    geometry.normalX = -0.5f;
    geometry.normalY = 0.8660254f;
    geometry.fadeLength = 200.0f;
    geometry.blurReach = 12;
    geometry.blurStrength = 0.5f;
    geometry.blurScale = 1.0f;
    for (const int32_t blurType : {Falloff, Directional}) {
        const std::vector<testing::Image<Pixel>> outputs = f.BlurBothWays(blurType);
        EXPECT_TRUE(testing::SameImage(outputs[0], outputs[1])) << blurType;
        // Both blurred pixels and pixels zeroed beside the islands.
        int zeros = 0, blurred = 0;
        for (int32_t y = 0; y < Height; ++y) {
            for (int32_t x = 0; x < Width; ++x) {
                zeros += SameBytes(outputs[1].at(x, y), Pixel{}) && !SameBytes(f.work.at(x, y), Pixel{});
                blurred += outputs[1].at(x, y).alpha != 0;
            }
        }
        EXPECT_GT(zeros, 10000) << blurType;
        EXPECT_GT(blurred, 1000) << blurType;
    }
}

// The tiles never call a window empty that holds a covered pixel, a float alpha of
// not-a-number included and one of -0.0 left out, also for windows cut at every edge;
// and they do call empty most windows that lie in empty tiles.
TEST(CoverageTilesShortcut, NeverMissACoveredPixel) {
    constexpr int32_t Width = 200, Height = 150;
    std::mt19937 rng(5);
    std::vector<PixelFloat> pixels(static_cast<size_t>(Width) * Height, PixelFloat{0.0f, 1.0f, 1.0f, 1.0f});
    const float alphas[] = {1.0f, std::numeric_limits<float>::quiet_NaN(), 1e-40f, -0.0f};
    for (int k = 0; k < 12; ++k) pixels[rng() % pixels.size()].alpha = alphas[k % 4];
    PixelBuffer view;
    view.data = pixels.data();
    view.width = Width;
    view.height = Height;
    view.rowBytes = Width * static_cast<int32_t>(sizeof(PixelFloat));
    view.depth = PixelDepth::Depth32;
    CoverageTiles tiles;
    tiles.build(view, SerialRows(), RowBand{0, Height});
    int empty = 0, toldEmpty = 0;
    for (int k = 0; k < 20000; ++k) {
        const int64_t top = static_cast<int64_t>(rng() % 90) - 15, left = static_cast<int64_t>(rng() % 110) - 15;
        const int64_t bottom = top + static_cast<int64_t>(rng() % 20), right = left + static_cast<int64_t>(rng() % 20);
        bool covered = false;
        for (int64_t y = std::max<int64_t>(top, 0); y <= std::min<int64_t>(bottom, Height - 1); ++y)
            for (int64_t x = std::max<int64_t>(left, 0); x <= std::min<int64_t>(right, Width - 1); ++x)
                covered |= pixels[static_cast<size_t>(y * Width + x)].alpha != 0.0f;
        const bool may = tiles.mayHoldCovered(top, bottom, left, right);
        if (covered) {
            ASSERT_TRUE(may) << top << " " << bottom << " " << left << " " << right;
        }
        empty += !covered;
        toldEmpty += !may;
    }
    EXPECT_GT(toldEmpty, empty / 4);
}

// The float truncation's in-range shortcut agrees with the double path everywhere,
// at the edges of the range and beyond them.
TEST(TruncateShortcut, AgreesWithTheDoublePath) {
    const float edges[] = {0.0f,
                           -0.0f,
                           0.9999999f,
                           -0.9999999f,
                           1.5f,
                           -1.5f,
                           2147483520.0f,
                           -2147483520.0f,
                           2147483648.0f,
                           -2147483648.0f,
                           -2147483904.0f,
                           4294967296.0f,
                           1e30f,
                           -1e30f,
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(),
                           1e-45f};
    for (const float value : edges)
        EXPECT_EQ(TruncateToInt32(value), TruncateToInt32(static_cast<double>(value))) << value;
}

}  // namespace
}  // namespace brevan
