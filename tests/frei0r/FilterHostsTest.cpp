// The filter inside real frei0r hosts: ffmpeg against the brevan tool, and smoke tests
// of melt and gst-launch-1.0. Each skips, saying why, where its program is missing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

extern char** environ;

namespace brevan::frei0r::test {
namespace {

namespace fs = std::filesystem;

// Program paths found at configure time; empty when not installed or not built.
const std::string Ffmpeg = BREVAN_FFMPEG;
const std::string Melt = BREVAN_MELT;
const std::string GstLaunch = BREVAN_GST_LAUNCH;
const std::string BrevanTool = BREVAN_TOOL;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs argv with stdout and stderr in log; the exit status, or -1 when it could not start.
int RunProgram(const std::vector<std::string>& argv, const fs::path& log) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr int W = 80, H = 64;

// A 48 x 24 picture (a gradient with a half-transparent stripe and a transparent hole)
// standing on row 24 of an 80 x 64 frame, transparent around it: a layer padded so that
// its reflection, skewed or tilted, stays inside the frame.
std::string PaddedPicture() {
    std::string rgba(static_cast<size_t>(W) * H * 4, '\0');
    for (int y = 0; y < 24; ++y) {
        for (int x = 16; x < 64; ++x) {
            char* p = &rgba[(static_cast<size_t>(y) * W + x) * 4];
            const bool hole = x >= 30 && x < 34 && y >= 8 && y < 12;
            p[0] = static_cast<char>(4 * x + 7);
            p[1] = static_cast<char>(9 * y + 3);
            p[2] = static_cast<char>(255 - 3 * x);
            p[3] = static_cast<char>(hole ? 0 : (x / 6) % 3 == 1 ? 160 : 255);
        }
    }
    return rgba;
}

class FilterHosts : public ::testing::Test {
protected:
    void SetUp() override {
        // Hosts find the filter by its file name in FREI0R_PATH.
        setenv("FREI0R_PATH", BREVAN_FREI0R_DIR, 1);
        // GStreamer keeps its plug-in registry in the build, not in the user's cache.
        setenv("GST_REGISTRY", BREVAN_GST_REGISTRY, 1);
    }

    // The padded picture (or any other) as an RGBA PNG (ffmpeg writes it losslessly).
    fs::path WritePicture(const std::string& rgba = PaddedPicture(), int width = W, int height = H,
                          const std::string& name = "picture") {
        const fs::path raw = dir_ / (name + ".rgba");
        std::ofstream(raw, std::ios::binary) << rgba;
        const fs::path png = dir_ / (name + ".png");
        const int status = RunProgram({Ffmpeg, "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgba", "-s",
                                       std::to_string(width) + "x" + std::to_string(height), "-i", raw.string(),
                                       "-frames:v", "1", "-pix_fmt", "rgba", png.string()},
                                      dir_ / (name + ".log"));
        EXPECT_EQ(status, 0) << ReadFile(dir_ / (name + ".log"));
        return png;
    }

    // An image file (or a video's first frame) decoded by ffmpeg to raw RGBA bytes, without colour conversion.
    std::string DecodeRgba(const fs::path& image) {
        const fs::path raw = dir_ / (image.stem().string() + ".decoded.rgba");
        const fs::path log = dir_ / (image.stem().string() + ".decode.log");
        const int status = RunProgram({Ffmpeg, "-v", "error", "-y", "-i", image.string(), "-frames:v", "1", "-f",
                                       "rawvideo", "-pix_fmt", "rgba", raw.string()},
                                      log);
        EXPECT_EQ(status, 0) << ReadFile(log);
        return ReadFile(raw);
    }

    // The picture through ffmpeg's frei0r filter with positional parameters, after the
    // filters in before.
    std::string FilterWithFfmpeg(const fs::path& picture, const std::string& filterParams,
                                 const std::string& before = "format=rgba") {
        const fs::path filtered = dir_ / "filtered.rgba";
        const int status = RunProgram({Ffmpeg, "-v", "error", "-y", "-i", picture.string(), "-vf",
                                       before + ",frei0r=filter_name=brevan:filter_params=" + filterParams, "-frames:v",
                                       "1", "-f", "rawvideo", "-pix_fmt", "rgba", filtered.string()},
                                      dir_ / "ffmpeg.log");
        EXPECT_EQ(status, 0) << ReadFile(dir_ / "ffmpeg.log");
        return ReadFile(filtered);
    }

