#include "renderer/DistanceBlur.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "renderer/BlurPlan.h"

#include "tests/renderer/BlurTestSupport.h"
#include "tests/support/CountingMemory.h"

namespace brevan::testing {
namespace {

// A blur of work into output with hand-made frame values: fade length 64, blur reach
// 20, radius (0.8 * 20) * 0.5 = 8, blur falloff 0.5 (t = d), no offset, Directional.
template <class Pixel> struct BlurCase {
    BlurCase(int32_t width, int32_t height, Pixel fill, float angle, float floorX, float floorY)
        : work(width, height, fill), output(width, height, Pixel{}, 3) {
        settings.blurType = Directional;
        settings.blurOffset = 0.0f;
        settings.blurFalloffComplement = 0.5f;
        geometry = GeometryAt(angle, floorX, floorY);
        geometry.fadeLength = 64.0f;
        geometry.blurReach = 20;
        geometry.blurStrength = 0.8f;
        geometry.blurScale = 0.5f;
        bounds = ReflectionBounds{0, height - 1, 0, width - 1};
        // Garbage in the output shows any pixel the blur neither copies nor writes.
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) std::memset(&output.at(x, y), 0x5A, sizeof(Pixel));
    }

    RenderError run() {
        const Image<Pixel> before = work;
        const RenderError error = BlurReflection(work.buffer(), output.buffer(), settings, geometry, bounds, memory);
        for (int32_t y = 0; y < work.height(); ++y)
            for (int32_t x = 0; x < work.width(); ++x)
                EXPECT_TRUE(SamePixel(work.at(x, y), before.at(x, y))) << "work changed at " << x << "," << y;
        EXPECT_EQ(memory.alive(), 0);
        EXPECT_EQ(memory.misuses, 0);
        return error;
    }

    bool copied(int32_t x, int32_t y) const { return SamePixel(output.at(x, y), work.at(x, y)); }
    bool allCopied() const {
        for (int32_t y = 0; y < work.height(); ++y)
            for (int32_t x = 0; x < work.width(); ++x)
                if (!copied(x, y)) return false;
        return true;
    }

