// The effect's parameter table: rows every front end can rely on, and the README's
// table of the tool's options held to it.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <set>
#include <string>

#include "renderer/EffectParameters.h"
#include "tests/support/ReadmeTable.h"

namespace brevan {
namespace {

// %g keeps up to six significant digits and drops trailing zeros, so 50.0 reads "50" and 0.5 reads
// "0.5"; from a million up it would switch to an exponent.
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// "Behind Original" -> "behind-original", as the tool spells options and choices.
std::string Dashed(std::string_view name) {
    std::string text;
    // The cast to unsigned char matters because tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (char c : name) text += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Joins the dashed names in number order, counting from 1 as ChoiceName does, with ", " before
// each one but the first. A parameter with no choices gives an empty string.
std::string Choices(const EffectParameter& parameter) {
    std::string text;
    for (int c = 1; c <= ChoiceCount(parameter); ++c) text += (c == 1 ? "" : ", ") + Dashed(ChoiceName(parameter, c));
    return text;
}

TEST(EffectParameters, EveryRowIsOneTheFrontEndsCanUse) {
    std::set<std::string> names;
    for (const EffectParameter& parameter : EffectParameters) {
        SCOPED_TRACE(parameter.name);
        // insert reports false in second when the name is already in the set, so a repeated name
        // fails at its second row.
        EXPECT_TRUE(names.insert(parameter.name).second) << "named twice";
        const std::string help = parameter.help;
        // Must be an ASSERT: front and back below are undefined on an empty string.
        ASSERT_FALSE(help.empty());
        EXPECT_TRUE(std::islower(static_cast<unsigned char>(help.front()))) << "help follows the name";
        EXPECT_EQ(help.back(), '.');
        switch (parameter.type) {
            case ControlType::Slider:
                // The slider's range must lie within the valid range and neither may be empty. The
                // default is held to the valid range alone, so it may lie outside what the slider
                // shows.
                EXPECT_LT(parameter.valid.min, parameter.valid.max);
                EXPECT_LE(parameter.valid.min, parameter.slider.min);
                EXPECT_LT(parameter.slider.min, parameter.slider.max);
                EXPECT_LE(parameter.slider.max, parameter.valid.max);
                EXPECT_GE(parameter.defaultValue, parameter.valid.min);
                EXPECT_LE(parameter.defaultValue, parameter.valid.max);
                EXPECT_GE(parameter.precision, 0);
                EXPECT_EQ(parameter.choices, nullptr);
                break;
            case ControlType::Popup: {
                // Stops here on a null list, before the choices are counted and named. The default
                // is a choice's number, so it runs from 1 to the count, not from 0.
                ASSERT_NE(parameter.choices, nullptr);
                EXPECT_GE(parameter.defaultValue, 1);
                EXPECT_LE(parameter.defaultValue, ChoiceCount(parameter));
                for (int c = 1; c <= ChoiceCount(parameter); ++c) EXPECT_FALSE(ChoiceName(parameter, c).empty()) << c;
                break;
            }
            default: EXPECT_EQ(parameter.choices, nullptr); break;
        }
    }
}

// Numbers outside the list, here 0 and 4, and parameters without choices give an empty name rather
// than an error. Lookup by name is case-sensitive and returns the address of the table's own row,
// or null when no name matches.
TEST(EffectParameters, ChoicesAreNamedByTheirNumberFromOne) {
    const EffectParameter& blend = EffectParameterAt(ParamBlendStyle);
    EXPECT_EQ(ChoiceName(blend, Composite), "Composite");
    EXPECT_EQ(ChoiceName(blend, BehindOriginal), "Behind Original");
    EXPECT_EQ(ChoiceName(blend, ReflectionOnly), "Reflection Only");
    EXPECT_EQ(ChoiceName(blend, 0), "");
    EXPECT_EQ(ChoiceName(blend, 4), "");
    EXPECT_EQ(ChoiceName(EffectParameterAt(ParamBlurType), Falloff), "Falloff");
    EXPECT_EQ(ChoiceName(EffectParameterAt(ParamSkew), 1), "");
    EXPECT_EQ(FindEffectParameter("Blur Falloff"), &EffectParameterAt(ParamBlurFalloff));
    EXPECT_EQ(FindEffectParameter("blur falloff"), nullptr);
}

// What the tool shows as a parameter's range and default, as `brevan params` writes them.
std::string ToolRange(const EffectParameter& parameter) {
    switch (parameter.type) {
        case ControlType::Point: return "pixels or % of the layer";
        case ControlType::Angle: return "degrees";
        case ControlType::Slider:
            // The unit is written once, after the upper bound: a percent range of 0 to 100 reads
            // "0 to 100 %".
            return Number(parameter.valid.min) + " to " + Number(parameter.valid.max) + (parameter.percent ? " %" : "");
        case ControlType::Colour: return "#RRGGBB";
        case ControlType::Popup: return Choices(parameter);
    }
    return "";
}

// Spells the default as the README cell must have it. A point shows both coordinates as
// percentages, such as "50%,100%" for 50 and 100, while a slider shows the bare number even when
// its range carries a percent sign.
std::string ToolDefault(const EffectParameter& parameter) {
    switch (parameter.type) {
        case ControlType::Point: return Number(parameter.defaultValue) + "%," + Number(parameter.defaultY) + "%";
        case ControlType::Angle:
        case ControlType::Slider: return Number(parameter.defaultValue);
        case ControlType::Colour: {
            // Exactly large enough: "#", six hex digits and the terminator. %02X pads each channel
            // to two digits, so 10 becomes 0A.
            char text[8];
            std::snprintf(text, sizeof text, "#%02X%02X%02X", parameter.defaultColour.red,
                          parameter.defaultColour.green, parameter.defaultColour.blue);
            return text;
        }
        // A popup's default is stored as the choice's number, so it is turned into the name the
        // tool accepts.
        case ControlType::Popup: return Dashed(ChoiceName(parameter, static_cast<int>(parameter.defaultValue)));
    }
    return "";
}

// Rows are matched by position, so the README must list the parameters in table order as well as
// with the same text. A change to a name, range or default in the table fails here until the
// README follows.
TEST(EffectParameters, TheReadmeStatesEveryOptionWithItsRangeAndDefault) {
    const auto rows = brevan::testing::ReadmeTable("| parameter | option | range | default | what it does |");
    // Both ASSERTs guard indexing: this one keeps p within EffectParameters, and the one on the
    // cell count keeps rows[p][4] in range.
    ASSERT_EQ(rows.size(), std::size(EffectParameters));
    for (size_t p = 0; p < rows.size(); ++p) {
        const EffectParameter& parameter = EffectParameters[p];
        SCOPED_TRACE(parameter.name);
        ASSERT_EQ(rows[p].size(), 5u);
        EXPECT_EQ(rows[p][0], parameter.name);
        EXPECT_EQ(rows[p][1], "--" + Dashed(parameter.name));
        EXPECT_EQ(rows[p][2], ToolRange(parameter));
        EXPECT_EQ(rows[p][3], ToolDefault(parameter));
        // The description is free text and need only be present; it is not compared with the
        // parameter's help.
        EXPECT_FALSE(rows[p][4].empty());
    }
}

}  // namespace
}  // namespace brevan
