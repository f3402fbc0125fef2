// The parameter help: a line for each parameter with its range and default, and the
// behaviours it promises hold when the tool renders.
#include <gtest/gtest.h>

#include <functional>

#include "tests/cli/CliTestSupport.h"

namespace brevan::cli::test {
namespace {

using OIIO::TypeDesc;

// Width and height of the layer. Both codes of RowCoded fit in a byte at this size: red reaches 5
// * 39 + 20 = 215 and green 3 * 39 = 117. A larger size needs a look at them first.
constexpr int Size = 40;

// Opaque, red telling the row: 5 * y + 20.
std::vector<uint8_t> RowCoded() {
    std::vector<uint8_t> values;
    for (int y = 0; y < Size; ++y)
        for (int x = 0; x < Size; ++x)
            values.insert(values.end(), {static_cast<uint8_t>(5 * y + 20), static_cast<uint8_t>(3 * x), 60, 255});
    return values;
}

TEST(ParameterHelp, EveryParameterIsExplainedWithItsRangeAndDefault) {
    const ToolRun params = RunTool({"params"});
    ASSERT_EQ(params.exitCode, 0) << params.err;
    const ToolRun help = RunTool({"render", "--help"});
    ASSERT_EQ(help.exitCode, 0) << help.err;
    // The summary must appear in the text of "params" exactly as written. The words beside it are
    // phrases that the description after it must contain.
    const std::vector<std::pair<const char*, std::vector<const char*>>> lines = {
        {"Floor Position (--floor-position, pixels or % of the layer, default 50%,100%)", {"floor line"}},
        {"Reflection Angle (--reflection-angle, degrees, default 0)", {"At 180", "result is empty", "50%,0%"}},
        {"Reflection Distance (--reflection-distance, 0 to 100 %, default 100)", {"faded out"}},
        {"Reflection Falloff (--reflection-falloff, 0 to 1, default 0.5)",
         {"0 draws no reflection", "cuts it off hard"}},
        {"Skew (--skew, -70 to 70, default 0)", {"sideways"}},
        {"Tint (--tint, #RRGGBB, default #FFFFFF)", {"colour"}},
        {"Opacity (--opacity, 0 to 100 %, default 100)", {"opacity"}},
        {"Blur Type (--blur-type, directional, falloff, default directional)", {"multiple of 90", "by design"}},
        {"Blur Amount (--blur-amount, 0 to 100, default 0)", {"0 to 10"}},
        {"Blur Offset (--blur-offset, 0 to 100, default 0)", {"farther from the line"}},
        {"Blur Falloff (--blur-falloff, 0 to 1, default 0.5)", {"grows"}},
        {"Blend Style (--blend-style, composite, behind-original, reflection-only, default composite)",
         {"hiding the part of the layer on the far side"}},
    };
    for (const auto& [summary, words] : lines) {
        SCOPED_TRACE(summary);
        const size_t at = params.out.find(summary);
        // Stops before substr, which throws for a start of npos. The slice then runs from the
        // summary to the first newline at least 300 characters past its closing parenthesis; if
        // there is none, the length is larger than what is left and substr takes everything to the
        // end.
        ASSERT_NE(at, std::string::npos) << params.out;
        // The words of the line, which may wrap, before the next parameter's line.
        const std::string line = params.out.substr(at, params.out.find("\n", params.out.find(")", at) + 300) - at);
        std::string flat;
        for (char c : line) flat += c == '\n' ? ' ' : c;
        std::string spaced;
        for (size_t i = 0; i < flat.size(); ++i) {
            // Keeps one space of a run. With the newlines already turned into spaces, "multiple
            // of" at the end of a line and an indented "90" on the next read "multiple of 90".
            if (flat[i] == ' ' && !spaced.empty() && spaced.back() == ' ') continue;
            spaced += flat[i];
        }
        for (const char* word : words) {
            EXPECT_NE(spaced.find(word), std::string::npos) << word << "\n" << spaced;
            // The help is searched as it stands, without joining its lines, so a phrase that wraps
            // there would not be found.
            EXPECT_NE(help.out.find(word), std::string::npos) << word;
        }
    }
    EXPECT_NE(help.out.find("the layer comes back unchanged"), std::string::npos);
}

// What the help says a setting does is what the tool renders.
TEST(ParameterHelp, TheBehavioursItDescribesHold) {
    struct Claim {
        const char* label;
        std::vector<std::string> options;
        // Gets the rendered image and the layer, both as read back from their files.
        std::function<void(const StoredImage<uint8_t>& result, const StoredImage<uint8_t>& layer)> check;
    };
    // The alphas of rows first to end - 1, row by row. The claims hold this lambda by reference,
    // so it has to be declared before them and live as long.
    auto alphaOfRows = [](const StoredImage<uint8_t>& image, int first, int end) {
        std::vector<int> alphas;
        for (int y = first; y < end; ++y)
            for (int x = 0; x < image.width; ++x) alphas.push_back(image.at(x, y, 3));
        return alphas;
    };
    const std::vector<Claim> claims = {
        {"--keep-size with the default floor gives the layer back",
         {"--keep-size"},
         [](const StoredImage<uint8_t>& result, const StoredImage<uint8_t>& layer) {
             EXPECT_EQ(result.width, layer.width);
             // With the width equal too, equal values also mean equal height.
             EXPECT_EQ(result.values, layer.values);
         }},
        {"180 degrees with the default floor is empty",
         {"--reflection-angle", "180"},
         [&](const StoredImage<uint8_t>& result, const StoredImage<uint8_t>&) {
             // The vector expected has one zero for each pixel, so the comparison covers the size
             // as well as the values.
             EXPECT_EQ(alphaOfRows(result, 0, result.height), std::vector<int>(result.width * result.height, 0));
         }},
        {"180 degrees with the floor at the top mirrors upwards",
         {"--reflection-angle", "180", "--floor-position", "50%,0%"},
         [](const StoredImage<uint8_t>& result, const StoredImage<uint8_t>& layer) {
             // The result has the reflection in rows 0 to 39 and the layer in rows 40 to 79.
             // Inside a lambda this returns from the lambda alone: the pixel checks below are
             // skipped, and the other claims are still tested.
             ASSERT_EQ(result.height, 2 * Size);
             // Next to the line above it, the reflection of the layer's top rows.
             EXPECT_GT(result.at(5, Size - 1, 3), 200);
             // Red grows with the row, so a value no higher than that of layer row 4, which is 5 *
             // 4 + 20 = 40, means the pixel came from the topmost rows.
             EXPECT_LE(result.at(5, Size - 1, 0), layer.at(5, 4, 0));
             EXPECT_EQ(result.at(5, Size + 7, 0), layer.at(5, 7, 0));  // the layer below the line
         }},
        {"Reflection Falloff 0 draws no reflection",
         {"--reflection-falloff", "0"},
         [&](const StoredImage<uint8_t>& result, const StoredImage<uint8_t>& layer) {
             ASSERT_EQ(result.height, 2 * Size);
             // The result keeps its 80 rows even so: the lower half is there but empty, and the
             // layer's own alpha above it is untouched.
             EXPECT_EQ(alphaOfRows(result, Size, 2 * Size), std::vector<int>(Size * Size, 0));
             EXPECT_EQ(alphaOfRows(result, 0, Size), alphaOfRows(layer, 0, Size));
         }},
        {"Reflection Falloff 1 keeps the reflection whole up to the distance",
         {"--reflection-falloff", "1"},
         [&](const StoredImage<uint8_t>& result, const StoredImage<uint8_t>&) {
             ASSERT_EQ(result.height, 2 * Size);
             // Reflection Distance is left at its default of 100 %, so full alpha is expected down
             // to the last row.
             EXPECT_EQ(alphaOfRows(result, Size, 2 * Size), std::vector<int>(Size * Size, 255));
         }},
        {"Composite hides the layer beyond the line",
         {"--floor-position", "50%,50%"},
         [](const StoredImage<uint8_t>& result, const StoredImage<uint8_t>& layer) {
             // Row 30 lies 10 rows past the line: it shows layer row 9, not its own.
             EXPECT_EQ(result.at(5, 30, 0), layer.at(5, 9, 0));
             // The default falloff has begun to fade the reflection this far from the line, and no
             // layer shows behind it to fill the alpha up.
             EXPECT_LT(result.at(5, 30, 3), 255);
         }},
        {"Behind Original keeps the layer there",
         {"--floor-position", "50%,50%", "--blend-style", "behind-original"},
         [](const StoredImage<uint8_t>& result, const StoredImage<uint8_t>& layer) {
             // Red is the layer's own 170 here, not the mirrored 65, and the alpha is whole.
             EXPECT_EQ(result.at(5, 30, 0), layer.at(5, 30, 0));
             EXPECT_EQ(result.at(5, 30, 3), 255);
         }},
    };
    TempDir dir;
    WriteStored(dir.file("layer.png"), Size, Size, 4, TypeDesc::UINT8, RowCoded(), true);
    const StoredImage<uint8_t> layer = ReadStored<uint8_t>(dir.file("layer.png"));
    for (const Claim& claim : claims) {
        SCOPED_TRACE(claim.label);
        // The claims share one output file, each render replacing the last. That is why the exit
        // code is asserted before the file is read: after a failed render the image of the claim
        // before could still be there.
        std::vector<std::string> args = {"render", dir.file("layer.png"), "-o", dir.file("out.png")};
        args.insert(args.end(), claim.options.begin(), claim.options.end());
        const ToolRun run = RunTool(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        claim.check(ReadStored<uint8_t>(dir.file("out.png")), layer);
    }
}

}  // namespace
}  // namespace brevan::cli::test