    const brevan::test::TempDir temp_{"frei0r"};
    const fs::path& dir_ = temp_.path();
};

// Pixel by pixel, naming the first that differs.
void ExpectSameFrame(const std::string& actual, const std::string& expected, int width = W) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); i += 4) {
        if (actual.compare(i, 4, expected, i, 4) != 0) {
            const auto byte = [](const std::string& s, size_t k) { return static_cast<unsigned char>(s[k]) + 0; };
            FAIL() << "pixel (" << (i / 4) % width << ", " << (i / 4) / width << "): rgba " << byte(actual, i) << " "
                   << byte(actual, i + 1) << " " << byte(actual, i + 2) << " " << byte(actual, i + 3)
                   << ", the tool has " << byte(expected, i) << " " << byte(expected, i + 1) << " "
                   << byte(expected, i + 2) << " " << byte(expected, i + 3);
        }
    }
}

// One setting written for both: ffmpeg's positional frei0r parameters, the tool's options.
struct SameSettings {
    const char* name;
    std::string filterParams;
    std::vector<std::string> toolOptions;
};

// The tool's --floor-position for the edge point (x, y) the filter names at this angle:
// the renderer's floor lies back from it by the normal's parts that point down and right.
std::string ToolFloor(double x, double y, double degrees) {
    const double radians = degrees * (3.14159265358979323846 / 180.0);
    const auto exact = [](double pixels) {
        char text[40];
        std::snprintf(text, sizeof text, "%.17g", std::lround(pixels * 65536) / 65536.0);
        return std::string(text);
    };
    return exact(x - std::max(0.0, -std::sin(radians))) + "," + exact(y - std::max(0.0, std::cos(radians)));
}

