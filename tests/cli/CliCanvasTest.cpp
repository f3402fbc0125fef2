// --canvas: every frame of a run written on one rectangle, each frame's result placed
// on it where it lies relative to the layer, transparent around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "standalone/frames/Canvas.h"
#include "tests/cli/CliTestSupport.h"

namespace brevan::cli::test {
namespace {

// Keys that move the result rectangle every frame, to the left and downwards.
const std::vector<std::string> Keys = {"--reflection-angle", "0@1,30@12",     "--skew",
                                       "0@1,20@12",          "--blur-amount", "0@1,2@12"};

// Every render in these tests reads layer.png from dir, which the test must have written first,
// and uses the same Keys, so a still and a sequence frame of the same number are comparable. The
// extra options go last.
std::vector<std::string> Render(const TempDir& dir, const std::string& output, const std::string& frames,
                                const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"render", dir.file("layer.png"), "-o", dir.file(output), "--frames", frames};
    args.insert(args.end(), Keys.begin(), Keys.end());
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Matches the %04d in the output patterns: prefix "seq", frame 12 and ".png" give "seq.0012.png".
std::string FrameName(const std::string& prefix, int frame, const std::string& extension) {
    char name[64];
    std::snprintf(name, sizeof name, "%s.%04d%s", prefix.c_str(), frame, extension.c_str());
    return name;
}

// left and top are in the layer's coordinates, so they are negative where the result reaches
// beyond the layer's left or top edge.
struct Rect {
    int width = 0, height = 0, left = 0, top = 0;
};

// A frame rendered alone, as a still: its own result rectangle, from its summary.
struct Still {
    Rect rect;
    StoredImage<uint8_t> image;
};
// A single frame number with a plain file name gives one image without a canvas around it, the
// reference the canvas tests compare against. If the summary has no rectangle, the test is marked
// as failed and an empty Still comes back, as gtest's ASSERT macros cannot be used in a function
// that returns a value.
Still RenderStill(const TempDir& dir, int frame) {
    const std::string name = "still." + std::to_string(frame) + ".png";
    const ToolRun run = RunTool(Render(dir, name, std::to_string(frame)));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    Still still;
    std::smatch match;
    if (!std::regex_search(run.out, match, std::regex("(\\d+) x (\\d+) pixels from \\((-?\\d+), (-?\\d+)\\)"))) {
        ADD_FAILURE() << run.out;
        return still;
    }
    // The groups come in the order width, height, left, top: "30 x 20 pixels from (-6, 3)" becomes
    // {30, 20, -6, 3}.
    still.rect = Rect{std::stoi(match[1]), std::stoi(match[2]), std::stoi(match[3]), std::stoi(match[4])};
    still.image = ReadStored<uint8_t>(dir.file(name));
    return still;
}

// The frame, written on canvas, holds the still where it lies and is transparent elsewhere.
void ExpectOnCanvas(const StoredImage<uint8_t>& frame, const SummaryCanvas& canvas, const Still& still) {
    // A size mismatch ends only this helper, before the loops compare pixels; the calling test
    // goes on.
    ASSERT_EQ(frame.width, canvas.width);
    ASSERT_EQ(frame.height, canvas.height);
    int wrong = 0, shown = 0;
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x) {
            // Adding the canvas's corner turns a canvas pixel into layer coordinates, and
            // subtracting the still's corner turns that into a still pixel. With the canvas at -30
            // and the still at -6, canvas column 24 is 24 - 30 + 6 = 0, the still's first column.
            const int sx = x + canvas.left - still.rect.left, sy = y + canvas.top - still.rect.top;
            const bool inside = sx >= 0 && sy >= 0 && sx < still.image.width && sy < still.image.height;
            for (int c = 0; c < 4; ++c) {
                // Inside the still all four channels must match exactly; outside it only alpha is
                // checked, so the colour under transparent pixels does not matter. Mismatches are
                // counted to give one failure instead of one per channel.
                if (inside ? frame.at(x, y, c) != still.image.at(sx, sy, c) : c == 3 && frame.at(x, y, c) != 0) ++wrong;
            }
            shown += inside ? 1 : 0;
        }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(shown, 0) << "the frame's result lies off the canvas: a weak case";
}

// Renders the same keyed frames in both formats with three jobs, and expects both summaries to
// report the same union canvas.
TEST(Canvas, AKeyedSequenceHasOneSizeInPngAndOneDisplayWindowInExr) {
    TempDir dir;
    WriteCornerLayer(dir.file("layer.png"));
    const ToolRun png = RunTool(Render(dir, "seq.%04d.png", "1-12", {"--jobs", "3"}));
    ASSERT_EQ(png.exitCode, 0) << png.err;
    const ToolRun exr = RunTool(Render(dir, "seq.%04d.exr", "1-12", {"--jobs", "3"}));
    ASSERT_EQ(exr.exitCode, 0) << exr.err;
    const SummaryCanvas canvas = CanvasIn(png.out);
    EXPECT_EQ(canvas.kind, "union") << png.out;
    EXPECT_EQ(CanvasIn(exr.out), canvas) << exr.out;

    // Every PNG at the canvas's size; every EXR with the canvas as its display window
    // and its pixels where they lie, which together cover the canvas exactly.
    int left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
    int smaller = 0;
    for (int frame = 1; frame <= 12; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        const StoredImage<uint8_t> image = ReadStored<uint8_t>(dir.file(FrameName("seq", frame, ".png")));
        EXPECT_EQ(image.width, canvas.width);
        EXPECT_EQ(image.height, canvas.height);
        const Windows windows = WindowsOf(dir.file(FrameName("seq", frame, ".exr")));
        // Windows holds the data window first and the display window after it. Zeroing the data
        // half on both sides compares the display window alone.
        EXPECT_EQ((Windows{0, 0, 0, 0, windows.fullX, windows.fullY, windows.fullWidth, windows.fullHeight}),
                  (Windows{0, 0, 0, 0, canvas.left, canvas.top, canvas.width, canvas.height}));
        // Gathers the union of the data windows, with right and bottom exclusive: x = -6 and width
        // 30 end at 24. The checks after the loop need this union to equal the canvas, so a canvas
        // with a spare row or column fails too.
        left = std::min(left, windows.x), top = std::min(top, windows.y);
        right = std::max(right, windows.x + windows.width), bottom = std::max(bottom, windows.y + windows.height);
        smaller += windows.width * windows.height < canvas.width * canvas.height ? 1 : 0;
    }
    EXPECT_EQ(right - left, canvas.width);
    EXPECT_EQ(bottom - top, canvas.height);
    EXPECT_EQ(left, canvas.left);
    EXPECT_EQ(top, canvas.top);
    // If every frame filled the canvas, the checks above would pass without showing that differing
    // rectangles are united.
    EXPECT_GE(smaller, 2) << "the results do not move: a weak case";

    // The first and last frames, as stills, are their own rectangles: on the canvas they
    // lie there, and the EXR's data window is that rectangle.
    for (const int frame : {1, 12}) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        const Still still = RenderStill(dir, frame);
        ExpectOnCanvas(ReadStored<uint8_t>(dir.file(FrameName("seq", frame, ".png"))), canvas, still);
        const Windows windows = WindowsOf(dir.file(FrameName("seq", frame, ".exr")));
        // Here the display half is zeroed instead, leaving the data window to compare with the
        // still's rectangle.
        EXPECT_EQ((Windows{windows.x, windows.y, windows.width, windows.height, 0, 0, 0, 0}),
                  (Windows{still.rect.left, still.rect.top, still.rect.width, still.rect.height, 0, 0, 0, 0}));
    }
}

