// --trim and the windows of formats that keep them: what is written is the part of the
// result that shows, placed where it lies relative to the layer, and read back there.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/cli/CliTestSupport.h"

namespace brevan::cli::test {
namespace {

using OIIO::TypeDesc;

// Renders a layer with the built tool and compares the written pixels and their position with what
// the layer and the options lead to. For trimming, the same render is made whole and with --trim:
// Visible finds the box that shows in the whole image, Crop cuts it out, and the trimmed file must
// equal that cut. FromSummary reads positions from the tool's output, relative to the layer, while
// WindowsOf reads them from EXR files. The last test chains its renders, so one case reads what an
// earlier one wrote.
constexpr int Size = 40;

// A square of opaque colour from (10, 5) to (30, 25); transparent around it.
std::vector<uint8_t> Square() {
    std::vector<uint8_t> values;
    for (int y = 0; y < Size; ++y)
        for (int x = 0; x < Size; ++x) {
            // The bounds are half open, which makes the square 20 x 20. Colour is filled in
            // outside it too, with alpha 0, so a trim that went by colour would keep too much.
            const bool inside = x >= 10 && x < 30 && y >= 5 && y < 25;
            values.insert(values.end(), {static_cast<uint8_t>(4 * x), static_cast<uint8_t>(6 * y), 200,
                                         static_cast<uint8_t>(inside ? 255 : 0)});
        }
    return values;
}

// What left and top are measured from depends on the source: the layer's origin when read from a
// summary, where they can be negative, and the image's own corner when found by Visible.
struct Placed {
    int width = 0, height = 0, left = 0, top = 0;
};

// "out.png: 40 x 80 pixels from (0, 0) of the layer, ..."
Placed FromSummary(const std::string& out) {
    Placed placed;
    const size_t at = out.find(": ");
    EXPECT_NE(at, std::string::npos) << out;
    // Without this return, npos would be added to the pointer below and sscanf would read outside
    // the string.
    if (at == std::string::npos) return placed;
    // sscanf returns how many numbers it converted, so anything but 4 means the wording of the
    // summary no longer fits.
    EXPECT_EQ(std::sscanf(out.c_str() + at, ": %d x %d pixels from (%d, %d)", &placed.width, &placed.height,
                          &placed.left, &placed.top),
              4)
        << out;
    return placed;
}

// The rectangle of pixels whose alpha (the last channel) is not zero.
template <class T> Placed Visible(const StoredImage<T>& image) {
    // Starts as an inside-out box that the first visible pixel turns the right way. If no pixel
    // shows, the width comes out negative (0 - 40 for an image 40 wide), so callers must check it
    // before using the box.
    int left = image.width, top = image.height, right = 0, bottom = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            if (image.at(x, y, image.channels - 1) != T(0)) {
                // Right and bottom are one past the last visible pixel, so that width is right -
                // left: columns 10 to 29 give 30 - 10 = 20.
                left = std::min(left, x), right = std::max(right, x + 1);
                top = std::min(top, y), bottom = std::max(bottom, y + 1);
            }
    return {right - left, bottom - top, left, top};
}

// Values come out row by row with channels together, the order StoredImage keeps, so the result
// compares directly with another image's values. The box must lie inside the image, as at() checks
// no bounds.
template <class T> std::vector<T> Crop(const StoredImage<T>& image, const Placed& box) {
    std::vector<T> values;
    for (int y = box.top; y < box.top + box.height; ++y)
        for (int x = box.left; x < box.left + box.width; ++x)
            for (int c = 0; c < image.channels; ++c) values.push_back(image.at(x, y, c));
    return values;
}

TEST(Trim, WritesWhatShowsOfTheWholeResultAndSaysWhere) {
    const std::vector<std::vector<std::string>> settings = {
        {},
        {"--reflection-angle", "30", "--skew", "20", "--blur-amount", "5", "--blur-type", "falloff"},
        {"--reflection-angle", "90", "--floor-position", "10,50%"},
    };
    for (const char* extension : {".png", ".exr"}) {
        for (const std::vector<std::string>& options : settings) {
            // OpenEXR's libraries are slow to load: its windows are seen at 90 degrees, left of the layer.
            if (std::string(extension) == ".exr" && (options.empty() || options[1] != "90")) continue;
            // The second option word is the angle in both settings that have options; the empty
            // setting has no such word and must be tested for first.
            SCOPED_TRACE(std::string(extension) + (options.empty() ? "" : " " + options[1]));
            TempDir dir;
            WriteStored(dir.file("layer.png"), Size, Size, 4, TypeDesc::UINT8, Square(), true);
            const std::string whole = dir.file(std::string("whole") + extension);
            const std::string trimmed = dir.file(std::string("trimmed") + extension);
            std::vector<std::string> args = {"render", dir.file("layer.png"), "-o", whole};
            args.insert(args.end(), options.begin(), options.end());
            const ToolRun full = RunTool(args);
            ASSERT_EQ(full.exitCode, 0) << full.err;
            // Index 3 is the path after -o. Replacing it in the same list keeps the two runs alike
            // except for the output and --trim.
            args[3] = trimmed;
            args.push_back("--trim");
            const ToolRun trim = RunTool(args);
            ASSERT_EQ(trim.exitCode, 0) << trim.err;

            // Reading as float lets one comparison serve both the 8-bit PNG and the EXR.
            const StoredImage<float> all = ReadStored<float>(whole), shown = ReadStored<float>(trimmed);
            const Placed box = Visible(all), result = FromSummary(full.out), written = FromSummary(trim.out);
            // Also stops the inside-out box of an empty image from reaching Crop.
            ASSERT_GT(box.width, 0);
            EXPECT_LT(box.width * box.height, all.width * all.height) << "nothing to trim: a weak case";
            EXPECT_EQ(shown.width, box.width);
            EXPECT_EQ(shown.height, box.height);
            EXPECT_EQ(shown.values, Crop(all, box));
            EXPECT_EQ(written.width, box.width);
            EXPECT_EQ(written.height, box.height);
            // The box is measured in the whole image and the summary from the layer, so the two
            // add up: a whole result starting at -20 whose visible part begins at column 10 must
            // be reported at -10 once trimmed.
            EXPECT_EQ(written.left, result.left + box.left);
            EXPECT_EQ(written.top, result.top + box.top);
            if (std::string(extension) == ".exr") {
                // A PNG layer has no display window: the written rectangle is the file's.
                EXPECT_EQ(WindowsOf(whole), (Windows{result.left, result.top, all.width, all.height, result.left,
                                                     result.top, all.width, all.height}));
                EXPECT_EQ(WindowsOf(trimmed), (Windows{written.left, written.top, box.width, box.height, written.left,
                                                       written.top, box.width, box.height}));
            }
        }
    }
}

TEST(Trim, AResultWithNothingShowingIsOneTransparentPixel) {
    TempDir dir;
    WriteStored(dir.file("layer.png"), Size, Size, 4, TypeDesc::UINT8, Square(), true);
    const ToolRun run = RunTool(
        {"render", dir.file("layer.png"), "-o", dir.file("out.png"), "--trim", "--reflection-angle", "180"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Read before the second run below, which names the same output path.
    const StoredImage<uint8_t> out = ReadStored<uint8_t>(dir.file("out.png"));
    EXPECT_EQ(out.width, 1);
    EXPECT_EQ(out.height, 1);
    EXPECT_EQ(out.at(0, 0, 3), 0);
    // Cutting to what shows and keeping the layer's size contradict each other, so the pair is
    // refused as a usage mistake.
    const ToolRun both = RunTool({"render", dir.file("layer.png"), "-o", dir.file("out.png"), "--trim", "--keep-size"});
    EXPECT_EQ(both.exitCode, 2);
    EXPECT_NE(both.err.find("excludes"), std::string::npos) << both.err;
}

// An EXR layer whose data window starts at (7, -3) inside a 50 x 30 display window.
void WriteWindowedLayer(const std::string& path) {
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out);
    OIIO::ImageSpec layout(30, 20, 4, TypeDesc::FLOAT);
    layout.alpha_channel = 3;
    // The data window covers x 7 to 36 and y -3 to 16, so its first three rows lie above the
    // display window. An origin that is neither zero nor wholly positive shows whether offsets and
    // signs survive.
    layout.x = 7;
    layout.y = -3;
    layout.full_x = 0;
    layout.full_y = 0;
    layout.full_width = 50;
    layout.full_height = 30;
    std::vector<float> values;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x) values.insert(values.end(), {x * 0.03f, y * 0.05f, 0.5f, 1.0f});
    ASSERT_TRUE(out->open(path, layout));
    ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, values.data()));
    ASSERT_TRUE(out->close());
}