TEST_F(FilterHosts, FfmpegRendersWhatTheBrevanToolRenders) {
    if (Ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
    if (BrevanTool.empty()) GTEST_SKIP() << "the brevan tool is not part of this build";
    ASSERT_TRUE(fs::exists(BrevanTool)) << BrevanTool << " has not been built";
    const fs::path picture = WritePicture();

    const SameSettings cases[] = {
        {"tilted, skewed, tinted, partly transparent",
         // 195/360 of -180..180 is 15 degrees; 80/140 of -70..70 is 10 degrees.
         "0.5/0.375|0.5416666666666666|0.8|0.6|0.5714285714285714|1/0.5/0.25|0.9|0|0|0|0.5|0",
         {"--floor-position", ToolFloor(40, 24, 15), "--reflection-angle", "15", "--reflection-distance", "80",
          "--reflection-falloff", "0.6", "--skew", "10", "--tint", "#FF8040", "--opacity", "90"}},
        {"falloff blur with an offset, composite",
         "0.5/0.375|0.5|1|0.5|0.5|1/1/1|1|1|0.04|0.1|0.3|0",
         {"--floor-position", ToolFloor(40, 24, 0), "--blur-type", "falloff", "--blur-amount", "4", "--blur-offset",
          "10", "--blur-falloff", "0.3"}},
        {"directional blur behind the original",
         "0.5/0.375|0.5|0.7|0.5|0.5|white|1|0|0.06|0|0.5|0.5",
         {"--floor-position", ToolFloor(40, 24, 0), "--reflection-distance", "70", "--blur-amount", "6",
          "--blend-style", "behind-original"}},
        {"reflection only, tilted and skewed the other way",
         "0.5/0.375|0.4444444444444444|1|0.35|0.35|0.75/1/0.5|0.6|0|0|0|0.5|1",
         {"--floor-position", ToolFloor(40, 24, -20), "--reflection-angle", "-20", "--reflection-falloff", "0.35",
          "--skew", "-21", "--tint", "#BFFF80", "--opacity", "60", "--blend-style", "reflection-only"}},
        {"tilted, skewed and blurred behind the original",
         "0.5/0.375|0.5416666666666666|0.9|0.55|0.5714285714285714|1/1/1|1|1|0.05|0.2|0.6|0.5",
         {"--floor-position",
          ToolFloor(40, 24, 15),
          "--reflection-angle",
          "15",
          "--reflection-distance",
          "90",
          "--reflection-falloff",
          "0.55",
          "--skew",
          "10",
          "--blur-type",
          "falloff",
          "--blur-amount",
          "5",
          "--blur-offset",
          "20",
          "--blur-falloff",
          "0.6",
          "--blend-style",
          "behind-original"}},
    };
    for (const SameSettings& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string actual = FilterWithFfmpeg(picture, c.filterParams);
        if (HasFailure()) return;

        const fs::path rendered = dir_ / "tool.png";
        std::vector<std::string> tool = {BrevanTool,        "render",      picture.string(), "-o",
                                         rendered.string(), "--keep-size", "--depth",        "8"};
        tool.insert(tool.end(), c.toolOptions.begin(), c.toolOptions.end());
        ASSERT_EQ(RunProgram(tool, dir_ / "tool.log"), 0) << ReadFile(dir_ / "tool.log");

        const std::string expected = DecodeRgba(rendered);
        ASSERT_NE(actual, PaddedPicture()) << "the filter left the frame as it was";
        ExpectSameFrame(actual, expected);
    }
}

// ffmpeg hands frei0r filters rows padded to 64 bytes: the README's pad makes the width
// a multiple of 16 pixels (and doubles the height), so a picture of any width comes
// out as the tool renders the same padded frame.
TEST_F(FilterHosts, FfmpegThroughTheReadmesPadRendersAnOddWidthAsTheToolDoes) {
    if (Ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
    if (BrevanTool.empty()) GTEST_SKIP() << "the brevan tool is not part of this build";
    ASSERT_TRUE(fs::exists(BrevanTool)) << BrevanTool << " has not been built";
    constexpr int OddW = 37, OddH = 20, PaddedW = 48, PaddedH = 40;
    std::string rgba(static_cast<size_t>(OddW) * OddH * 4, '\0');
    for (int y = 0; y < OddH; ++y) {
        for (int x = 0; x < OddW; ++x) {
            char* p = &rgba[(static_cast<size_t>(y) * OddW + x) * 4];
            p[0] = static_cast<char>(6 * x + 5);
            p[1] = static_cast<char>(11 * y);
            p[2] = static_cast<char>(250 - 4 * x - 3 * y);
            p[3] = static_cast<char>(x % 5 == 2 ? 140 : 255);
        }
    }
    const fs::path picture = WritePicture(rgba, OddW, OddH, "odd");
    const std::string pad = "format=rgba,pad=ceil(iw/16)*16:ih*2:0:0:color=black@0";
    // Skewed, with a falloff blur, the floor at the old bottom edge.
    const std::string actual = FilterWithFfmpeg(picture, "0.5/0.5|0.5|1|0.5|0.5714285714285714|white|1|1|0.04", pad);
    if (HasFailure()) return;

    // The same padded frame, made by ffmpeg alone, rendered by the tool.
    const fs::path padded = dir_ / "padded.png";
    ASSERT_EQ(RunProgram({Ffmpeg, "-v", "error", "-y", "-i", picture.string(), "-vf", pad, "-frames:v", "1", "-pix_fmt",
                          "rgba", padded.string()},
                         dir_ / "pad.log"),
              0)
        << ReadFile(dir_ / "pad.log");
    const fs::path rendered = dir_ / "tool.png";
    ASSERT_EQ(RunProgram({BrevanTool, "render", padded.string(), "-o", rendered.string(), "--keep-size", "--depth", "8",
                          "--floor-position", ToolFloor(24, 20, 0), "--skew", "10", "--blur-type", "falloff",
                          "--blur-amount", "4"},
                         dir_ / "tool.log"),
              0)
        << ReadFile(dir_ / "tool.log");
    const std::string expected = DecodeRgba(rendered);
    ASSERT_EQ(expected.size(), static_cast<size_t>(PaddedW) * PaddedH * 4);
    ExpectSameFrame(actual, expected, PaddedW);
}

// The frame holds more than the picture: something was drawn in its transparent parts.
int CoveredPixels(const std::string& rgba) {
    int covered = 0;
    for (size_t i = 3; i < rgba.size(); i += 4) covered += rgba[i] != 0;
    return covered;
}

TEST_F(FilterHosts, MeltRendersWhatFfmpegRenders) {
    if (Melt.empty()) GTEST_SKIP() << "melt is not installed";
    if (Ffmpeg.empty()) GTEST_SKIP() << "ffmpeg, which makes and reads the test images, is not installed";
    const fs::path picture = WritePicture();
    const fs::path listing = dir_ / "melt-query.log";
    RunProgram({Melt, "-query", "filter=frei0r.brevan"}, listing);
    if (ReadFile(listing).find("Floor Position") == std::string::npos) {
        GTEST_SKIP() << "melt does not list frei0r.brevan (no frei0r support?):\n" << ReadFile(listing);
    }
    // Square pixels at the picture's size, so that melt hands the filter the picture unscaled.
    const fs::path profile = dir_ / "profile";
    std::ofstream(profile) << "description=brevan test\nframe_rate_num=25\nframe_rate_den=1\nwidth=" << W
                           << "\nheight=" << H
                           << "\nprogressive=1\nsample_aspect_num=1\nsample_aspect_den=1\n"
                              "display_aspect_num=5\ndisplay_aspect_den=4\ncolorspace=709\n";
    // MLT's frei0r module passes no position parameters, so the floor stays at its default,
    // the middle of the bottom edge; at 90 degrees the floor line stands upright through it
    // and the right half of the picture is reflected onto the left.
    const fs::path output = dir_ / "melt.png";
    const int status = RunProgram({Melt, "-silent", "-profile", profile.string(), picture.string(), "in=0", "out=0",
                                   "-attach", "frei0r.brevan", "1=0.75", "11=1", "-consumer",
                                   "avformat:" + output.string(), "vcodec=png", "pix_fmt=rgba", "mlt_image_format=rgba",
                                   "update=1"},
                                  dir_ / "melt.log");
    ASSERT_EQ(status, 0) << ReadFile(dir_ / "melt.log");
    const std::string expected = FilterWithFfmpeg(picture, "0.5/1|0.75|1|0.5|0.5|1/1/1|1|0|0|0|0.5|1");
    // Reflection Only: 24 rows of the 23 columns left of the line.
    EXPECT_EQ(CoveredPixels(expected), 24 * 23);
    ExpectSameFrame(DecodeRgba(output), expected);
}

// MLT passes no positions, so the floor is moved with Floor X and Floor Y (12 and 13).
TEST_F(FilterHosts, MeltMovesTheFloorWithFloorXAndFloorY) {
    if (Melt.empty()) GTEST_SKIP() << "melt is not installed";
    if (Ffmpeg.empty()) GTEST_SKIP() << "ffmpeg, which makes and reads the test images, is not installed";
    const fs::path picture = WritePicture();
    const fs::path listing = dir_ / "melt-query.log";
    RunProgram({Melt, "-query", "filter=frei0r.brevan"}, listing);
    if (ReadFile(listing).find("Floor Y") == std::string::npos) {
        GTEST_SKIP() << "melt does not list frei0r.brevan with Floor Y (no frei0r support?):\n" << ReadFile(listing);
    }
    const fs::path profile = dir_ / "profile";
    std::ofstream(profile) << "description=brevan test\nframe_rate_num=25\nframe_rate_den=1\nwidth=" << W
                           << "\nheight=" << H
                           << "\nprogressive=1\nsample_aspect_num=1\nsample_aspect_den=1\n"
                              "display_aspect_num=5\ndisplay_aspect_den=4\ncolorspace=709\n";
    const std::string picturePixels = PaddedPicture();
    const auto at = [](const std::string& rgba, int x, int y, int channel) {
        return static_cast<unsigned char>(rgba[(static_cast<size_t>(y) * W + x) * 4 + channel]) + 0;
    };
    struct Case {
        const char* name;
        std::vector<std::string> meltParams;
        std::string filterParams;  // the same for ffmpeg, which passes positions
    };
    const Case cases[] = {
        // The picture's bottom edge, row 24 of 64: the reflection hangs below it.
        {"the floor at the picture's bottom edge", {"13=0.375"}, "0.5/0.375"},
        // An upright floor line at column 30: the picture right of it is reflected onto the left.
        {"an upright floor line moved left",
         {"1=0.75", "11=1", "12=0.375", "13=0.5"},
         "0.375/0.5|0.75|1|0.5|0.5|1/1/1|1|0|0|0|0.5|1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path output = dir_ / "melt.png";
        std::vector<std::string> melt = {Melt,   "-silent", "-profile", profile.string(), picture.string(),
                                         "in=0", "out=0",   "-attach",  "frei0r.brevan"};
        melt.insert(melt.end(), c.meltParams.begin(), c.meltParams.end());
        melt.insert(melt.end(), {"-consumer", "avformat:" + output.string(), "vcodec=png", "pix_fmt=rgba",
                                 "mlt_image_format=rgba", "update=1"});
        ASSERT_EQ(RunProgram(melt, dir_ / "melt.log"), 0) << ReadFile(dir_ / "melt.log");
        const std::string actual = DecodeRgba(output);
        ExpectSameFrame(actual, FilterWithFfmpeg(picture, c.filterParams));
        if (HasFailure()) return;
        // Where the reflection landed: the rows (or columns) it covers.
        int firstRow = H, lastRow = -1, firstColumn = W, lastColumn = -1;
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                // Reflection Only leaves the reflection alone; Composite keeps the picture as it was.
                const bool reflectionOnly = c.meltParams.size() > 1;
                if (at(actual, x, y, 3) == 0 || (!reflectionOnly && at(picturePixels, x, y, 3) != 0)) continue;
                firstRow = std::min(firstRow, y), lastRow = std::max(lastRow, y);
                firstColumn = std::min(firstColumn, x), lastColumn = std::max(lastColumn, x);
            }
        }
        if (c.meltParams.size() == 1) {
            // Below the picture's bottom edge, fading out within its 24 rows, under its columns.
            EXPECT_EQ(firstRow, 24);
            EXPECT_GE(lastRow, 40);
            EXPECT_LT(lastRow, 48);
            EXPECT_EQ(firstColumn, 16);
            EXPECT_EQ(lastColumn, 63);
            // The picture's rows above its last, which is blended with the reflection, are unchanged.
            EXPECT_EQ(actual.substr(0, 23 * W * 4), picturePixels.substr(0, 23 * W * 4));
            // No half transparent row where the picture ends: the pad's first row is no fainter than the next.
            for (int x = 16; x < 64; ++x) {
                if (at(picturePixels, x, 20, 3) == 255) EXPECT_GE(at(actual, x, 24, 3), at(actual, x, 25, 3)) << x;
            }
        } else {
            // Reflection Only, left of the line: the picture's 34 columns right of it, mirrored, reach column 0.
            // As a level floor's reflection starts on the floor's row, this one starts on its column.
            EXPECT_EQ(lastColumn, 30);
            EXPECT_EQ(firstColumn, 0);
            EXPECT_EQ(firstRow, 0);
            EXPECT_EQ(lastRow, 23);
        }
    }
}

TEST_F(FilterHosts, GstreamerRendersWhatFfmpegRenders) {
    if (GstLaunch.empty()) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    if (Ffmpeg.empty()) GTEST_SKIP() << "ffmpeg, which makes and reads the test images, is not installed";
    const fs::path picture = WritePicture();
    const fs::path inspect = dir_ / "gst-inspect.log";
    RunProgram({(fs::path(GstLaunch).parent_path() / "gst-inspect-1.0").string(), "frei0r-filter-brevan"}, inspect);
    if (ReadFile(inspect).find("floor-position-x") == std::string::npos) {
        GTEST_SKIP() << "GStreamer has no frei0r-filter-brevan (gstreamer1.0-plugins-bad missing?):\n"
                     << ReadFile(inspect);
    }
    // GStreamer splits a position into two properties, the second named with a capital Y.
    const fs::path output = dir_ / "gst.png";
    const int status = RunProgram({GstLaunch,
                                   "-q",
                                   "filesrc",
                                   "location=" + picture.string(),
                                   "!",
                                   "pngdec",
                                   "!",
                                   "videoconvert",
                                   "!",
                                   "video/x-raw,format=RGBA",
                                   "!",
                                   "frei0r-filter-brevan",
                                   "floor-position-Y=0.375",
                                   "blur-amount=0.03",
                                   "tint-g=0.5",
                                   "!",
                                   "videoconvert",
                                   "!",
                                   "pngenc",
                                   "!",
                                   "filesink",
                                   "location=" + output.string()},
                                  dir_ / "gst.log");
    ASSERT_EQ(status, 0) << ReadFile(dir_ / "gst.log");
    const std::string expected = FilterWithFfmpeg(picture, "0.5/0.375|0.5|1|0.5|0.5|1/0.5/1|1|0|0.03");
    EXPECT_GT(CoveredPixels(expected), CoveredPixels(PaddedPicture()) + 500);
    ExpectSameFrame(DecodeRgba(output), expected);
}

// The README's frei0r recipes: the commands in its frei0r section's code blocks that start
// with ffmpeg, melt or gst-launch-1.0, continuation lines included.
std::vector<std::string> ReadmeRecipes() {
    std::ifstream readme(fs::path(BREVAN_SOURCE_DIR) / "README.md");
    std::vector<std::string> recipes;
    bool inSection = false, continued = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("## ", 0) == 0) inSection = line.find("frei0r") != std::string::npos;
        if (!inSection || line.rfind("    ", 0) != 0) {
            continued = false;
            continue;
        }
        const std::string command = line.substr(line.find_first_not_of(' '));
        if (continued) {
            recipes.back() += "\n" + line;
        } else if (command.rfind("ffmpeg ", 0) == 0 || command.rfind("melt ", 0) == 0 ||
                   command.rfind("gst-launch-1.0 ", 0) == 0) {
            recipes.push_back(command);
        } else {
            continue;
        }
        continued = !line.empty() && line.back() == '\\';
    }
    return recipes;
}

