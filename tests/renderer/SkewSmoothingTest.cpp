#include "renderer/SkewSmoothing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/renderer/BlurTestSupport.h"

namespace brevan::testing {
namespace {

constexpr int32_t kOne = 65536;

struct SpacingCase {
    float skew;
    int32_t spacing;
};

class TapSpacing : public ::testing::TestWithParam<SpacingCase> {};

// The outer taps lie a whole number of pixels away along the floor line.
TEST_P(TapSpacing, OuterTapsLieWholePixelsAlongTheFloor) {
    Image<Pixel8> image(5, 1, Pixel8{255, 1, 2, 3});
    PixelBuffer work = image.buffer();
    WholePixelSampler sampler(work);
    SmoothSkewedReflection(work, GetParam().skew, GeometryAt(0, 0, 0), sampler);

    ASSERT_EQ(sampler.positions.size(), 15u);
    const int32_t t = GetParam().spacing;
    for (int32_t x = 0; x < 5; ++x) {
        EXPECT_EQ(sampler.positions[3 * x].x, (x + t) * kOne) << x;
        EXPECT_EQ(sampler.positions[3 * x + 1].x, x * kOne) << x;
        EXPECT_EQ(sampler.positions[3 * x + 2].x, (x - t) * kOne) << x;
        for (int tap = 0; tap < 3; ++tap) EXPECT_EQ(sampler.positions[3 * x + tap].y, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Skew, TapSpacing,
                         ::testing::Values(SpacingCase{79.9f, 0}, SpacingCase{80.0f, 1}, SpacingCase{-85.0f, 1},
                                           SpacingCase{160.0f, 2}, SpacingCase{-160.0f, 2},
                                           SpacingCase{std::numeric_limits<float>::quiet_NaN(), 0}));

TEST(SkewSmoothing, AtNinetyDegreesTheTapsRunDownTheColumn) {
    Image<Pixel8> image(4, 3, Pixel8{255, 1, 2, 3});
    PixelBuffer work = image.buffer();
    WholePixelSampler sampler(work);
    // The normal points left; the floor line is the column x = 4.
    SmoothSkewedReflection(work, 80.0f, GeometryAt(90, 4, 1), sampler);

    ASSERT_EQ(sampler.positions.size(), 36u);
    // Pixel (2, 1) is the seventh visited.
    const FixedPoint* taps = &sampler.positions[3 * (4 * 1 + 2)];
    EXPECT_EQ(taps[0].x, 2 * kOne);
    EXPECT_EQ(taps[0].y, 2 * kOne);
    EXPECT_EQ(taps[1].x, 2 * kOne);
    EXPECT_EQ(taps[1].y, 1 * kOne);
    EXPECT_EQ(taps[2].x, 2 * kOne);
    EXPECT_EQ(taps[2].y, 0);
}

// Rows above the floor (d < 0) are neither sampled nor changed; the floor row itself is.
// The second geometry places the same floor through the input-to-work offset.
TEST(SkewSmoothing, OnlyPixelsOnOrBeyondTheFloorAreSmoothed) {
    ReflectionGeometry offset = GeometryAt(0, 4, 5);
    offset.offsetX = 3;
    offset.offsetY = 3;
    for (const ReflectionGeometry& geometry : {GeometryAt(0, 1, 2), offset}) {
        const Pixel8 transparentColour{0, 90, 80, 70};
        Image<Pixel8> image(3, 5, transparentColour);
        PixelBuffer work = image.buffer();
        WholePixelSampler sampler(work);
        SmoothSkewedReflection(work, 10.0f, geometry, sampler);

        EXPECT_EQ(sampler.positions.size(), 3u * 3u * 3u);
        for (int32_t y = 0; y < 5; ++y) {
            for (int32_t x = 0; x < 3; ++x) {
                const Pixel8 expected = y < 2 ? transparentColour : Pixel8{0, 0, 0, 0};
                EXPECT_TRUE(SamePixel(image.at(x, y), expected)) << x << "," << y;
            }
        }
    }
}

TEST(SkewSmoothing, AnEmptyBufferIsNotSampled) {
    Image<Pixel8> image(0, 4);
    PixelBuffer work = image.buffer();
    WholePixelSampler sampler(work);
    SmoothSkewedReflection(work, 100.0f, GeometryAt(0, 0, 0), sampler);
    work.width = 4;
    work.height = 0;
    SmoothSkewedReflection(work, 100.0f, GeometryAt(0, 0, 0), sampler);
    EXPECT_TRUE(sampler.positions.empty());
}

// With tap spacing 0 all three taps read the pixel itself.
template <class Pixel> Pixel SmoothedAlone(Pixel pixel) {
    Image<Pixel> image(1, 1, pixel);
    PixelBuffer work = image.buffer();
    WholePixelSampler sampler(work);
    SmoothSkewedReflection(work, 45.0f, GeometryAt(0, 0, 0), sampler);
    return image.at(0, 0);
}

TEST(SkewSmoothing, EightBitsKeepThreeEqualSamplesExactly) {
    for (const Pixel8 p : {Pixel8{200, 17, 101, 255}, Pixel8{1, 254, 3, 7}, Pixel8{255, 255, 255, 255}}) {
        EXPECT_TRUE(SamePixel(SmoothedAlone(p), p));
    }
    EXPECT_TRUE(SamePixel(SmoothedAlone(Pixel8{0, 9, 9, 9}), Pixel8{0, 0, 0, 0}));
}

// Each weighted term is truncated on its own, so colour c comes back as 3 * (c / 3).
TEST(SkewSmoothing, SixteenBitsTruncateEachOfTheThreeTerms) {
    const Pixel16 out = SmoothedAlone(Pixel16{5, 32768, 32767, 100});
    EXPECT_EQ(out.alpha, 5);
    EXPECT_EQ(out.red, 32766);
    EXPECT_EQ(out.green, 32766);
    EXPECT_EQ(out.blue, 99);
    const Pixel16 opaque = SmoothedAlone(Pixel16{32768, 32766, 1, 2});
    EXPECT_TRUE(SamePixel(opaque, Pixel16{32768, 32766, 0, 0}));
    EXPECT_TRUE(SamePixel(SmoothedAlone(Pixel16{0, 500, 500, 500}), Pixel16{0, 0, 0, 0}));
}

TEST(SkewSmoothing, FloatAveragesUnclampedAndDropsVanishingWeights) {
    const PixelFloat out = SmoothedAlone(PixelFloat{0.5f, 0.25f, 2.0f, -1.0f});
    EXPECT_EQ(out.alpha, 0.5f);
    EXPECT_EQ(out.red, 0.25f);
    EXPECT_EQ(out.green, 2.0f);
    EXPECT_EQ(out.blue, -1.0f);
    // Three alphas of 0.0003 weigh less than 0.001 together; three of 0.00034 do not.
    EXPECT_TRUE(SamePixel(SmoothedAlone(PixelFloat{0.0003f, 1, 1, 1}), PixelFloat{0, 0, 0, 0}));
    EXPECT_NE(SmoothedAlone(PixelFloat{0.00034f, 1, 1, 1}).red, 0.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(SamePixel(SmoothedAlone(PixelFloat{nan, 1, 1, 1}), PixelFloat{0, 0, 0, 0}));
}

// Tap spacing 1 at angle 0: the left tap reads the pixel already rewritten, the right
// tap the one not reached yet. Worked by hand.
TEST(SkewSmoothing, EightBitRowIsRewrittenInPlaceLeftToRight) {
    Image<Pixel8> image(4, 1);
    image.at(0, 0) = Pixel8{90, 30, 30, 30};
    image.at(1, 0) = Pixel8{90, 60, 60, 60};
    image.at(2, 0) = Pixel8{90, 90, 90, 90};
    image.at(3, 0) = Pixel8{0, 0, 0, 0};
    PixelBuffer work = image.buffer();
    WholePixelSampler sampler(work);
    SmoothSkewedReflection(work, 100.0f, GeometryAt(0, 0, 0), sampler);

    // x=0: (60*90 + 30*90 + 0) / 180 = 45, alpha 180/3.
    EXPECT_TRUE(SamePixel(image.at(0, 0), Pixel8{60, 45, 45, 45}));
    // x=1: (90*90 + 60*90 + 45*60) / 240 = 67.5, alpha 240/3.
    EXPECT_TRUE(SamePixel(image.at(1, 0), Pixel8{80, 67, 67, 67}));
    // x=2: (0 + 90*90 + 67*80) / 170 = 79.2, alpha 170/3.
    EXPECT_TRUE(SamePixel(image.at(2, 0), Pixel8{56, 79, 79, 79}));
    // x=3: (0 + 0 + 79*56) / 56, alpha 56/3.
    EXPECT_TRUE(SamePixel(image.at(3, 0), Pixel8{18, 79, 79, 79}));
}

TEST(SkewSmoothing, SixteenBitRowIsRewrittenInPlace) {
    Image<Pixel16> image(2, 1, Pixel16{1, 1, 1, 1});
    PixelBuffer work = image.buffer();
    WholePixelSampler sampler(work);
    SmoothSkewedReflection(work, -100.0f, GeometryAt(0, 0, 0), sampler);
    // x=0: Q = 2 and each term 1/2 truncates to 0 (one division would give 1).
    EXPECT_TRUE(SamePixel(image.at(0, 0), Pixel16{0, 0, 0, 0}));
    // x=1: the left tap now reads the zero just written: Q = 1.
    EXPECT_TRUE(SamePixel(image.at(1, 0), Pixel16{0, 1, 1, 1}));
}

// Rows below read the rows above after those were rewritten.
TEST(SkewSmoothing, LaterRowsReadEarlierRowsRewritten) {
    Image<Pixel8> image(1, 3, Pixel8{90, 90, 90, 90});
    image.at(0, 0) = Pixel8{30, 0, 0, 0};
    PixelBuffer work = image.buffer();
    WholePixelSampler sampler(work);
    // At 90 degrees with the floor column to the right the taps are the pixels above and below.
    SmoothSkewedReflection(work, 80.0f, GeometryAt(90, 1, 1), sampler);
    // y=0: taps (0,1)=(90,90), itself (30,0), outside: Q=120, red 8100/120 = 67, alpha 40.
    EXPECT_TRUE(SamePixel(image.at(0, 0), Pixel8{40, 67, 67, 67}));
    // y=1: taps (0,2)=(90,90), itself (90,90), (0,0) rewritten (40,67): Q=220,
    // red (8100+8100+2680)/220 = 85.8, alpha 73.
    EXPECT_TRUE(SamePixel(image.at(0, 1), Pixel8{73, 85, 85, 85}));
}

}  // namespace
}  // namespace brevan::testing