    Image<Pixel> work;
    Image<Pixel> output;
    ReflectionSettings settings;
    ReflectionGeometry geometry;
    ReflectionBounds bounds;
    CountingMemory memory;
};

// 21 x 48 at angle 0 with the floor on row 8, so pixel (10, 24) lies 16 rows below it:
// d = 0.25 and blur size h = 5. Alpha 100, red 60, blue 255 everywhere except the
// pixel itself (200, 190, 0, 255) and three uncovered pixels with bright colour.
BlurCase<Pixel8> Sixteen8BitRowsBelowTheFloor() {
    BlurCase<Pixel8> blur(21, 48, Pixel8{100, 60, 0, 255}, 0, 10, 8);
    blur.work.at(10, 24) = Pixel8{200, 190, 0, 255};
    for (auto [x, y] : {std::pair{9, 18}, std::pair{11, 30}, std::pair{5, 19}})
        blur.work.at(x, y) = Pixel8{0, 250, 250, 0};
    return blur;
}

TEST(DistanceBlur, DirectionalAtZeroDegreesAveragesDownTheColumn) {
    BlurCase<Pixel8> blur = Sixteen8BitRowsBelowTheFloor();
    ASSERT_EQ(blur.run(), RenderErrorNone);
    // Alpha: the 11 pixels of column 10, rows 19..29: (10 * 100 + 200) / 11 = 109.1.
    // Colour: covered pixels of columns 9..11, rows 18..30: 37 of 39, red
    // (36 * 60 + 190) / 37 = 63.5; the uncovered green never counts.
    EXPECT_TRUE(SamePixel(blur.output.at(10, 24), Pixel8{109, 63, 0, 255}));
}

TEST(DistanceBlur, FalloffGrowsTheBoxOnBothAxes) {
    BlurCase<Pixel8> blur = Sixteen8BitRowsBelowTheFloor();
    blur.settings.blurType = Falloff;
    ASSERT_EQ(blur.run(), RenderErrorNone);
    // Alpha from the 9 x 9 window: (80 * 100 + 200) / 81 = 101.2. Colour from the
    // 11 x 11 window, which holds one uncovered pixel: (119 * 60 + 190) / 120 = 61.1.
    EXPECT_TRUE(SamePixel(blur.output.at(10, 24), Pixel8{101, 61, 0, 255}));
}

// The same picture turned a quarter: the floor is column 41 and the normal points left.
// Pixel (24, 10) takes the distance of column 25, 16 from the floor.
// Offsets between input and output move the floor by the same amount in the grid
// of the input, so the second case blurs the same pixels.
TEST(DistanceBlur, DirectionalAtNinetyDegreesAveragesAlongTheRow) {
    for (const auto& [offsetX, offsetY] : {std::pair{0, 0}, std::pair{7, -3}}) {
        BlurCase<Pixel8> blur(48, 21, Pixel8{100, 60, 0, 255}, 90, 41.0f + offsetX, 10.0f + offsetY);
        blur.geometry.offsetX = offsetX;
        blur.geometry.offsetY = offsetY;
        blur.work.at(24, 10) = Pixel8{200, 190, 0, 255};
        for (auto [x, y] : {std::pair{18, 9}, std::pair{30, 11}, std::pair{19, 5}})
            blur.work.at(x, y) = Pixel8{0, 250, 250, 0};
        blur.bounds = ReflectionBounds{0, 20, 0, 40};
        ASSERT_EQ(blur.run(), RenderErrorNone);
        EXPECT_TRUE(SamePixel(blur.output.at(24, 10), Pixel8{109, 63, 0, 255})) << offsetX;
    }
}

// At 30 degrees neither component of the normal is whole, so both half-sizes are 1:
// alpha stays the pixel's own and colour is the mean of its covered 3 x 3 neighbours.
TEST(DistanceBlur, DirectionalAtThirtyDegreesKeepsAlphaAndTakesTheNeighbourhoodColour) {
    BlurCase<Pixel16> blur(12, 12, Pixel16{10000, 3000, 0, 32768}, 30, 0, 0);
    blur.work.at(2, 8) = Pixel16{20000, 12000, 0, 32768};
    blur.work.at(1, 7) = Pixel16{0, 30000, 30000, 0};
    ASSERT_EQ(blur.run(), RenderErrorNone);
    // (7 * 3000 + 12000) / 8 = 4125.
    EXPECT_TRUE(SamePixel(blur.output.at(2, 8), Pixel16{20000, 4125, 0, 32768}));
}

// Whole box sizes 3 and 3 over opaque pixels: (255 / 25) * 25 is just below 255.
TEST(DistanceBlur, AveragesAreTruncatedNotRounded) {
    BlurCase<Pixel8> blur(21, 48, Pixel8{255, 255, 255, 255}, 0, 10, 8);
    blur.settings.blurType = Falloff;
    blur.geometry.blurReach = 12;  // h = 12 * 0.25 = 3
    ASSERT_EQ(blur.run(), RenderErrorNone);
    EXPECT_EQ(blur.output.at(10, 24).alpha, 254);
}

TEST(DistanceBlur, FalloffFadesTheSpanEdgesToNothing) {
    BlurCase<Pixel8> blur(21, 48, Pixel8{100, 60, 0, 255}, 0, 10, 8);
    blur.settings.blurType = Falloff;
    blur.bounds = ReflectionBounds{20, 30, 5, 15};  // span rows 11..38, columns 4..15
    ASSERT_EQ(blur.run(), RenderErrorNone);
    for (int32_t y = 0; y < 48; ++y) {
        for (int32_t x = 0; x < 21; ++x) {
            const bool inSpan = y >= 11 && y <= 38 && x >= 4 && x <= 15;
            const bool edge = inSpan && (y == 11 || y == 38 || x == 4 || x == 15);
            if (!inSpan) {
                EXPECT_TRUE(blur.copied(x, y)) << x << "," << y;
            } else if (edge) {
                EXPECT_TRUE(SamePixel(blur.output.at(x, y), Pixel8{0, 0, 0, 0})) << x << "," << y;
            } else {
                EXPECT_GT(blur.output.at(x, y).alpha, 0) << x << "," << y;
            }
        }
    }
}

// Blur falloff 1: no growth. Falloff reads the pixel's own alpha and its own colour
// back; Directional reads alpha back through the tables and averages colour over 3 x 3.
TEST(DistanceBlur, BlurFalloffOneKeepsThePixelsOwnAlpha) {
    for (const int32_t type : {int32_t{Falloff}, int32_t{Directional}}) {
        BlurCase<Pixel16> blur(21, 48, Pixel16{10000, 3000, 0, 32768}, 0, 10, 8);
        blur.work.at(10, 24) = Pixel16{20000, 1234, 0, 32768};
        blur.settings.blurType = type;
        blur.settings.blurFalloffComplement = 0.0f;
        ASSERT_EQ(blur.run(), RenderErrorNone);
        // (8 * 3000 + 1234) / 9 = 2803.8
        const Pixel16 expected{20000, static_cast<uint16_t>(type == Falloff ? 1234 : 2803), 0, 32768};
        EXPECT_TRUE(SamePixel(blur.output.at(10, 24), expected)) << type;
    }
}

// Blur falloff 0: the slope is held at 50.00005, so h = 2 * 50.00005 * 0.25 is just
// above 25 and the row half-size 26 reaches the two bright pixels 25 rows away.
TEST(DistanceBlur, BlurFalloffZeroUsesTheHeldSlope) {
    BlurCase<Pixel8> blur(5, 80, Pixel8{0, 0, 0, 0}, 0, 2, 30);
    blur.work.at(2, 21) = Pixel8{200, 255, 0, 0};
    blur.work.at(2, 71) = Pixel8{200, 255, 0, 0};
    blur.settings.blurFalloffComplement = 1.0f;
    blur.geometry.blurReach = 2;
    ASSERT_EQ(blur.run(), RenderErrorNone);
    // 400 / 51 = 7.8 over rows 21..71; colour from the two covered pixels.
    EXPECT_TRUE(SamePixel(blur.output.at(2, 46), Pixel8{7, 255, 0, 0}));
}

// The held slope decides a whole half-size: with an offset of -1.00001 % the pixel at
// d = 0.25 gets h = 12.0000076 (a slope of exactly 50 would give 11.999995), so the
// colour window reaches the two red pixels 13 rows away.
TEST(DistanceBlur, BlurFalloffZeroHeldSlopeSetsTheColourWindow) {
    BlurCase<Pixel8> blur(21, 48, Pixel8{100, 0, 0, 0}, 0, 10, 8);
    blur.work.at(10, 11) = Pixel8{100, 255, 0, 0};
    blur.work.at(10, 37) = Pixel8{100, 255, 0, 0};
    blur.settings.blurFalloffComplement = 1.0f;
    blur.settings.blurOffset = -1.00001f;
    blur.geometry.blurReach = 1;
    ASSERT_EQ(blur.run(), RenderErrorNone);
    // Colour over columns 9..11, rows 11..37: 2 * 255 / 81 = 6.3.
    EXPECT_EQ(blur.output.at(10, 24).red, 6);
}

// With no growth Falloff takes the pixel's own alpha times the edge fade in single
// precision: 100 * (1 / 12.5) rounds to 8 there, while in double it stays below 8.
TEST(DistanceBlur, OwnAlphaIsFadedInSinglePrecision) {
    BlurCase<Pixel8> blur(27, 48, Pixel8{100, 60, 0, 255}, 0, 13, 0);
    blur.settings.blurType = Falloff;
    blur.settings.blurFalloffComplement = 0.0f;
    blur.geometry.blurStrength = 1.0f;
    blur.geometry.blurScale = 0.625f;               // radius 12.5, ry 12
    blur.bounds = ReflectionBounds{20, 35, 0, 26};  // span rows 7..47
    ASSERT_EQ(blur.run(), RenderErrorNone);
    EXPECT_EQ(blur.output.at(13, 8).alpha, 8);  // one row into the span: fade 1 / 12.5
    EXPECT_EQ(blur.output.at(13, 20).alpha, 100);
}

// Blur falloff 0.75: the late slope 2 starts the blur only at d = 0.5.
TEST(DistanceBlur, BlurFalloffThreeQuartersStartsHalfwayDownTheFade) {
    BlurCase<Pixel8> blur(5, 80, Pixel8{100, 60, 0, 255}, 0, 2, 8);
    blur.work.at(2, 24) = Pixel8{200, 60, 0, 255};  // d = 0.25: t = -0.5, left as it is
    blur.work.at(2, 48) = Pixel8{200, 60, 0, 255};  // d = 0.625: t = 0.25, h = 5
    blur.settings.blurFalloffComplement = 0.25f;
    ASSERT_EQ(blur.run(), RenderErrorNone);
    for (int32_t x = 0; x < 5; ++x) EXPECT_TRUE(blur.copied(x, 24)) << x;
    EXPECT_EQ(blur.output.at(2, 48).alpha, 109);
}

TEST(DistanceBlur, FloatColourIsBoundedBelowOnly) {
    BlurCase<PixelFloat> blur(21, 48, PixelFloat{1.0f, 1.5f, -0.5f, 0.25f}, 0, 10, 8);
    ASSERT_EQ(blur.run(), RenderErrorNone);
    const PixelFloat out = blur.output.at(10, 24);
    EXPECT_FLOAT_EQ(out.alpha, 1.0f);
    EXPECT_FLOAT_EQ(out.red, 1.5f);
    EXPECT_EQ(out.green, 0.0f);
    EXPECT_FLOAT_EQ(out.blue, 0.25f);
}

// Words above 32768 are out of range; their mean is still held to full scale.
TEST(DistanceBlur, IntegerColourIsHeldToFullScale) {
    BlurCase<Pixel16> blur(21, 48, Pixel16{32768, 40000, 0, 32768}, 0, 10, 8);
    ASSERT_EQ(blur.run(), RenderErrorNone);
    EXPECT_TRUE(SamePixel(blur.output.at(10, 24), Pixel16{32768, 32768, 0, 32768}));
}

TEST(DistanceBlur, NoReflectionFoundLeavesTheCopy) {
    BlurCase<Pixel8> blur = Sixteen8BitRowsBelowTheFloor();
    blur.bounds = ReflectionBounds{48, 0, 21, 0};  // rows 39..8: nothing to visit
    ASSERT_EQ(blur.run(), RenderErrorNone);
    EXPECT_TRUE(blur.allCopied());
}

// A zero fade length makes every distance infinite or not a number: such pixels keep
// the copy, whatever the angle, blur type or blur falloff.
TEST(DistanceBlur, ZeroFadeLengthLeavesEveryPixelAsCopied) {
    for (const float angle : {0.0f, 30.0f, 90.0f, -90.0f, 180.0f}) {
        for (const int32_t type : {int32_t{Directional}, int32_t{Falloff}, int32_t{7}}) {
            for (const float q : {0.5f, 0.0f, 1.0f, 0.25f}) {
                BlurCase<Pixel8> blur(12, 12, Pixel8{100, 60, 0, 255}, angle, 6, 6);
                blur.work.at(3, 9) = Pixel8{200, 1, 2, 3};
                blur.geometry.fadeLength = 0.0f;
                blur.settings.blurType = type;
                blur.settings.blurFalloffComplement = q;
                ASSERT_EQ(blur.run(), RenderErrorNone);
                EXPECT_TRUE(blur.allCopied()) << angle << " " << type << " " << q;
            }
        }
    }
}

// A tiny fade length gives box half-sizes up to just below 2^31: those still in range
// span the whole buffer and average to nothing; beyond the range pixels keep the copy.
TEST(DistanceBlur, HalfSizesNearTheIntegerLimitStayInsideTheTables) {
    BlurCase<Pixel8> blur(21, 48, Pixel8{100, 60, 0, 255}, 0, 10, 8);
    blur.settings.blurType = Falloff;
    blur.geometry.fadeLength = 1.5e-7f;  // h = (r - 8) * 1.33e9
    ASSERT_EQ(blur.run(), RenderErrorNone);
    for (int32_t x = 0; x < 21; ++x) {
        EXPECT_TRUE(blur.copied(x, 8)) << x;  // on the floor, d = 0
        for (int32_t y = 9; y <= 24; ++y)
            EXPECT_TRUE(SamePixel(blur.output.at(x, y), Pixel8{0, 0, 0, 0})) << x << "," << y;
        for (int32_t y = 25; y < 48; ++y) EXPECT_TRUE(blur.copied(x, y)) << x << "," << y;
    }
}

// The bound of the box sizes that sizes the tables' window of rows holds every pixel
// that reads a window: rows walked by the rule (the distance advanced before use,
// pixels at h < 0 or d <= 0 skipped, and the rest of the row with them where the
// distance falls along it) over random frames, at every angle, falloff and offset.
TEST(DistanceBlur, BoxSizeBoundsHoldEveryPixelThatReadsAWindow) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int checked = 0;
    for (int frame = 0; frame < 300; ++frame) {
        const int32_t width = 20 + static_cast<int32_t>(rng() % 400);
        const int32_t height = 20 + static_cast<int32_t>(rng() % 400);
        const float angle = static_cast<float>(unit(rng) * 360.0 - 180.0);
        ReflectionGeometry geometry = GeometryAt(angle, static_cast<float>(unit(rng) * width),
                                                 static_cast<float>(unit(rng) * height));
        geometry.fadeLength = static_cast<float>(5 + unit(rng) * 400);
        geometry.blurReach = 1 + static_cast<int32_t>(rng() % 200);
        geometry.blurStrength = static_cast<float>(unit(rng) * 2);
        geometry.blurScale = static_cast<float>(0.2 + unit(rng) * 2);
        ReflectionSettings settings;
        settings.blurType = 1 + static_cast<int32_t>(rng() % 3);
        settings.blurOffset = rng() % 2 ? 0.0f : static_cast<float>(unit(rng) * 100 - 50);
        const float complements[] = {0.5f, 0.0f, 1.0f, 0.25f, 0.75f, 0.995f};
        settings.blurFalloffComplement = rng() % 3 ? complements[rng() % 6] : static_cast<float>(unit(rng));
        const ReflectionBounds bounds{0, height - 1, 0, width - 1};
        const BlurFrame f = MakeBlurFrame(width, height, settings, geometry, bounds, 255.0);
        const int32_t begin = f.rowStart + static_cast<int32_t>(rng() % 20);
        const int32_t end = begin + 1 + static_cast<int32_t>(rng() % 16);
        const BoxBounds bound = BoxSizeBounds(f, begin, std::min(end, f.rowEnd + 1));
        const float q = f.falloffComplement;
        for (int32_t r = begin; r < std::min(end, f.rowEnd + 1); ++r) {
            const float rowTerm = (static_cast<float>(r) - f.floorOutputY) * f.normalY;
            float d = (rowTerm + f.columnTerm) * f.inverseFade;
            if (d <= 0.0f && f.columnStep <= 0.0f) continue;
            for (int32_t c = f.columnStart; c <= f.columnEnd; ++c) {
                d = d + f.columnStep;
                float h = 0.0f;
                if (q > 0.0f) {
                    const float t = q > 0.5f ? (f.offsetFraction + d) * f.earlySlope
                                             : (d + f.offsetFraction) * f.lateSlope - f.lateSlopeMinusOne;
                    h = f.reach * t;
                }
                if (h < 0.0f || d <= 0.0f) {
                    if (f.columnStep <= 0.0f) break;
                    continue;
                }
                if (!std::isfinite(d) || !std::isfinite(h)) continue;
                const bool directional = f.blurType == Directional;
                const float X = directional ? h * f.columnFactor + 1.0f : h;
                const float Y = directional ? f.rowFactor * h + 1.0f : h;
                ASSERT_LE(X, bound.columns) << "frame " << frame << " row " << r << " column " << c;
                ASSERT_LE(Y, bound.rows) << "frame " << frame << " row " << r << " column " << c;
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 0);
}

struct MemoryFailure {
    const char* name;
    int failNew;
    int failLock;
};

class BlurOutOfMemory : public ::testing::TestWithParam<MemoryFailure> {};

TEST_P(BlurOutOfMemory, LeavesTheUnblurredCopyAndNoHandle) {
    BlurCase<Pixel8> blur = Sixteen8BitRowsBelowTheFloor();
    blur.memory.failNewHandleAt = GetParam().failNew;
    blur.memory.failLockAt = GetParam().failLock;
    EXPECT_EQ(blur.run(), RenderErrorOutOfMemory);
    EXPECT_TRUE(blur.allCopied());
    EXPECT_EQ(blur.memory.locked(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, BlurOutOfMemory,
    ::testing::Values(MemoryFailure{"SumsNotAllocated", 1, 0}, MemoryFailure{"SumsNotLocked", 0, 1},
                      MemoryFailure{"CountsNotAllocated", 2, 0}, MemoryFailure{"CountsNotLocked", 0, 2}),
    [](const ::testing::TestParamInfo<MemoryFailure>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brevan::testing