// Every frei0r recipe of the README, run as written (in a folder holding its inputs: an
// opaque 320 x 240 picture as the sample, a clip of it as in.mp4 and clip.mp4) with
// FREI0R_PATH as the README sets it, puts the floor where the picture ends with no half
// transparent row: the first row past the picture's edge (half height, where each
// recipe puts the floor) is no fainter than the one below it, and no darker once
// composited over a background.
TEST_F(FilterHosts, EveryReadmeRecipeLeavesNoHalfTransparentLineAtTheFloor) {
    if (Ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
    const std::vector<std::string> recipes = ReadmeRecipes();
    ASSERT_GE(recipes.size(), 4u) << "the README's ffmpeg, melt and GStreamer recipes";
    setenv("FREI0R_PATH", (std::string(BREVAN_FREI0R_DIR) + ":/usr/lib/frei0r-1").c_str(), 1);
    setenv("PATH", (fs::path(Ffmpeg).parent_path().string() + ":" + getenv("PATH")).c_str(), 1);

    constexpr int PictureW = 320, PictureH = 240;
    std::string rgba(static_cast<size_t>(PictureW) * PictureH * 4, '\0');
    for (size_t i = 0; i < rgba.size(); i += 4) rgba.replace(i, 4, "\xE0\x78\x28\xFF");
    fs::create_directories(dir_ / "examples");
    fs::rename(WritePicture(rgba, PictureW, PictureH, "opaque"), dir_ / "examples" / "sample.png");
    ASSERT_EQ(RunProgram({Ffmpeg, "-v", "error", "-y", "-loop", "1", "-i", (dir_ / "examples" / "sample.png").string(),
                          "-t", "0.2", "-r", "25", "-pix_fmt", "yuv420p", (dir_ / "in.mp4").string()},
                         dir_ / "clip.log"),
              0)
        << ReadFile(dir_ / "clip.log");
    fs::copy_file(dir_ / "in.mp4", dir_ / "clip.mp4");
    const std::vector<std::string> inputs = {"examples", "in.mp4", "clip.mp4"};

    for (const std::string& recipe : recipes) {
        SCOPED_TRACE(recipe);
        const std::string program = recipe.substr(0, recipe.find(' '));
        if ((program == "melt" && Melt.empty()) || (program == "gst-launch-1.0" && GstLaunch.empty())) continue;
        const fs::path log = dir_ / "recipe.log";
        ASSERT_EQ(RunProgram({"/bin/sh", "-c", "cd '" + dir_.string() + "' && " + recipe}, log), 0) << ReadFile(log);
        // What it wrote: the one new file beside the inputs.
        std::vector<fs::path> written;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            const bool input = std::find(inputs.begin(), inputs.end(), name) != inputs.end();
            if (!input && (entry.path().extension() == ".png" || entry.path().extension() == ".mp4") &&
                name.rfind("opaque", 0) != 0)
                written.push_back(entry.path());
        }
        ASSERT_EQ(written.size(), 1u) << ReadFile(log);
        const std::string out = DecodeRgba(written[0]);
        fs::remove(written[0]);
        const size_t rows = out.size() / (PictureW * 4);
        ASSERT_EQ(out.size(), rows * PictureW * 4);
        ASSERT_TRUE(rows == PictureH || rows == 2 * PictureH) << rows << " rows";
        const int edge = static_cast<int>(rows / 2);
        // Each row's mean alpha and green (the picture's brightest channel but red) over the middle columns.
        const auto mean = [&](int y, int channel) {
            double sum = 0;
            for (int x = 16; x < PictureW - 16; ++x)
                sum += static_cast<unsigned char>(out[(static_cast<size_t>(y) * PictureW + x) * 4 + channel]);
            return sum / (PictureW - 32);
        };
        const double above = mean(edge - 1, 3), first = mean(edge, 3), next = mean(edge + 1, 3);
        // From the picture's last row (blended with the reflection) down, the fade only falls.
        EXPECT_GE(above, first);
        EXPECT_GE(first, next) << "the pad's first row is fainter than the next: a half transparent line";
        EXPECT_GT(first, 0.6 * above);
        if (first == 255) {
            // Laid over a background: no darker than the row below it, give or take the encoder.
            EXPECT_GE(mean(edge, 1) + 3, mean(edge + 1, 1)) << "a dark line at the floor";
            EXPECT_GT(mean(edge - 1, 1) - mean(edge + edge / 4, 1), 5)
                << "no fade: was the result laid over a background?";
        }
    }
}

