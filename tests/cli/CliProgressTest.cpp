// What a run says while it works and once done: progress lines for a log off a
// terminal, and nothing at all with --quiet but its errors.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "tests/cli/CliTestSupport.h"

namespace brevan::cli::test {
namespace {

using OIIO::TypeDesc;

// Makes an opaque RGBA layer. The casts wrap at 256, so column 37 has red 259 - 256 = 3 and wide
// layers repeat their ramp.
void WriteLayer(const std::string& path, int width, int height) {
    std::vector<uint8_t> values;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            values.insert(values.end(), {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 3), 90, 255});
    WriteStored(path, width, height, 4, TypeDesc::UINT8, values, true);
}

// The newline that ends the text adds no empty line, and empty text gives no lines. A blank line
// in between is kept, and would fail the match in the progress test.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Progress, ALogGetsLinesThatSayHowFarTheRunIs) {
    TempDir dir;
    WriteLayer(dir.file("layer.png"), 1400, 1000);
    constexpr int Frames = 12;
    // The clock also covers starting the tool, so the time measured is at least as long as the
    // tool's own run. The limit on the number of lines below depends on that.
    const auto start = std::chrono::steady_clock::now();
    // Standard error is a file here, as in a farm task: lines by default.
    const ToolRun run = RunTool({"render", dir.file("layer.png"), "-o", dir.file("out.%04d.png"), "--frames",
                                 "1-" + std::to_string(Frames), "--jobs", "1", "--blur-amount", "100"});
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("12 frames rendered"), std::string::npos) << run.out;

    // A line that fits: "brevan: 3/12 frames, 1.50 frames/s, 0:02 elapsed, 0:06 left". The whole
    // line has to match, so anything else on standard error fails the test.
    const std::regex line(
        R"(brevan: (\d+)/(\d+) frames, (\d+\.\d\d) frames/s, (\d+):(\d\d) elapsed, (\d+:\d\d left|time left unknown)( \(still rendering\))?)");
    const std::vector<std::string> lines = Lines(run.err);
    int lastDone = 0;
    for (const std::string& text : lines) {
        std::smatch field;
        ASSERT_TRUE(std::regex_match(text, field, line)) << text;
        const int done = std::stoi(field[1]);
        EXPECT_EQ(std::stoi(field[2]), Frames) << text;
        // The count may stay the same from one line to the next, as when a slow frame is still
        // rendering, but it may not fall.
        EXPECT_GE(done, lastDone) << text;
        EXPECT_LE(done, Frames) << text;
        // The rate is printed with two decimals, so once a frame is done it must come to at least
        // 0.01. Before that it must read 0.00.
        EXPECT_EQ(std::stod(field[3]) > 0, done > 0) << text;
        lastDone = done;
    }
    // At most one a second, with room for the first and the last; and some once the run
    // lasts long enough for a line to be due.
    EXPECT_LE(static_cast<double>(lines.size()), elapsed + 2) << run.err;
    if (elapsed > 2.5) EXPECT_FALSE(lines.empty()) << elapsed << " s";
}

TEST(Progress, QuietAndNoneLeaveOutWhatTheySay) {
    TempDir dir;
    WriteLayer(dir.file("layer.png"), 600, 400);
    const std::string layer = dir.file("layer.png");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // Whether standard output still carries the closing summary: --quiet drops it, and turning
        // progress off keeps it.
        bool summary;
    };
    const Case cases[] = {
        {"a still, quiet", {"render", layer, "-o", dir.file("still.png"), "--quiet"}, false},
        {"a sequence, quiet", {"render", layer, "-o", dir.file("q.%04d.png"), "--frames", "1-3", "-q"}, false},
        {"a sequence without progress",
         {"render", layer, "-o", dir.file("n.%04d.png"), "--frames", "1-3", "--progress=none"},
         true},
        {"a sheet, quiet", {"sheet", layer, "-o", dir.file("sheet.png"), "--vary", "opacity=100,40", "--quiet"}, false},
        {"a sheet without progress",
         {"sheet", layer, "-o", dir.file("sheet2.png"), "--vary", "opacity=100,40", "--progress", "none"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun run = RunTool(c.args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        // Comparing the two bools checks both directions: a missing summary fails, and so does one
        // printed in spite of --quiet.
        EXPECT_EQ(run.out.empty(), !c.summary) << run.out;
    }
}

TEST(Progress, QuietStillSaysWhatWentWrong) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* said;
    };
    // The input is missing in all three cases. The last two must still exit with 2 and name the
    // option, which shows that the command line is judged before the input is opened.
    const Case cases[] = {
        {{"render", dir.file("missing.png"), "-o", dir.file("out.png"), "--quiet"}, 1, "missing.png"},
        {{"render", dir.file("missing.png"), "-o", dir.file("out.png"), "--progress", "dots"}, 2, "--progress"},
        {{"render", dir.file("missing.png"), "-o", dir.file("out.png"), "--quiet", "--progress", "bar"}, 2, "excludes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        const ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace brevan::cli::test
