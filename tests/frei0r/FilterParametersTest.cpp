// What the filter's settings hand the renderer: the values a host's parameter
// checkouts would return for the same controls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "frei0r/FilterParameters.h"
#include "tests/support/ReadmeTable.h"

namespace brevan::frei0r {
namespace {

TEST(FilterParameters, DefaultsAreTheEffectsDefaults) {
    // RawParameterValues' own defaults are the effect's, with the floor point's 50 %, 100 %
    // resolved on a 100 x 100 layer; the filter's floor lies a row back into the picture.
    const RawParameterValues raw = ToRawParameterValues(DefaultFilterValues(), 100, 100);
    const RawParameterValues expected;
    EXPECT_EQ(raw.floorXFixed, expected.floorXFixed);
    EXPECT_EQ(raw.floorYFixed, expected.floorYFixed - (1 << 16));
    EXPECT_EQ(raw.angleFixed, expected.angleFixed);
    EXPECT_EQ(raw.distance, expected.distance);
    EXPECT_EQ(raw.falloff, expected.falloff);
    EXPECT_EQ(raw.skew, expected.skew);
    EXPECT_EQ(raw.tint.alpha, 255);
    EXPECT_EQ(raw.tint.red, expected.tint.red);
    EXPECT_EQ(raw.tint.green, expected.tint.green);
    EXPECT_EQ(raw.tint.blue, expected.tint.blue);
    EXPECT_EQ(raw.opacity, expected.opacity);
    EXPECT_EQ(raw.blurType, expected.blurType);
    EXPECT_EQ(raw.blurAmount, expected.blurAmount);
    EXPECT_EQ(raw.blurOffset, expected.blurOffset);
    EXPECT_EQ(raw.blurFalloff, expected.blurFalloff);
    EXPECT_EQ(raw.blendStyle, expected.blendStyle);

    const RawParameterValues wide = ToRawParameterValues(DefaultFilterValues(), 64, 48);
    EXPECT_EQ(wide.floorXFixed, 32 << 16);
    EXPECT_EQ(wide.floorYFixed, 47 << 16);
}

struct RangeCase {
    FilterParam param;
    double fraction;
    double expected;
};

double RawDouble(const RawParameterValues& raw, FilterParam param) {
    switch (param) {
        case ReflectionAngle: return raw.angleFixed / 65536.0;
        case ReflectionDistance: return raw.distance;
        case ReflectionFalloff: return raw.falloff;
        case Skew: return raw.skew;
        case Opacity: return raw.opacity;
        case BlurAmount: return raw.blurAmount;
        case BlurOffset: return raw.blurOffset;
        case BlurFalloff: return raw.blurFalloff;
        default: return -1e9;
    }
}

TEST(FilterParameters, FractionsSpanTheSlidersValidRanges) {
    const RangeCase cases[] = {
        {ReflectionDistance, 0.0, 0.0},
        {ReflectionDistance, 0.25, 25.0},
        {ReflectionDistance, 1.0, 100.0},
        {ReflectionFalloff, 0.0, 0.0},
        {ReflectionFalloff, 0.8, 0.8},
        {ReflectionFalloff, 1.0, 1.0},
        {Skew, 0.0, -70.0},
        {Skew, 0.25, -35.0},
        {Skew, 0.5, 0.0},
        {Skew, 1.0, 70.0},
        {Opacity, 0.3, 30.0},
        {Opacity, 1.0, 100.0},
        // Blur Amount spans its whole valid range, not the 0..10 of its host slider.
        {BlurAmount, 0.1, 10.0},
        {BlurAmount, 1.0, 100.0},
        {BlurOffset, 0.5, 50.0},
        {BlurFalloff, 0.3, 0.3},
    };
    for (const RangeCase& c : cases) {
        FilterValues values = DefaultFilterValues();
        SetFilterValue(values, c.param, &c.fraction);
        EXPECT_DOUBLE_EQ(RawDouble(ToRawParameterValues(values, 64, 48), c.param), c.expected)
            << "param " << c.param << " at " << c.fraction;
    }
}

TEST(FilterParameters, AngleIsFixedPointDegreesToTheNearestStep) {
    struct Case {
        double degrees;
        int32_t expected;
    };
    // 10.00001 degrees is 655360.66 steps: rounded, not truncated, and halves away from zero.
    const Case cases[] = {{-180, -180 * 65536}, {180, 180 * 65536},  {30, 30 * 65536}, {0, 0},
                          {10.00001, 655361},   {-10.00001, -655361}};
    for (const Case& c : cases) {
        FilterValues values = DefaultFilterValues();
        const double fraction = (c.degrees + 180.0) / 360.0;
        SetFilterValue(values, ReflectionAngle, &fraction);
        EXPECT_EQ(ToRawParameterValues(values, 64, 48).angleFixed, c.expected) << c.degrees << " degrees";
    }
}

TEST(FilterParameters, FloorPositionIsInPixelsOfTheFrame) {
    FilterValues values = DefaultFilterValues();
    const f0r_param_position_t position{0.3, 0.7};
    SetFilterValue(values, FloorPosition, &position);
    // 0.3 x 101 = 30.3 pixels = 1985740.8 steps; 0.7 x 33 = 23.1 pixels, a row back into
    // the picture 22.1 = 1448345.6 steps.
    const RawParameterValues raw = ToRawParameterValues(values, 101, 33);
    EXPECT_EQ(raw.floorXFixed, 1985741);
    EXPECT_EQ(raw.floorYFixed, 1448346);

    const f0r_param_position_t corner{0.0, 1.0};
    SetFilterValue(values, FloorPosition, &corner);
    EXPECT_EQ(ToRawParameterValues(values, 101, 33).floorXFixed, 0);
    EXPECT_EQ(ToRawParameterValues(values, 101, 33).floorYFixed, 32 << 16);
}

// The floor names the edge where the picture ends; the renderer's floor lies back from
// it by the parts of the normal that point down and right, so that the pixel it blends
// with what lay there is the picture's last, never the pad's first.
TEST(FilterParameters, TheRenderersFloorLiesBackFromThePicturesEdge) {
    struct Case {
        double degrees;
        double x, y;  // the renderer's floor, in pixels, for the edge point (100, 50)
    };
    const double diagonal = std::sqrt(0.5), cos30 = std::cos(30 * 3.14159265358979323846 / 180);
    const Case cases[] = {
        {0, 100, 49},   // reflected downwards: one row up
        {-90, 99, 50},  // to the right: one column left
        {90, 100, 50},
        {180, 100, 50},  // to the left and upwards: on the edge
        {-180, 100, 50},
        {135, 100, 50},
        {30, 100, 50 - cos30},                 // part of a row
        {-45, 100 - diagonal, 50 - diagonal},  // part of a row and of a column
    };
    for (const Case& c : cases) {
        FilterValues values = DefaultFilterValues();
        const f0r_param_position_t edge{0.5, 0.5};
        SetFilterValue(values, FloorPosition, &edge);
        const double fraction = (c.degrees + 180.0) / 360.0;
        SetFilterValue(values, ReflectionAngle, &fraction);
        const RawParameterValues raw = ToRawParameterValues(values, 200, 100);
        EXPECT_EQ(raw.floorXFixed, static_cast<int32_t>(std::lround(c.x * 65536))) << c.degrees << " degrees";
        EXPECT_EQ(raw.floorYFixed, static_cast<int32_t>(std::lround(c.y * 65536))) << c.degrees << " degrees";
    }
}

// A host that passes no positions moves the floor with Floor X and Floor Y; each
// coordinate follows whichever of them and Floor Position the host changed last, and a
// value sent again unchanged (as some hosts do on every frame) changes nothing.
TEST(FilterParameters, TheFloorFollowsWhicheverOfItsControlsChangedLast) {
    struct Set {
        int index;
        double x, y;  // y only for Floor Position; NaN for "no value"
    };
    struct Case {
        const char* name;
        std::vector<Set> sets;
        double x, y;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"defaults", {}, 0.5, 1.0},
        {"Floor Y alone", {{FloorY, 0.5, 0}}, 0.5, 0.5},
        {"Floor X and Y", {{FloorX, 0.25, 0}, {FloorY, 0.75, 0}}, 0.25, 0.75},
        {"the position", {{FloorPosition, 0.2, 0.3}}, 0.2, 0.3},
        {"the position, then Floor Y", {{FloorPosition, 0.2, 0.3}, {FloorY, 0.6, 0}}, 0.2, 0.6},
        {"Floor X and Y, then the position", {{FloorX, 0.3, 0}, {FloorY, 0.6, 0}, {FloorPosition, 0.2, 0.4}}, 0.2, 0.4},
        {"the position, then the defaults of Floor X and Y sent again",
         {{FloorPosition, 0.2, 0.3}, {FloorX, 0.5, 0}, {FloorY, 1.0, 0}},
         0.2,
         0.3},
        {"Floor Y, then the position's default sent again", {{FloorY, 0.4, 0}, {FloorPosition, 0.5, 1.0}}, 0.5, 0.4},
        {"Floor Y, then the position moved along x only", {{FloorY, 0.4, 0}, {FloorPosition, 0.7, 1.0}}, 0.7, 0.4},
        {"the position, Floor X, then the same position again",
         {{FloorPosition, 0.2, 0.3}, {FloorX, 0.7, 0}, {FloorPosition, 0.2, 0.3}},
         0.7,
         0.3},
        {"the position, then Floor X not a number", {{FloorPosition, 0.2, 0.3}, {FloorX, nan, 0}}, 0.2, 0.3},
        {"Floor X clamped, then the position", {{FloorX, 7, 0}, {FloorPosition, 0.1, 0.2}, {FloorX, 3, 0}}, 0.1, 0.2},
    };
    for (const Case& c : cases) {
        FilterValues values = DefaultFilterValues();
        for (const Set& set : c.sets) {
            if (set.index == FloorPosition) {
                const f0r_param_position_t position{set.x, set.y};
                SetFilterValue(values, FloorPosition, &position);
            } else {
                SetFilterValue(values, set.index, &set.x);
            }
        }
        const RawParameterValues raw = ToRawParameterValues(values, 200, 100);
        EXPECT_EQ(raw.floorXFixed, static_cast<int32_t>(std::lround(c.x * 200 * 65536))) << c.name;
        EXPECT_EQ(raw.floorYFixed, static_cast<int32_t>(std::lround((c.y * 100 - 1) * 65536))) << c.name;
    }
}

TEST(FilterParameters, TintComponentsRoundToBytes) {
    struct Case {
        f0r_param_color_t colour;
        uint8_t red, green, blue;
    };
    const Case cases[] = {{{1.0f, 0.5f, 0.25f}, 255, 128, 64},
                          {{0.2f, 0.0f, 0.999f}, 51, 0, 255},
                          {{128 / 255.0f, 1 / 255.0f, 254 / 255.0f}, 128, 1, 254}};
    for (const Case& c : cases) {
        FilterValues values = DefaultFilterValues();
        SetFilterValue(values, Tint, &c.colour);
        const Pixel8 tint = ToRawParameterValues(values, 64, 48).tint;
        EXPECT_EQ(tint.alpha, 255);
        EXPECT_EQ(tint.red, c.red);
        EXPECT_EQ(tint.green, c.green);
        EXPECT_EQ(tint.blue, c.blue);
    }
}

TEST(FilterParameters, ChoicesSplitTheRangeIntoEqualBands) {
    struct Case {
        FilterParam param;
        double fraction;
        int32_t expected;
    };
    const Case cases[] = {
        {BlurTypeChoice, 0.0, Directional},       {BlurTypeChoice, 0.49, Directional},
        {BlurTypeChoice, 0.5, Falloff},           {BlurTypeChoice, 1.0, Falloff},
        {BlendStyleChoice, 0.0, Composite},       {BlendStyleChoice, 0.33, Composite},
        {BlendStyleChoice, 0.34, BehindOriginal}, {BlendStyleChoice, 0.5, BehindOriginal},
        {BlendStyleChoice, 0.66, BehindOriginal}, {BlendStyleChoice, 0.67, ReflectionOnly},
        {BlendStyleChoice, 1.0, ReflectionOnly},
    };
    for (const Case& c : cases) {
        FilterValues values = DefaultFilterValues();
        SetFilterValue(values, c.param, &c.fraction);
        const RawParameterValues raw = ToRawParameterValues(values, 64, 48);
        EXPECT_EQ(c.param == BlurTypeChoice ? raw.blurType : raw.blendStyle, c.expected)
            << "param " << c.param << " at " << c.fraction;
    }
}

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// "0.5 (0°)" -> "0.5", "0.5/1, middle of ..." -> "0.5/1".
std::string FirstWord(const std::string& text) { return text.substr(0, text.find_first_of(" ,")); }

// The README's table of the filter's parameters says what each is: its name and type,
// the range 0..1 maps to (checked against what the filter hands the renderer), the
// popup choices in order, and the default fraction.
TEST(FilterParameters, TheReadmeTableStatesEveryParametersRangeChoicesAndDefault) {
    const auto rows = brevan::testing::ReadmeTable("| # | parameter | frei0r type | 0..1 means | default |");
    ASSERT_EQ(rows.size(), static_cast<size_t>(FilterParamCount));
    const FilterValues defaults = DefaultFilterValues();
    for (int index = 0; index < FilterParamCount; ++index) {
        f0r_param_info_t info{};
        ASSERT_TRUE(DescribeFilterParam(index, &info));
        SCOPED_TRACE(info.name);
        const brevan::testing::ReadmeRow& row = rows[index];
        ASSERT_EQ(row.size(), 5u);
        EXPECT_EQ(row[0], std::to_string(index));
        EXPECT_EQ(row[1], info.name);
        EXPECT_EQ(row[2], info.type == F0R_PARAM_POSITION ? "position"
                          : info.type == F0R_PARAM_COLOR  ? "colour"
                                                          : "double");
        const std::string defaultCell = FirstWord(row[4]);
        if (index == FloorX || index == FloorY) {
            EXPECT_EQ(defaultCell, Number(defaults.fraction[index]));
            continue;
        }
        const EffectParameter& effect = EffectParameterAt(static_cast<ParamIndex>(index + 1));
        EXPECT_EQ(row[1], effect.name);
        switch (effect.type) {
            case ControlType::Point:
                EXPECT_EQ(defaultCell, Number(defaults.floor.x) + "/" + Number(defaults.floor.y));
                break;
            case ControlType::Colour:
                EXPECT_EQ(defaultCell,
                          Number(defaults.tint.r) + "/" + Number(defaults.tint.g) + "/" + Number(defaults.tint.b));
                break;
            case ControlType::Popup: {
                size_t at = 0;
                for (int c = 1; c <= ChoiceCount(effect); ++c) {
                    at = row[3].find(ChoiceName(effect, c), at);
                    EXPECT_NE(at, std::string::npos) << "choice " << c << " in its place: " << row[3];
                }
                EXPECT_EQ(defaultCell, Number(defaults.fraction[index]));
                break;
            }
            case ControlType::Angle:
            case ControlType::Slider: {
                double ends[2];
                for (int end = 0; end < 2; ++end) {
                    FilterValues values = DefaultFilterValues();
                    const double fraction = end;
                    SetFilterValue(values, index, &fraction);
                    ends[end] = RawDouble(ToRawParameterValues(values, 64, 48), static_cast<FilterParam>(index));
                }
                const std::string range = Number(ends[0]) + ".." + Number(ends[1]) +
                                          (*effect.unit ? std::string(" ") + effect.unit : "");
                EXPECT_EQ(row[3].substr(0, row[3].find(" (")), range);  // an aside may follow
                EXPECT_EQ(defaultCell, Number(defaults.fraction[index]));
                break;
            }
        }
    }
}

}  // namespace
}  // namespace brevan::frei0r