// FREI0R_PATH as the README sets it keeps the system's frei0r filters beside this one.
TEST_F(FilterHosts, TheReadmesFrei0rPathKeepsTheSystemsFilters) {
    if (Melt.empty()) GTEST_SKIP() << "melt is not installed";
    if (!fs::exists("/usr/lib/frei0r-1")) GTEST_SKIP() << "no system frei0r filters (frei0r-plugins)";
    setenv("FREI0R_PATH", (std::string(BREVAN_FREI0R_DIR) + ":/usr/lib/frei0r-1").c_str(), 1);
    const fs::path listing = dir_ / "melt-filters.log";
    ASSERT_EQ(RunProgram({Melt, "-query", "filters"}, listing), 0);
    const std::string filters = ReadFile(listing);
    if (filters.find("frei0r.brevan") == std::string::npos) GTEST_SKIP() << "melt has no frei0r support";
    size_t count = 0;
    for (size_t at = filters.find("frei0r."); at != std::string::npos; at = filters.find("frei0r.", at + 1)) ++count;
    EXPECT_GT(count, 10u);
    const std::string readme = ReadFile(fs::path(BREVAN_SOURCE_DIR) / "README.md");
    EXPECT_NE(readme.find("export FREI0R_PATH=$PWD/build/frei0r:/usr/lib/frei0r-1"), std::string::npos);
}

}  // namespace
}  // namespace brevan::frei0r::test