TEST(Canvas, EachChoiceGivesTheCanvasItSays) {
    TempDir dir;
    WriteCornerLayer(dir.file("layer.png"));
    const Still first = RenderStill(dir, 1), last = RenderStill(dir, 12);
    // With equal widths, a canvas taken from the last frame could pass for the one `first` should
    // give.
    ASSERT_NE(first.rect.width, last.rect.width) << "a weak case";
    struct Case {
        std::vector<std::string> options;
        SummaryCanvas expected;
    };
    // Expected values are width, height, left, top and the kind in the summary: "70x50-30+4" is 70
    // wide and 50 high with its corner at (-30, 4). `--keep-size` must give the same as `--canvas
    // layer`. A given rectangle may cut the result, but has to overlap both stills, since
    // ExpectOnCanvas fails when nothing is shown.
    const std::vector<Case> cases = {
        {{"--canvas", "layer"}, {24, 16, 0, 0, "layer"}},
        {{"--keep-size"}, {24, 16, 0, 0, "layer"}},
        {{"--canvas", "first"}, {first.rect.width, first.rect.height, first.rect.left, first.rect.top, "first"}},
        {{"--canvas", "70x50-30+4"}, {70, 50, -30, 4, "given"}},
        {{"--canvas=9x5+6-2"}, {9, 5, 6, -2, "given"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.front());
        const ToolRun run = RunTool(Render(dir, "out.%04d.png", "1,12", c.options));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(CanvasIn(run.out), c.expected) << run.out;
        ExpectOnCanvas(ReadStored<uint8_t>(dir.file("out.0001.png")), c.expected, first);
        ExpectOnCanvas(ReadStored<uint8_t>(dir.file("out.0012.png")), c.expected, last);
    }

    // An EXR keeps the canvas as its display window and, as its data window, only the
    // part of the result on it.
    const ToolRun exr = RunTool(Render(dir, "cut.%04d.exr", "1,12", {"--canvas", "20x40-6-10"}));
    ASSERT_EQ(exr.exitCode, 0) << exr.err;
    for (const auto& [name, still] : {std::pair{"cut.0001.exr", first}, std::pair{"cut.0012.exr", last}}) {
        SCOPED_TRACE(name);
        // The canvas 20x40-6-10 spans columns -6 to 14 and rows -10 to 30, ends exclusive (-6 + 20
        // and -10 + 40). The expected data window is its intersection with the still: a still from
        // -20 to 20 would keep columns -6 to 14.
        const int x = std::max(-6, still.rect.left), y = std::max(-10, still.rect.top);
        const int right = std::min(14, still.rect.left + still.rect.width);
        const int bottom = std::min(30, still.rect.top + still.rect.height);
        EXPECT_EQ(WindowsOf(dir.file(name)), (Windows{x, y, right - x, bottom - y, -6, -10, 20, 40}));
    }
}

TEST(Canvas, AValueOfNoFormIsRefusedNamingTheForms) {
    // Covers unknown and wrongly capitalised words, zero and negative sizes, missing, extra,
    // doubly signed and fractional offsets, and 1073741825, one more than the largest offset the
    // parsing test below accepts.
    for (const char* value : {"all", "Union", "0x10+0+0", "10x0+0+0", "10x10", "10x10+1", "10x10+1+2+3", "10X10+0+0",
                              "10x10++1+2", "-10x10+0+0", "10x10+1073741825+0", "10x10+1.5+0"}) {
        SCOPED_TRACE(value);
        TempDir dir;
        WriteCornerLayer(dir.file("layer.png"));
        const ToolRun run = RunTool(Render(dir, "out.%04d.png", "1-2", {"--canvas", value}));
        EXPECT_EQ(run.exitCode, 2);
        // rfind with position 0 can match only at the start, so a result of 0 means the message
        // begins with this text.
        EXPECT_EQ(run.err.rfind("brevan: --canvas: takes union, layer, first or WxH+X+Y (", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(std::string("not \"") + value + "\""), std::string::npos) << run.err;
        // The layer is still the only file, so the refusal left no output behind.
        EXPECT_EQ(dir.names(), std::vector<std::string>{"layer.png"});
    }
    TempDir dir;
    WriteCornerLayer(dir.file("layer.png"));
    // The two options conflict even though each alone gives the layer's rectangle.
    const ToolRun both = RunTool(Render(dir, "out.%04d.png", "1-2", {"--canvas", "layer", "--keep-size"}));
    EXPECT_EQ(both.exitCode, 2);
    EXPECT_NE(both.err.find("excludes"), std::string::npos) << both.err;
}

TEST(Canvas, GivenRectanglesAreReadInTheLayersCoordinates) {
    struct Case {
        const char* text;
        PF_LRect rect;
    };
    // The text gives a size and a corner, the rectangle its edges as left, top, right, bottom:
    // 1920x1080-100+0 has right = -100 + 1920 = 1820. The last case puts both offsets at the limit
    // of 1073741824 either way, where adding the size must still give exact edges.
    for (const Case& c : {Case{"1920x1080-100+0", {-100, 0, 1820, 1080}}, Case{"1x1+0+0", {0, 0, 1, 1}},
                          Case{"3x4-1073741824+1073741824", {-1073741824, 1073741824, -1073741821, 1073741828}}}) {
        SCOPED_TRACE(c.text);
        const std::optional<CanvasRequest> request = ParseCanvas(c.text);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->kind, CanvasKind::Given);
        EXPECT_TRUE(SameRect(request->given, c.rect));
    }
    EXPECT_EQ(ParseCanvas("union")->kind, CanvasKind::Union);
    EXPECT_EQ(ParseCanvas("layer")->kind, CanvasKind::Layer);
    EXPECT_EQ(ParseCanvas("first")->kind, CanvasKind::First);
    // An empty text yields no request rather than a default kind.
    EXPECT_FALSE(ParseCanvas(""));
}

}  // namespace
}  // namespace brevan::cli::test
