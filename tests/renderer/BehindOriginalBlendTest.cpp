#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "renderer/BehindOriginalBlend.h"
#include "tests/renderer/TestImage.h"

namespace brevan {
namespace {

using testing::TestImage;

template <class Pixel> Pixel BlendOne(const Pixel& source, const Pixel& destination) {
    TestImage<Pixel> input(1, 1);
    TestImage<Pixel> output(1, 1);
    input.at(0, 0) = source;
    output.at(0, 0) = destination;
    BlendBehindOriginal(input.buffer, output.buffer, 0, 0);
    EXPECT_TRUE(output.untouchedOutside());
    return output.at(0, 0);
}

template <class Pixel> struct OverCase { Pixel source, destination, expected; };

TEST(BehindOriginalBlendTest, EightBitTruncatesEveryDivision) {
    const OverCase<Pixel8> cases[] = {
        // An opaque source replaces whatever lies under it.
        {{255, 10, 20, 30}, {77, 1, 2, 3}, {255, 10, 20, 30}},
        {{128, 255, 0, 0}, {255, 0, 0, 255}, {255, 128, 0, 127}},
        // A transparent source still rounds the colour under it down.
        {{0, 9, 9, 9}, {128, 200, 100, 50}, {128, 199, 99, 49}},
        {{0, 200, 100, 50}, {0, 255, 255, 255}, {0, 0, 0, 0}},
        // The destination term is one division by 255 * 255: 8 * 36 * 244 / 65025 is 1
        // where dividing by 255 twice would give 0. A = 11 + 7, colour 255 / 18.
        {{11, 0, 0, 0}, {8, 36, 0, 0}, {18, 14, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BlendOne(c.source, c.destination), c.expected) << c.source << " over " << c.destination;
}

TEST(BehindOriginalBlendTest, SixteenBitDividesTheDestinationTermTwice) {
    const OverCase<Pixel16> cases[] = {
        {{32768, 5, 6, 7}, {100, 1, 2, 3}, {32768, 5, 6, 7}},
        {{16384, 32768, 0, 0}, {32768, 0, 0, 32768}, {32768, 16384, 0, 16384}},
        {{0, 1, 2, 3}, {16384, 32768, 20000, 1}, {16384, 32768, 20000, 0}},
        {{0, 32768, 32768, 32768}, {0, 32768, 32768, 32768}, {0, 0, 0, 0}},
        // floor(floor(32767 * 3 / 32768) * 32767 / 32768) = 1, where one division of the
        // whole product would give 2: A = 32767, colour floor(1 * 32768 / 32767) = 1.
        {{1, 0, 0, 0}, {32767, 3, 0, 0}, {32767, 1, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BlendOne(c.source, c.destination), c.expected) << c.source << " over " << c.destination;
}

// Channels above the 16-bit full scale make the source's complement negative; the
// arithmetic stays defined and the result within the channel.
TEST(BehindOriginalBlendTest, SixteenBitChannelsBeyondFullScaleStayDefined) {
    const Pixel16 result = BlendOne(Pixel16{65535, 65535, 65535, 65535}, Pixel16{65535, 65535, 0, 65535});
    EXPECT_EQ(result.alpha, 2);
    EXPECT_EQ(result.red, 65535);  // 4 * 32768 / 2 saturates
}

TEST(BehindOriginalBlendTest, FloatKeepsTheOrderAndLeavesZeroAlphaUndivided) {
    EXPECT_EQ(BlendOne(PixelFloat{0.5f, 1, 0, 0}, PixelFloat{1, 0, 0, 1}), (PixelFloat{1, 0.5f, 0, 0.5f}));
    // Alphas beyond 1 can meet at exactly zero: the colours are then not divided.
    EXPECT_EQ(BlendOne(PixelFloat{2, 0.5f, 0.5f, 0.5f}, PixelFloat{2, 0.25f, 0.5f, 0.75f}),
              (PixelFloat{0, 0.5f, 0, -0.5f}));
    EXPECT_EQ(BlendOne(PixelFloat{0, 3, 3, 3}, PixelFloat{0, 2, 2, 2}), (PixelFloat{0, 0, 0, 0}));
    // A NaN alpha divides, as a value not equal to zero.
    const PixelFloat nan = BlendOne(PixelFloat{std::nanf(""), 1, 1, 1}, PixelFloat{1, 1, 1, 1});
    EXPECT_TRUE(std::isnan(nan.alpha));
    EXPECT_TRUE(std::isnan(nan.red));
}

// Input pixel (x, y) lands on output pixel (x - offsetX, y - offsetY); the rest of
// the output is left as it was.
TEST(BehindOriginalBlendTest, BlendsOntoTheOutputAtTheOffset) {
    TestImage<Pixel8> input(2, 2);
    input.at(0, 0) = Pixel8{255, 1, 1, 1};
    input.at(1, 0) = Pixel8{255, 2, 2, 2};
    input.at(0, 1) = Pixel8{255, 3, 3, 3};
    input.at(1, 1) = Pixel8{0, 0, 0, 0};
    TestImage<Pixel8> output(4, 4, -1, -1, 2);
    const Pixel8 under{128, 200, 100, 50};
    output.fill(under);
    BlendBehindOriginal(input.buffer, output.buffer, -1, -1);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x) {
            Pixel8 expected = under;
            if (x == 1 && y == 1) expected = input.at(0, 0);
            if (x == 2 && y == 1) expected = input.at(1, 0);
            if (x == 1 && y == 2) expected = input.at(0, 1);
            if (x == 2 && y == 2) expected = Pixel8{128, 199, 99, 49};  // under a transparent pixel
            EXPECT_EQ(output.at(x, y), expected) << x << "," << y;
        }
    EXPECT_TRUE(output.untouchedOutside());
}

TEST(BehindOriginalBlendTest, SkipsInputPixelsOutsideTheOutput) {
    TestImage<Pixel16> input(3, 3);
    input.fill(Pixel16{32768, 7, 7, 7});
    const Pixel16 under{0, 0, 0, 0};
    const struct {
        int32_t offsetX, offsetY, outputWidth, outputHeight;
        int32_t expectedCovered;
    } cases[] = {
        {1, 1, 2, 2, 4},  // the input's lower right 2 x 2
        {0, 0, 2, 2, 4},  // its upper left 2 x 2
        {-1, 1, 2, 4, 2},
        {-2, -2, 3, 3, 1},  // only input (0, 0), at output (2, 2)
        {0, 0, 5, 1, 3},    // the top row only
        {3, 0, 4, 4, 0},    // beside the output
        {std::numeric_limits<int32_t>::max(), 0, 4, 4, 0},
        {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 4, 4, 0},
        {-std::numeric_limits<int32_t>::max(), 0, 4, 4, 0},
    };
    for (const auto& c : cases) {
        TestImage<Pixel16> output(c.outputWidth, c.outputHeight, 0, 0, 1);
        output.fill(under);
        BlendBehindOriginal(input.buffer, output.buffer, c.offsetX, c.offsetY);
        int32_t covered = 0;
        for (int32_t y = 0; y < c.outputHeight; ++y)
            for (int32_t x = 0; x < c.outputWidth; ++x) {
                const int64_t sx = int64_t{x} + c.offsetX, sy = int64_t{y} + c.offsetY;
                const bool inside = sx >= 0 && sy >= 0 && sx < 3 && sy < 3;
                EXPECT_EQ(output.at(x, y), inside ? input.at(0, 0) : under) << c.offsetX << "," << c.offsetY;
                covered += inside ? 1 : 0;
            }
        EXPECT_EQ(covered, c.expectedCovered);
        EXPECT_TRUE(output.untouchedOutside()) << c.offsetX << "," << c.offsetY;
    }
}

TEST(BehindOriginalBlendTest, EmptyOrMismatchedBuffersChangeNothing) {
    TestImage<Pixel8> output(2, 2);
    output.fill(Pixel8{10, 20, 30, 40});
    TestImage<Pixel8> empty(0, 2), flat(2, 0);
    BlendBehindOriginal(empty.buffer, output.buffer, 0, 0);
    BlendBehindOriginal(flat.buffer, output.buffer, 0, 0);
    TestImage<PixelFloat> otherDepth(2, 2);
    otherDepth.fill(PixelFloat{1, 1, 1, 1});
    BlendBehindOriginal(otherDepth.buffer, output.buffer, 0, 0);
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 2; ++x) EXPECT_EQ(output.at(x, y), (Pixel8{10, 20, 30, 40}));
    EXPECT_TRUE(output.untouchedOutside());

    TestImage<Pixel8> input(2, 2);
    input.fill(Pixel8{255, 1, 2, 3});
    TestImage<Pixel8> noOutput(0, 0);
    BlendBehindOriginal(input.buffer, noOutput.buffer, 0, 0);
    EXPECT_TRUE(noOutput.untouchedOutside());
}

}  // namespace
}  // namespace brevan
