#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "renderer/ReflectionGeometry.h"

namespace brevan {
namespace {

constexpr int32_t Int32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t Int32Min = std::numeric_limits<int32_t>::min();

PixelBuffer Layer(int32_t width, int32_t height, int32_t originX = 0, int32_t originY = 0) {
    PixelBuffer buffer;
    buffer.width = width;
    buffer.height = height;
    buffer.rowBytes = width * 4;
    buffer.originX = originX;
    buffer.originY = originY;
    buffer.extentHint = Rect{0, 0, width, height};
    return buffer;
}

ReflectionSettings Settings(float angle, float floorX, float floorY) {
    ReflectionSettings s;
    s.angle = angle;
    s.floorX = floorX;
    s.floorY = floorY;
    s.distance = 100.0f;
    return s;
}

TEST(ReflectionGeometryTest, NormalPointsToTheReflectionSide) {
    const PixelBuffer input = Layer(100, 100);
    const ReflectionGeometry down = ComputeGeometry(Settings(0, 50, 100), input, input);
    EXPECT_EQ(down.normalX, 0.0f);
    EXPECT_TRUE(std::signbit(down.normalX));  // minus the sine of 0
    EXPECT_EQ(down.normalY, 1.0f);
    EXPECT_EQ(SignedDistance(down, 20, 110), 10.0f);
    EXPECT_EQ(SignedDistance(down, 20, 90), -10.0f);

    // At 90 degrees the cosine of the single-precision angle is a tiny negative number.
    const ReflectionGeometry left = ComputeGeometry(Settings(90, 0, 50), input, input);
    EXPECT_EQ(left.normalX, -1.0f);
    EXPECT_LT(left.normalY, 0.0f);
    EXPECT_GT(left.normalY, -1e-6f);
    EXPECT_GT(SignedDistance(left, -10, 50), 9.99f);
}

struct DepthCase {
    const char* name;
    float angle, floorX, floorY, distance;
    int32_t originX, originY;
    Rect hint;
    float maxDepth, fadeLength;
};

class MaxDepthTest : public ::testing::TestWithParam<DepthCase> {};

TEST_P(MaxDepthTest, DeepestReflectedCornerSetsTheFadeLength) {
    const DepthCase& c = GetParam();
    PixelBuffer input = Layer(100, 100, c.originX, c.originY);
    input.extentHint = c.hint;
    ReflectionSettings s = Settings(c.angle, c.floorX, c.floorY);
    s.distance = c.distance;
    const ReflectionGeometry g = ComputeGeometry(s, input, Layer(100, 200));
    EXPECT_FLOAT_EQ(g.maxDepth, c.maxDepth);
    EXPECT_FLOAT_EQ(g.fadeLength, c.fadeLength);
}

INSTANTIATE_TEST_SUITE_P(Corners, MaxDepthTest,
                         ::testing::Values(
                             // The two corners on the floor row (d = 0) do not count.
                             DepthCase{"Down", 0, 50, 100, 100, 0, 0, {0, 0, 100, 100}, 100, 100},
                             DepthCase{"DownHalfDistance", 0, 50, 100, 50, 0, 0, {0, 0, 100, 100}, 100, 50},
                             DepthCase{"Left", 90, 0, 50, 100, 0, 0, {0, 0, 100, 100}, 100, 100},
                             // Every corner on the reflection side.
                             DepthCase{"NothingOnLayerSide", 90, 100, 50, 100, 0, 0, {0, 0, 100, 100}, 0, 0},
                             // The floor is in layer coordinates; the input's origin moves it into the buffer.
                             DepthCase{"ShiftedInput", 0, 60, 120, 100, 10, 20, {0, 0, 100, 100}, 100, 100},
                             // The extent hint, not the buffer's size, gives the corners.
                             DepthCase{"HintNotSize", 0, 50, 100, 100, 0, 0, {0, 40, 100, 100}, 60, 60},
                             DepthCase{"ZeroDistance", 0, 50, 100, 0, 0, 0, {0, 0, 100, 100}, 100, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BlurCase {
    const char* name;
    float angle, blurAmount;
    int32_t width, height;
    float blurStrength, blurScale;
    int32_t blurReach;
};

class BlurReachTest : public ::testing::TestWithParam<BlurCase> {};

TEST_P(BlurReachTest, WholePixelSidesScaleTheBlur) {
    const BlurCase& c = GetParam();
    PixelBuffer input = Layer(c.width, c.height);
    input.extentHint = Rect{0, 0, 10, 10};  // not used for the blur
    ReflectionSettings s = Settings(c.angle, 50, 100);
    s.blurAmount = c.blurAmount;
    const ReflectionGeometry g = ComputeGeometry(s, input, input);
    EXPECT_FLOAT_EQ(g.blurStrength, c.blurStrength);
    EXPECT_FLOAT_EQ(g.blurScale, c.blurScale);
    EXPECT_EQ(g.blurReach, c.blurReach);
}

INSTANTIATE_TEST_SUITE_P(Sides, BlurReachTest,
                         ::testing::Values(BlurCase{"Amount10", 0, 10, 100, 100, 1, 0.5f, 25},
                                           BlurCase{"Amount2", 0, 2, 100, 100, 0.2f, 0.5f, 5},
                                           BlurCase{"AmountBelowOnePixel", 0, 0.3f, 100, 100, 0.03f, 0.5f, 0},
                                           BlurCase{"Diagonal", 45, 10, 100, 100, 1, 0.7f, 35},
                                           // b = -200: the magnitude counts.
                                           BlurCase{"SidewaysWide", 90, 10, 200, 100, 1, 1.0f, 50},
                                           BlurCase{"EmptyInput", 0, 10, 0, 0, 1, 0.0f, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// c = 0.01 x distance is rounded to single precision before it scales the depth.
TEST(ReflectionGeometryTest, FadeLengthRoundsTheDistanceFactorFirst) {
    const PixelBuffer input = Layer(100, 100);
    ReflectionSettings s = Settings(0, 50, 100);
    const struct {
        float distance, fadeLength;
    } cases[] = {{100, 100.0f}, {10, 9.999999046325684f}, {5, 4.999999523162842f}, {40, 39.999996185302734f}};
    for (const auto& c : cases) {
        s.distance = c.distance;
        EXPECT_EQ(ComputeGeometry(s, input, input).fadeLength, c.fadeLength) << c.distance;
    }
}

TEST(ReflectionGeometryTest, BlurReachOfNonFiniteAmountIsDefined) {
    const PixelBuffer input = Layer(100, 100);
    ReflectionSettings s = Settings(0, 50, 100);
    s.blurAmount = std::nanf("");
    EXPECT_EQ(ComputeGeometry(s, input, input).blurReach, 0);
    s.blurAmount = std::numeric_limits<float>::infinity();
    EXPECT_EQ(ComputeGeometry(s, input, input).blurReach, Int32Max);
    s.blurAmount = -10;
    EXPECT_EQ(ComputeGeometry(s, input, input).blurReach, -25);
}

// Corners far beyond any layer reflect by more pixels than 32 bits hold; the whole-
// pixel cut saturates instead of overflowing, and the depth stays a number.
TEST(ReflectionGeometryTest, ExtremeExtentHintGivesAFiniteDepth) {
    PixelBuffer input = Layer(100, 100);
    input.extentHint = Rect{Int32Min, Int32Min, Int32Max, Int32Max};
    for (const float angle : {0.0f, 30.0f, -135.0f}) {
        const ReflectionGeometry g = ComputeGeometry(Settings(angle, 50, 100), input, input);
        EXPECT_TRUE(std::isfinite(g.maxDepth)) << angle;
        EXPECT_GE(g.maxDepth, 0.0f) << angle;
        EXPECT_TRUE(std::isfinite(g.fadeLength)) << angle;
    }
}

TEST(ReflectionGeometryTest, SkewBlocksAtRightAnglesAndSlidesAlongTheFloor) {
    const PixelBuffer input = Layer(100, 100);
    const struct {
        float skew;
        bool blocked;
    } cases[] = {{90, true},
                 {-90, true},
                 {89.9f, false},
                 {-89.9f, false},
                 {0, false},
                 {400, true},
                 {std::numeric_limits<float>::infinity(), true},
                 {-std::numeric_limits<float>::infinity(), true}};
    for (const auto& c : cases) {
        ReflectionSettings s = Settings(0, 50, 100);
        s.skew = c.skew;
        EXPECT_EQ(ComputeGeometry(s, input, input).skewBlocked, c.blocked) << c.skew;
    }

    ReflectionSettings s = Settings(0, 50, 100);
    s.skew = 20;
    const ReflectionGeometry g = ComputeGeometry(s, input, input);
    // The tangent of the single-precision angle 0.34906584, not of 20 degrees exactly.
    EXPECT_DOUBLE_EQ(g.skewTangentY, 0.36397022276640945);
    EXPECT_EQ(g.skewTangentX, -g.skewTangentY);
}

TEST(ReflectionGeometryTest, OffsetsAreOutputOriginMinusInputOriginSaturated) {
    const ReflectionSettings s = Settings(0, 50, 100);
    const ReflectionGeometry g = ComputeGeometry(s, Layer(100, 100), Layer(140, 210, -20, -5));
    EXPECT_EQ(g.offsetX, -20);
    EXPECT_EQ(g.offsetY, -5);

    const ReflectionGeometry shifted = ComputeGeometry(s, Layer(100, 100, 7, 3), Layer(100, 100, -13, 8));
    EXPECT_EQ(shifted.offsetX, -20);
    EXPECT_EQ(shifted.offsetY, 5);

    const ReflectionGeometry far = ComputeGeometry(s, Layer(100, 100, Int32Max, Int32Min),
                                                   Layer(100, 100, Int32Min, Int32Max));
    EXPECT_EQ(far.offsetX, Int32Min);
    EXPECT_EQ(far.offsetY, Int32Max);
}

struct StraightCase {
    int32_t x, y, sampleX, sampleY;
};

class StraightSampleTest : public ::testing::TestWithParam<StraightCase> {};

// At 0 degrees without skew, a pixel d rows below the floor row samples the same
// column d + 1 rows above it: row y - 2d - 1.
TEST_P(StraightSampleTest, MirrorsAcrossTheFloorRowOneRowUp) {
    const StraightCase& c = GetParam();
    const PixelBuffer input = Layer(100, 100);
    const ReflectionGeometry g = ComputeGeometry(Settings(0, 50, 100), input, input);
    const float d = SignedDistance(g, c.x, c.y);
    EXPECT_EQ(d, static_cast<float>(c.y - 100));
    const FixedPoint p = SamplePosition(g, c.x, c.y, d);
    EXPECT_EQ(p.x, c.sampleX * 65536);
    EXPECT_EQ(p.y, c.sampleY * 65536);
}

INSTANTIATE_TEST_SUITE_P(Rows, StraightSampleTest,
                         ::testing::Values(StraightCase{3, 100, 3, 99}, StraightCase{7, 101, 7, 98},
                                           StraightCase{0, 137, 0, 62}, StraightCase{99, 199, 99, 0},
                                           StraightCase{-5, 120, -5, 79}, StraightCase{40, 230, 40, -31}));

TEST(ReflectionGeometryTest, SkewSlidesTheSampleAgainstTheFloorDirection) {
    const PixelBuffer input = Layer(100, 100);
    ReflectionSettings s = Settings(0, 50, 100);
    s.skew = 45;
    const ReflectionGeometry down = ComputeGeometry(s, input, input);
    // (-normalY, normalX) is left at 0 degrees: 10 rows below the line, 10 columns left.
    const FixedPoint p = SamplePosition(down, 30, 110, 10.0f);
    EXPECT_NEAR(p.x, 20 * 65536, 2);
    EXPECT_EQ(p.y, 89 * 65536);

    // At 90 degrees the layer is to the right and the slide is up: 10 columns left of
    // the line samples column 11, 10 rows up.
    s.angle = 90;
    s.floorX = 0;
    s.floorY = 50;
    const ReflectionGeometry left = ComputeGeometry(s, input, input);
    const float d = SignedDistance(left, -10, 60);
    const FixedPoint q = SamplePosition(left, -10, 60, d);
    EXPECT_NEAR(q.x, 11 * 65536, 2);
    EXPECT_NEAR(q.y, 50 * 65536, 2);
}

// A general frame: 30 degrees, 20 degrees of skew, a fractional floor point. The
// expected numbers were worked out in single precision step by step; the first
// pixels catch a floor point folded out of the reflection, the last a skew term
// summed in single rather than double precision.
TEST(ReflectionGeometryTest, SamplePositionRoundsAsSpecifiedAtEveryStep) {
    ReflectionGeometry g;
    g.floorBufferX = 10.3f;
    g.floorBufferY = 7.7f;
    g.normalX = -0.5f;
    g.normalY = 0.8660254f;
    g.skewTangentX = -0.36397023426620234;
    g.skewTangentY = 0.36397023426620234;
    const struct {
        int32_t x, y;
        float d;
        int32_t sampleX, sampleY;
    } cases[] = {{-250, 45, 162.45274353027344f, -9060585, -17485426},
                 {-60, 45, 67.45274353027344f, -872210, -5568790},
                 {37, 45, 18.95274543762207f, 3308171, 514964},
                 {126, 45, -25.547252655029297f, 7143779, 6096967},
                 {28, 1000, 850.5070190429688f, 40037308, -41206872}};
    for (const auto& c : cases) {
        const float d = SignedDistance(g, c.x, c.y);
        EXPECT_EQ(d, c.d) << c.x << "," << c.y;
        EXPECT_EQ(SignedDistanceAt(g, static_cast<float>(c.x), static_cast<float>(c.y)), d);
        const FixedPoint p = SamplePosition(g, c.x, c.y, d);
        EXPECT_EQ(p.x, c.sampleX) << c.x << "," << c.y;
        EXPECT_EQ(p.y, c.sampleY) << c.x << "," << c.y;
    }
}

TEST(ReflectionGeometryTest, SamplePositionOfNonFiniteOrHugeValuesIsDefined) {
    ReflectionGeometry g;
    g.normalY = 1.0f;
    g.skewTangentX = std::nan("");
    g.skewTangentY = std::nan("");
    FixedPoint p = SamplePosition(g, 5, 5, 5.0f);
    EXPECT_EQ(p.x, 0);  // NaN truncates to 0

    g.skewTangentX = -1e300;
    g.skewTangentY = 0;
    p = SamplePosition(g, 5, 5, 5.0f);
    EXPECT_EQ(p.x, Int32Min);
    p = SamplePosition(g, 5, 5, -5.0f);
    EXPECT_EQ(p.x, Int32Max);
    p = SamplePosition(g, Int32Max, Int32Min, 0.0f);
    EXPECT_EQ(p.x, Int32Max);
    EXPECT_EQ(p.y, Int32Min);
}

}  // namespace
}  // namespace brevan
