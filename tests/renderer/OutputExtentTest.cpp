#include "renderer/OutputExtent.h"

#include <gtest/gtest.h>

#include <ostream>

#include "renderer/ReflectionSettings.h"

namespace brevan {

static bool operator==(const Rect& a, const Rect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
static std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ")";
}

namespace {

constexpr Rect Layer100{0, 0, 100, 100};

struct ExtentCase {
    const char* what;
    int32_t floorX, floorY;
    double angleDegrees;
    float skew;
    int32_t blurType;
    float blurAmount;
    Rect result;
};

// A 100 x 100 layer; the input result and max result rectangles are the whole layer,
// so the output max result rectangle equals the output result rectangle.
const ExtentCase Cases[] = {
    {"plain reflection below the bottom edge", 50, 100, 0, 0, Directional, 0, {0, 0, 100, 200}},
    {"falloff blur adds its margin on every side", 50, 100, 0, 0, Falloff, 1, {-10, 0, 110, 210}},
    {"directional blur pushes along the normal only", 50, 100, 0, 0, Directional, 1, {0, 0, 100, 210}},
    {"blur margin is capped at 128 units", 50, 100, 0, 0, Falloff, 10, {-64, 0, 164, 264}},
    {"cap reached exactly at 6.4", 50, 100, 0, 0, Falloff, 6.4f, {-64, 0, 164, 264}},
    {"skew slides the far corners along the line", 50, 100, 0, 20, Directional, 0, {0, 0, 136, 200}},
    {"tilted floor with falloff blur", 50, 100, 30, 0, Falloff, 1, {-74, 0, 100, 206}},
    {"tilted floor with directional blur", 50, 100, 30, 0, Directional, 1, {-68, 0, 100, 205}},
    {"corners on the reflection side are skipped", 50, 50, 0, 0, Directional, 0, {0, 0, 100, 100}},
    {"a full turn reflects like no turn", 50, 100, 360, 0, Directional, 0, {0, 0, 100, 200}},
    {"floor above the layer: nothing is reflected", 50, -10, 0, 0, Falloff, 5, {0, 0, 100, 100}},
    {"floor at the top edge reflects the layer upwards", 50, 0, 180, 0, Directional, 0, {0, -100, 100, 100}},
};

class OutputExtentExamples : public testing::TestWithParam<ExtentCase> {};

TEST_P(OutputExtentExamples, GrowsTheRectanglesToHoldTheReflection) {
    const ExtentCase& c = GetParam();
    const int32_t angleFixed = static_cast<int32_t>(c.angleDegrees * 65536.0);
    const OutputExtent extent = ComputeOutputExtent(Layer100, Layer100, c.floorX, c.floorY, angleFixed, c.skew,
                                                    c.blurType, c.blurAmount);
    EXPECT_EQ(extent.result, c.result) << c.what;
    EXPECT_EQ(extent.maxResult, c.result) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, OutputExtentExamples, testing::ValuesIn(Cases));

TEST(OutputExtent, ResultGrowsFromTheInputResultAndMaxResultIsTheUnion) {
    // The host may deliver less of the layer than its whole extent: the reflection is
    // still of the whole max result rectangle, grown from the smaller result rectangle.
    const Rect result{10, 20, 60, 70};
    const Rect maxResult{0, 0, 100, 100};
    const OutputExtent extent = ComputeOutputExtent(result, maxResult, 50, 100, 0, 0.0f, Directional, 0.0f);
    EXPECT_EQ(extent.result, (Rect{0, 20, 100, 200}));
    EXPECT_EQ(extent.maxResult, (Rect{0, 0, 100, 200}));
}

TEST(OutputExtent, EveryCornerOnTheReflectionSideKeepsTheInputRectangles) {
    const Rect result{40, 40, 60, 60};
    const Rect maxResult{0, 0, 100, 100};
    const OutputExtent extent = ComputeOutputExtent(result, maxResult, 50, -1, 0, 30.0f, Falloff, 3.0f);
    EXPECT_EQ(extent.result, result);
    EXPECT_EQ(extent.maxResult, maxResult);

    // Disjoint rectangles: the max result rectangle becomes their union.
    const Rect apart{200, 200, 250, 260};
    const OutputExtent union_ = ComputeOutputExtent(apart, maxResult, 50, -1, 0, 0.0f, Directional, 0.0f);
    EXPECT_EQ(union_.result, apart);
    EXPECT_EQ(union_.maxResult, (Rect{0, 0, 250, 260}));
}

TEST(OutputExtent, BlurAmountZeroGivesTheSameRectanglesForBothBlurTypes) {
    for (const double angle : {0.0, 30.0, -45.0, 123.4}) {
        const int32_t angleFixed = static_cast<int32_t>(angle * 65536.0);
        const OutputExtent directional = ComputeOutputExtent(Layer100, Layer100, 50, 100, angleFixed, 10.0f,
                                                             Directional, 0.0f);
        const OutputExtent falloff = ComputeOutputExtent(Layer100, Layer100, 50, 100, angleFixed, 10.0f, Falloff, 0.0f);
        EXPECT_EQ(directional.result, falloff.result) << angle;
        EXPECT_EQ(directional.maxResult, falloff.maxResult) << angle;
    }
}

TEST(OutputExtent, AngleBeyondAFullTurnReducesKeepingItsSign) {
    // 390 degrees reduces to 30, and -330 to -330 (not 30): they differ in the last bit
    // of the normal but land on the same pixels here.
    const OutputExtent a = ComputeOutputExtent(Layer100, Layer100, 50, 100, 390 * 65536, 0.0f, Falloff, 1.0f);
    EXPECT_EQ(a.result, (Rect{-74, 0, 100, 206}));
    const OutputExtent b = ComputeOutputExtent(Layer100, Layer100, 50, 100, -330 * 65536, 0.0f, Falloff, 1.0f);
    EXPECT_EQ(b.result, (Rect{-74, 0, 100, 206}));
}

TEST(OutputExtent, FarFloorPointsAndEdgesSaturateInsteadOfWrapping) {
    // A floor point far below the layer reflects the layer about 2^31 pixels down: the
    // bottom edge pins at the largest coordinate rather than wrapping negative.
    const int32_t farY = 2000000000;
    const OutputExtent extent = ComputeOutputExtent(Layer100, Layer100, 50, farY, 0, 0.0f, Directional, 0.0f);
    EXPECT_EQ(extent.result.left, 0);
    EXPECT_EQ(extent.result.top, 0);
    EXPECT_EQ(extent.result.right, 100);
    EXPECT_EQ(extent.result.bottom, 2147483647);
}

}  // namespace
}  // namespace brevan
