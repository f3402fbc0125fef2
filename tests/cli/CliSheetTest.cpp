// `brevan sheet`: every cell is the render its label names, placed so the layer lies at
// the same place in each, and the sheet's mistakes are explained.
#include <gtest/gtest.h>

#include "tests/cli/CliTestSupport.h"

namespace brevan::cli::test {
namespace {

using OIIO::TypeDesc;

// Drives the built tool through RunTool and checks the PNG it leaves against positions worked out
// from the sheet's own size. A test writes a small layer into a temporary directory, varies a
// parameter over two values to get two columns, and takes the cell width back from the file's
// width. ExpectCellHolds and LabelOf then read a cell's picture and label strip. Mistakes and
// left-out channels are judged by exit code and error text instead. Gap is not read from the tool,
// so it has to equal the spacing the tool puts around cells.
constexpr int Size = 20, Gap = 8;

// Red follows x and green follows y, so no two pixels share a colour and a shift of one pixel
// shows up in a comparison. The largest values are 10 * 19 + 5 = 195 and 12 * 19 = 228; with Size
// above 22 green would wrap past 255.
std::vector<uint8_t> Layer() {
    std::vector<uint8_t> values;
    for (int y = 0; y < Size; ++y)
        for (int x = 0; x < Size; ++x)
            values.insert(values.end(), {static_cast<uint8_t>(10 * x + 5), static_cast<uint8_t>(12 * y), 90, 255});
    return values;
}

// The cell at (left, top) of the sheet holds image there, where image shows.
void ExpectCellHolds(const StoredImage<uint8_t>& sheet, int left, int top, const StoredImage<uint8_t>& image) {
    // Mismatches are summed so that a misplaced cell gives one failure with a count, not one for
    // each pixel.
    int differences = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const int alpha = image.at(x, y, 3);
            // Alpha is compared where the image is transparent too, so stray pixels drawn inside
            // the cell's picture area count as differences.
            differences += sheet.at(left + x, top + y, 3) != alpha;
            // Colour under zero alpha does not show and may differ between the two files, so it is
            // left out of the count.
            for (int c = 0; alpha != 0 && c < 3; ++c)
                differences += sheet.at(left + x, top + y, c) != image.at(x, y, c);
        }
    EXPECT_EQ(differences, 0);
}

// The label strip under a cell: some pixels drawn, and which ones.
std::vector<int> LabelOf(const StoredImage<uint8_t>& sheet, int left, int top, int width, int height) {
    std::vector<int> drawn;
    // Alpha alone tells drawn pixels from empty ones, which needs a sheet made with --background
    // none; on an opaque background the strip would read 255 throughout. Strips of equal size give
    // vectors that compare pixel for pixel.
    for (int y = top; y < top + height; ++y)
        for (int x = left; x < left + width; ++x) drawn.push_back(sheet.at(x, y, 3));
    return drawn;
}

TEST(Sheet, EachCellIsTheRenderItsLabelNames) {
    TempDir dir;
    WriteStored(dir.file("layer.png"), Size, Size, 4, TypeDesc::UINT8, Layer(), true);
    // Two lists of two values give four cells, with the first --vary running along a row and the
    // second down the rows. The tint is not varied, so it has to reach all four renders.
    const ToolRun run = RunTool({"sheet", dir.file("layer.png"), "-o", dir.file("sheet.png"), "--vary",
                                 "opacity=100,40", "--vary", "reflection-falloff=0.5,1", "--background", "none",
                                 "--tint", "#FF8040"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("2 x 2 renders"), std::string::npos) << run.out;
    const StoredImage<uint8_t> sheet = ReadStored<uint8_t>(dir.file("sheet.png"));
    // Every setting keeps the result at 20 x 40 from the layer's origin, centred in a
    // cell as wide as the labels, which take two lines under it.
    const int cellWidth = (sheet.width - Gap) / 2 - Gap, cellHeight = (sheet.height - Gap) / 2 - Gap;
    // The division above drops a remainder, so multiplying back proves two equal columns and three
    // gaps. A cell width of 150 gives 2 * 158 + 8 = 324, and 324 gives 150 again; a sheet 325 wide
    // would also give 150 but fail here.
    ASSERT_EQ(sheet.width, 2 * (cellWidth + Gap) + Gap);
    ASSERT_EQ(sheet.height, 2 * (cellHeight + Gap) + Gap);
    ASSERT_GT(cellWidth, Size) << "\"reflection-falloff=0.5\" is wider than the layer";
    // The picture takes the layer's 20 rows and the 20 of the reflection; what remains of the
    // cell's height is the label.
    const int labelHeight = cellHeight - 2 * Size;
    EXPECT_GT(labelHeight, 2 * 14);

    // In the order of the cells, row by row: index 1 is the second column of the first row, index
    // 2 the first column of the second row. The loop below turns the index into a position, so
    // reordering these breaks the match.
    const std::vector<std::vector<std::string>> settings = {
        {"--opacity", "100", "--reflection-falloff", "0.5"},
        {"--opacity", "40", "--reflection-falloff", "0.5"},
        {"--opacity", "100", "--reflection-falloff", "1"},
        {"--opacity", "40", "--reflection-falloff", "1"},
    };
    std::vector<std::vector<int>> labels;
    for (size_t c = 0; c < settings.size(); ++c) {
        SCOPED_TRACE(settings[c][1] + " " + settings[c][3]);
        std::vector<std::string> args = {"render", dir.file("layer.png"), "-o", dir.file("cell.png"), "--tint",
                                         "#FF8040"};
        args.insert(args.end(), settings[c].begin(), settings[c].end());
        const ToolRun cell = RunTool(args);
        ASSERT_EQ(cell.exitCode, 0) << cell.err;
        // Index 3 has column 3 % 2 = 1 and row 3 / 2 = 1, so its corner is one cell and one gap
        // beyond the first cell's in both directions.
        const int left = Gap + static_cast<int>(c % 2) * (cellWidth + Gap);
        const int top = Gap + static_cast<int>(c / 2) * (cellHeight + Gap);
        // An odd remainder is rounded down: a cell 151 wide puts the picture (151 - 20) / 2 = 65
        // pixels in. The file cell.png is overwritten on each turn, so it must be read before the
        // next render.
        ExpectCellHolds(sheet, left + (cellWidth - Size) / 2, top, ReadStored<uint8_t>(dir.file("cell.png")));
        labels.push_back(LabelOf(sheet, left, top + 2 * Size, cellWidth, labelHeight));
        EXPECT_NE(labels.back(), std::vector<int>(labels.back().size(), 0)) << "no label drawn";
    }
    // The text itself is not read. Four labels that differ in all six pairs show that each one
    // depends on both of its settings.
    for (size_t a = 0; a < labels.size(); ++a)
        for (size_t b = a + 1; b < labels.size(); ++b) EXPECT_NE(labels[a], labels[b]) << a << " and " << b;
}

// The two results cover x 0 to 20, y 0 to 40 and x -20 to 20, y 0 to 20 relative to the layer.
// Both cells must be laid out on the union of these, which puts the layer 20 pixels in from the
// union's left edge even in the cell whose own result starts at the layer.
TEST(Sheet, TheLayerLiesAtTheSamePlaceInCellsOfDifferentExtents) {
    TempDir dir;
    WriteStored(dir.file("layer.png"), Size, Size, 4, TypeDesc::UINT8, Layer(), true);
    // At 0 degrees the result reaches below the layer, at 90 (floor on the left edge) left of it.
    const ToolRun run = RunTool({"sheet", dir.file("layer.png"), "-o", dir.file("sheet.png"), "--vary", "angle=0,90",
                                 "--floor-position", "0,100%", "--background", "#000000"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const StoredImage<uint8_t> sheet = ReadStored<uint8_t>(dir.file("sheet.png"));
    // Both results fit in 40 x 40 pixels from (-20, 0) of the layer.
    const int cellWidth = (sheet.width - Gap) / 2 - Gap, renderWidth = 2 * Size;
    ASSERT_EQ(sheet.width, 2 * (cellWidth + Gap) + Gap);
    // At least, not exactly: a label wider than the picture widens the cell, and the picture is
    // then centred in it.
    ASSERT_GE(cellWidth, renderWidth);
    ASSERT_GT(sheet.height, 2 * Size + 2 * Gap);
    // The layer is opaque, so its own pixels must appear unchanged in both cells, whatever the
    // reflection does.
    const StoredImage<uint8_t> layer = ReadStored<uint8_t>(dir.file("layer.png"));
    for (int c = 0; c < 2; ++c) {
        // The layer's origin in the cell.
        const int left = Gap + c * (cellWidth + Gap) + (cellWidth - renderWidth) / 2 + Size, top = Gap;
        // The last two points are off the diagonal, so swapped axes are noticed: (18, 3) has red
        // 185 and green 36, while (3, 18) has 35 and 216.
        for (const auto& [x, y] : std::vector<std::pair<int, int>>{{5, 5}, {18, 3}, {7, 12}}) {
            for (int channel = 0; channel < 4; ++channel) {
                EXPECT_EQ(sheet.at(left + x, top + y, channel), layer.at(x, y, channel))
                    << "cell " << c << " at " << x << "," << y;
            }
        }
    }
    // The point (1, 1) lies in the outer gap, outside both cells.
    EXPECT_EQ(sheet.at(1, 1, 3), 255) << "the background is opaque";
}

TEST(Sheet, MistakesAreExplainedAndNothingIsWritten) {
    // An '@' in args or message stands for the directory of the run, which does not exist yet when
    // the table is built.
    struct Case {
        const char* label;
        std::vector<std::string> args;
        // Here 2 goes with a mistake in the command line and 1 with a font file that cannot be
        // found.
        int exitCode;
        const char* message;
    };
    std::string eleven = "opacity=0", ten = "skew=0";
    // Gives 0 to 10, eleven values, and 0 to 9, ten values, since the last turn adds nothing to
    // the second list. Together they ask for 11 * 10 = 110 renders.
    for (int v = 1; v <= 10; ++v) eleven += "," + std::to_string(v), ten += v < 10 ? "," + std::to_string(v) : "";
    // The repeated parameter is written once by its alias and once by its full name, so the tool
    // has to compare parameters and not spellings.
    const std::vector<Case> cases = {
        {"no such parameter", {"--vary", "shine=1,2"}, 2, "--vary shine=1,2: no parameter is called shine"},
        {"a parameter misspelt",
         {"--vary", "blur-amout=1,2"},
         2,
         "no parameter is called blur-amout: did you mean blur-amount?"},
        {"no values", {"--vary", "blur-amount"}, 2, "--vary blur-amount: takes PARAMETER=VALUE,VALUE,..."},
        {"a value out of range", {"--vary", "opacity=50,150"}, 2, "\"Opacity\" must lie between 0 and 100"},
        {"the same parameter twice", {"--vary", "angle=0,1", "--vary", "reflection-angle=3"}, 2, "varies twice"},
        {"too many renders", {"--vary", eleven, "--vary", ten}, 2, "110 renders or more, more than the 100"},
        {"a bad background",
         {"--vary", "angle=0,1", "--background", "greyish"},
         2,
         "--background greyish: takes a colour"},
        {"the sheet over its layer", {"--vary", "angle=0,1", "-o", "@layer.png"}, 2, "is the same file as the input"},
        {"a missing font",
         {"--vary", "angle=0,1", "--font", "@nofont.ttf"},
         1,
         "cannot label the sheet: there is no font file @nofont.ttf"},
        {"no --vary", {}, 2, "--vary is required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        WriteStored(dir.file("layer.png"), Size, Size, 4, TypeDesc::UINT8, Layer(), true);
        // Listed after the layer is written, so that a refused run must leave just the layer
        // behind.
        const std::vector<std::string> before = dir.names();
        // Text before the '@' is kept, which the font message needs; text without one passes
        // through unchanged.
        auto expand = [&](const std::string& text) {
            const size_t at = text.find('@');
            return at == std::string::npos ? text : text.substr(0, at) + dir.file("") + text.substr(at + 1);
        };
        std::vector<std::string> args = {"sheet", dir.file("layer.png")};
        // A case that brings its own -o must not get a second one, or it would no longer test that
        // path.
        if (std::find(c.args.begin(), c.args.end(), "-o") == c.args.end()) {
            args.insert(args.end(), {"-o", dir.file("sheet.png")});
        }
        for (const std::string& arg : c.args) args.push_back(expand(arg));
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(expand(c.message)), std::string::npos) << run.err;
        EXPECT_EQ(dir.names(), before);
    }
}

// What the sheet leaves out of a layer with channels beside colour and alpha is said
// once; a layer without them draws no word.
TEST(Sheet, ChannelsBesideColourAndAlphaAreNamedAsLeftOut) {
    struct Case {
        std::vector<std::string> channels;
        const char* note;  // "" for none
    };
    // One extra channel takes the singular and two take the plural. Z is expected before N
    // although the header lists N first.
    const Case cases[] = {
        {{"R", "G", "B", "A"}, ""},
        {{"R", "G", "B", "A", "Z"},
         "brevan: the sheet shows colour and alpha only; the input's channel Z is left out\n"},
        {{"R", "G", "B", "A", "N", "Z"}, "the input's channels Z, N are left out\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels.size());
        TempDir dir;
        const std::string input = dir.file("layer.exr");
        {
            // WriteStored cannot name channels, so the file is written here. The inner block
            // destroys the writer before the tool opens the file.
            auto out = OIIO::ImageOutput::create(input);
            ASSERT_TRUE(out) << OIIO::geterror();
            const int count = static_cast<int>(c.channels.size());
            OIIO::ImageSpec header(Size, Size, count, TypeDesc::HALF);
            header.channelnames = c.channels;
            header.alpha_channel = 3;
            ASSERT_TRUE(out->open(input, header)) << out->geterror();
            const std::vector<float> pixels(static_cast<size_t>(Size * Size * count), 0.5f);
            ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, pixels.data())) << out->geterror();
            ASSERT_TRUE(out->close());
        }
        const ToolRun run = RunTool({"sheet", input, "-o", dir.file("sheet.png"), "--vary", "opacity=100,40"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(std::filesystem::exists(dir.file("sheet.png")));
        const size_t at = run.err.find("left out");
        if (*c.note == '\0') {
            EXPECT_EQ(at, std::string::npos) << run.err;
        } else {
            EXPECT_NE(run.err.find(c.note), std::string::npos) << run.err;
            // Starts one past the first match to look for a second. Had there been no match, npos
            // + 1 wraps to 0 and the whole text is searched again, so that failure is reported by
            // the check above alone.
            EXPECT_EQ(run.err.find("left out", at + 1), std::string::npos) << "said more than once: " << run.err;
        }
    }
}

}  // namespace
}  // namespace brevan::cli::test

namespace brevan::cli::test {
namespace {

// A layer in linear light, from its file or by --working-space, is shown as a viewer
// shows it: a flat 0.214 is sRGB's 128, and sRGB's 128 stays 128.
TEST(Sheet, ALinearLayerIsShownThroughTheDisplay) {
    struct Case {
        const char* input;
        std::vector<std::string> options;
    };
    const Case cases[] = {{"grey.exr", {}}, {"grey.png", {"--working-space", "linear"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        TempDir dir;
        std::vector<float> grey;
        // The sRGB curve takes 0.214 to about 0.5, which is 127.5 of 255.
        for (int i = 0; i < Size * Size; ++i) grey.insert(grey.end(), {0.214f, 0.214f, 0.214f, 1.0f});
        WriteStored(dir.file("grey.exr"), Size, Size, 4, TypeDesc::FLOAT, grey, false);
        // Alpha is 128 here as well. ReadStored asks for straight colour, so 128 is expected back
        // and not the 64 that colour multiplied by alpha would give.
        WriteStored(dir.file("grey.png"), Size, Size, 4, TypeDesc::UINT8, std::vector<uint8_t>(Size * Size * 4, 128),
                    true);
        std::vector<std::string> args = {"sheet",  dir.file(c.input), "-o",           dir.file("sheet.png"),
                                         "--vary", "opacity=100,40",  "--background", "none"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun run = RunTool(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const StoredImage<uint8_t> sheet = ReadStored<uint8_t>(dir.file("sheet.png"));
        const int cellWidth = (sheet.width - Gap) / 2 - Gap;
        const int left = Gap + (cellWidth - Size) / 2;
        // Covers the layer's own 20 rows in the first cell, above the reflection.
        for (int y = 0; y < Size; ++y)
            for (int x = 0; x < Size; ++x)
                for (int ch = 0; ch < 3; ++ch) ASSERT_NEAR(sheet.at(left + x, Gap + y, ch), 128, 2) << x << "," << y;
    }
}

}  // namespace
}  // namespace brevan::cli::test