TEST(DataWindows, AnInputsOriginIsTheLayersAndOutputsLieWhereTheResultDoes) {
    TempDir dir;
    WriteWindowedLayer(dir.file("layer.exr"));
    struct Case {
        const char* label;
        std::string input;
        std::vector<std::string> options;
        // Data window first, then display window, as x, y, width and height.
        Windows expected;
    };
    // The order matters: the second case writes left.exr and the fourth reads it. At 90 degrees a
    // reflection 30 wide lies left of the layer, so the data window starts at 7 - 30 = -23 and is
    // 60 wide, while the display window stays as it was.
    const std::vector<Case> cases = {
        {"defaults: the reflection below the layer", "layer.exr", {}, {7, -3, 30, 40, 0, 0, 50, 30}},
        {"at 90 degrees the result starts left of the layer",
         "layer.exr",
         {"--reflection-angle", "90", "--floor-position", "0,50%"},
         {7 - 30, -3, 60, 20, 0, 0, 50, 30}},
        {"kept to the layer's size", "layer.exr", {"--keep-size"}, {7, -3, 30, 20, 0, 0, 50, 30}},
        {"read back where it was written",
         "left.exr",
         {"--opacity", "0", "--keep-size"},
         {7 - 30, -3, 60, 20, 0, 0, 50, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Compares pointers, not text. It holds for the second case alone, because c refers to the
        // table's own entries and the four labels are different strings.
        const std::string output = c.label == cases[1].label ? dir.file("left.exr") : dir.file("out.exr");
        std::vector<std::string> args = {"render", dir.file(c.input), "-o", output};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun run = RunTool(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(WindowsOf(output), c.expected);
    }
    // Rendered again with no reflection and at the layer's size, the pixels come back too.
    EXPECT_EQ(ReadStored<float>(dir.file("out.exr")).values, ReadStored<float>(dir.file("left.exr")).values);
}

}  // namespace
}  // namespace brevan::cli::test
