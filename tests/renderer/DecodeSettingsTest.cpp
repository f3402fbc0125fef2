/*
 * Feeds hand-made raw parameter values to DecodeSettings and checks the floats and choice numbers
 * that come back. Each test starts from a default RawParameterValues and sets just the fields it
 * is about, so no test depends on another or on any order. Nearly all comparisons are exact rather
 * than within a tolerance, which pins the arithmetic down to the last bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "renderer/ReflectionSettings.h"

namespace brevan {
namespace {

struct AngleCase {
    int32_t angleFixed;
    float degrees;
};

class DecodeAngleTest : public ::testing::TestWithParam<AngleCase> {};

// The remainder keeps the sign of the value: -30 stays -30 rather than becoming 330.
TEST_P(DecodeAngleTest, ReducesModuloFullTurnKeepingSign) {
    RawParameterValues raw;
    raw.angleFixed = GetParam().angleFixed;
    EXPECT_EQ(DecodeSettings(raw).angle, GetParam().degrees);
}

// The inputs are 16.16 fixed point, so 45 * 65536 + 32768 is 45.5 degrees. 719 gives 359, not -1:
// the remainder is cut towards zero, not taken to the nearest turn.
INSTANTIATE_TEST_SUITE_P(Angles, DecodeAngleTest,
                         ::testing::Values(AngleCase{370 * 65536, 10.0f}, AngleCase{360 * 65536, 0.0f},
                                           AngleCase{-30 * 65536, -30.0f}, AngleCase{-370 * 65536, -10.0f},
                                           AngleCase{-360 * 65536, 0.0f}, AngleCase{45 * 65536 + 32768, 45.5f},
                                           AngleCase{719 * 65536, 359.0f},
                                           // -2147483648 = -91 turns - 524288
                                           AngleCase{std::numeric_limits<int32_t>::min(), -8.0f}));

TEST(DecodeSettingsTest, TintIsEachColourByteDividedBy255AndIgnoresAlpha) {
    RawParameterValues raw;
    // Channels are listed alpha, red, green, blue, so this is red 255, green 128 and blue 0 with
    // alpha 0.
    raw.tint = Pixel8{0, 255, 128, 0};
    const ReflectionSettings transparent = DecodeSettings(raw);
    EXPECT_EQ(transparent.tintRed, 1.0f);
    EXPECT_EQ(transparent.tintGreen, 128.0f / 255.0f);
    EXPECT_EQ(transparent.tintBlue, 0.0f);

    raw.tint.alpha = 255;
    const ReflectionSettings opaque = DecodeSettings(raw);
    EXPECT_EQ(opaque.tintRed, transparent.tintRed);
    EXPECT_EQ(opaque.tintGreen, transparent.tintGreen);
    EXPECT_EQ(opaque.tintBlue, transparent.tintBlue);

    // For byte 7 a division and a multiplication by 1/255 differ in the last bit.
    raw.tint = Pixel8{255, 7, 7, 7};
    const float divided = 7.0f / 255.0f;
    // Guards the test itself: if both forms gave the same float, the checks below could not tell
    // them apart.
    ASSERT_NE(divided, 7.0f * (1.0f / 255.0f));
    EXPECT_EQ(DecodeSettings(raw).tintRed, divided);
    EXPECT_EQ(DecodeSettings(raw).tintGreen, divided);
    EXPECT_EQ(DecodeSettings(raw).tintBlue, divided);
}

TEST(DecodeSettingsTest, FalloffComplements) {
    const struct {
        double falloff;
        // Each value and its complement is exact in binary, so equality holds without a tolerance.
        float complement;
    } cases[] = {{0.25, 0.75f}, {1.0, 0.0f}, {0.0, 1.0f}, {0.5, 0.5f}};
    for (const auto& c : cases) {
        RawParameterValues raw;
        raw.falloff = c.falloff;
        raw.blurFalloff = c.falloff;
        const ReflectionSettings s = DecodeSettings(raw);
        EXPECT_EQ(s.falloff, static_cast<float>(c.falloff));
        EXPECT_EQ(s.falloffComplement, c.complement) << c.falloff;
        EXPECT_EQ(s.blurFalloffComplement, c.complement) << c.falloff;
    }
}

TEST(DecodeSettingsTest, FloorPositionIsSixteenSixteenFixedPoint) {
    RawParameterValues raw;
    // 3 * 65536 / 2 is 98304, or 1.5 pixels, and 13 * 65536 / 4 is 212992, or 3.25 before the
    // sign.
    raw.floorXFixed = 3 * 65536 / 2;
    raw.floorYFixed = -(13 * 65536 / 4);
    const ReflectionSettings s = DecodeSettings(raw);
    EXPECT_EQ(s.floorX, 1.5f);
    EXPECT_EQ(s.floorY, -3.25f);
}

// Nothing is clamped or rejected on the way: infinity stays infinity, and a blur type of 7 comes
// back as 7. NaN needs isnan because it never equals itself.
TEST(DecodeSettingsTest, SlidersRoundToSinglePrecisionAndPopupsPassUnchanged) {
    RawParameterValues raw;
    raw.distance = 0.1;
    raw.skew = -12.3456789;
    raw.opacity = 33.3;
    raw.blurAmount = std::numeric_limits<double>::infinity();
    raw.blurOffset = std::nan("");
    raw.blurFalloff = 0.7;
    raw.blurType = 7;
    raw.blendStyle = 3;
    const ReflectionSettings s = DecodeSettings(raw);
    EXPECT_EQ(s.distance, 0.1f);
    EXPECT_EQ(s.skew, static_cast<float>(-12.3456789));
    EXPECT_EQ(s.opacity, 33.3f);
    EXPECT_EQ(s.blurAmount, std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(s.blurOffset));
    EXPECT_EQ(s.blurFalloff, 0.7f);
    EXPECT_EQ(s.blurType, 7);
    EXPECT_EQ(s.blendStyle, 3);
}

}  // namespace
}  // namespace brevan
