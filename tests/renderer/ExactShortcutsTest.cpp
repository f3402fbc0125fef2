// The shortcuts taken for speed give exactly what the general rule gives: the
// sampler at whole-pixel positions and along a row, and the float truncation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "BilinearSampler.h"
#include "Truncate.h"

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
        return {0.0f, -0.0f, 1.0f, 0.5f, 1e-40f, -1e-40f, 3.0f, -0.25f, std::numeric_limits<float>::max(),
                inf, -inf, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                signalling, 1.0000001f, 0.3333333f};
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
            pixels[static_cast<size_t>(y) * width + x] =
                Pixel{values[y], values[x], values[(x + y) % width], values[(x * 3 + 1) % width]};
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
    const int32_t ys[] = {0, 65536 * 2, 65536 * 4, 65536 * 5, -65536, 32768, 65536 * 3 + 1,
                          std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    for (const int32_t y : ys) {
        const BilinearSampler::Row<Channel> row(sampler, y);
        for (int32_t x = -2 * 65536; x <= 8 * 65536; x += 16384 + 1) {
            EXPECT_TRUE(SameBytes(row.at(x), sampler.sampleAs<Channel>(x, y))) << x << "," << y;
        }
    }
}

// The float truncation's in-range shortcut agrees with the double path everywhere,
// at the edges of the range and beyond them.
TEST(TruncateShortcut, AgreesWithTheDoublePath) {
    const float edges[] = {0.0f, -0.0f, 0.9999999f, -0.9999999f, 1.5f, -1.5f, 2147483520.0f, -2147483520.0f,
                           2147483648.0f, -2147483648.0f, -2147483904.0f, 4294967296.0f, 1e30f, -1e30f,
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(), 1e-45f};
    for (const float value : edges)
        EXPECT_EQ(TruncateToInt32(value), TruncateToInt32(static_cast<double>(value))) << value;
}

}  // namespace
}  // namespace brevan
