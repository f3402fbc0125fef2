// Video in and out of the built `brevan`, on clips made by ffmpeg and outputs read back
// by ffprobe and ffmpeg: the codecs, pixel formats, frame counts, rates and audio each
// output promises, frames equal to the still renders, and failures that leave no file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <regex>

#include "standalone/frames/FrameService.h"
#include "standalone/media/video/VideoCodec.h"
#include "tests/cli/CliTestSupport.h"
#include "tests/video/VideoTestSupport.h"

extern char** environ;

namespace brevan::cli::test {
namespace {

using OIIO::TypeDesc;

// Frame index (0 is the first) of a video, decoded by ffmpeg into a PNG of pixelFormat.
std::string DecodeFrame(const std::string& video, int index, const std::string& pixelFormat, const std::string& png,
                        const std::string& decoder = "") {
    Shell("ffmpeg -v error -y " + decoder + " -i " + Quote(video) + " -vf " +
          Quote("select=eq(n\\," + std::to_string(index) + ")") + " -frames:v 1 -pix_fmt " + pixelFormat + " " +
          Quote(png));
    return png;
}

// "on a 86 x 101 canvas from (-24, 0)" or "86 x 101 pixels from (-24, 0)" in a summary.
struct Placed {
    int width = 0, height = 0, left = 0, top = 0;
};
Placed PlacedIn(const std::string& summary, const std::string& words) {
    std::smatch match;
    Placed placed;
    if (!std::regex_search(summary, match, std::regex("(\\d+) x (\\d+) " + words + " from \\((-?\\d+), (-?\\d+)\\)"))) {
        ADD_FAILURE() << "no \"" << words << "\" in " << summary;
        return placed;
    }
    placed = Placed{std::stoi(match[1]), std::stoi(match[2]), std::stoi(match[3]), std::stoi(match[4])};
    return placed;
}

std::vector<std::string> Outputs(const TempDir& dir, const std::vector<std::string>& inputs) {
    std::vector<std::string> names = dir.names();
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const std::string& n) {
                                   return std::find(inputs.begin(), inputs.end(), n) != inputs.end();
                               }),
                names.end());
    return names;
}

TEST(VideoTool, EachOutputKindHoldsWhatItPromises) {
    struct Case {
        const char* output;
        const char* audio;        // the source's audio, one the container takes
        const char* codec;        // as ffprobe names it
        const char* pixelFormat;  // as ffprobe shows it
        bool alpha;
    };
    const Case cases[] = {
        {"out.mov", "-c:a aac", "prores", "yuva444p12le", true},
        {"out.mkv", "-c:a aac", "ffv1", "bgra", true},
        {"out.webm", "-c:a libopus", "vp9", "yuv420p", true},  // alpha beside the picture, see alpha_mode
        {"out.mp4", "-c:a aac", "h264", "yuv420p", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        TempDir dir;
        const std::string clip = MakeClip(dir, "clip.mkv", "-c:v ffv1 -pix_fmt bgra", c.audio);
        const ToolRun run = RunTool({"render", clip, "-o", dir.file(c.output), "--background", "#FF0000"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.out.find("12 frames rendered to"), std::string::npos) << run.out;
        const Placed canvas = PlacedIn(run.out, "canvas");
        EXPECT_EQ(canvas.width, ClipWidth);
        EXPECT_EQ(canvas.height, 2 * ClipHeight);

        const auto streams = Probe(dir.file(c.output));
        auto video = StreamOf(streams, "video"), audio = StreamOf(streams, "audio");
        EXPECT_EQ(video["codec_name"], c.codec);
        EXPECT_EQ(video["pix_fmt"], c.pixelFormat);
        EXPECT_EQ(video["nb_read_frames"], "12");
        EXPECT_EQ(video["r_frame_rate"], "12/1");
        EXPECT_EQ(video["width"], std::to_string(ClipWidth));
        EXPECT_EQ(video["height"], std::to_string(2 * ClipHeight));
        if (std::string(c.codec) == "vp9") {
            EXPECT_EQ(video["tag:alpha_mode"], "1");
        }
        EXPECT_EQ(audio["codec_name"], std::string(c.audio).find("opus") != std::string::npos ? "opus" : "aac");

        // The alpha ramp of the layer, or the background where the layer is transparent.
        const std::string decoder = std::string(c.codec) == "vp9" ? "-c:v libvpx-vp9" : "";
        const auto frame = ReadStored<uint8_t>(
            DecodeFrame(dir.file(c.output), 0, "rgba", dir.file("frame.png"), decoder));
        ASSERT_EQ(frame.width, ClipWidth);
        const int y = ClipHeight / 2;
        if (c.alpha) {
            EXPECT_LT(frame.at(1, y, 3), 24);
            EXPECT_GT(frame.at(ClipWidth - 2, y, 3), 230);
        } else {
            EXPECT_GT(frame.at(0, y, 0), 230);
            EXPECT_LT(frame.at(0, y, 1), 24);
            EXPECT_LT(frame.at(0, y, 2), 24);
            EXPECT_EQ(frame.at(0, y, 3), 255);
        }
    }
}

TEST(VideoTool, Ffv1FramesEqualThePngRenderOfTheSameFrame) {
    struct Case {
        const char* name;
        const char* video;
        const char* decodedFormat;
        TypeDesc type;  // of the still: more than 8 bits renders at 16
    };
    const Case cases[] = {
        {"clip.mkv", "-c:v ffv1 -pix_fmt bgra", "rgba", TypeDesc::UINT8},
        {"clip.mov", "-c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le", "rgba64be", TypeDesc::UINT16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string clip = MakeClip(dir, c.name, c.video, "-an");
        ASSERT_EQ(RunTool({"render", clip, "-o", dir.file("out.mkv"), "--blur-amount", "3"}).exitCode, 0);
        const ToolRun still = RunTool(
            {"render", clip, "-o", dir.file("still.png"), "--frames", "5", "--blur-amount", "3"});
        ASSERT_EQ(still.exitCode, 0) << still.err;
        DecodeFrame(dir.file("out.mkv"), 4, c.decodedFormat, dir.file("decoded.png"));
        if (c.type == TypeDesc::UINT8) {
            const auto expected = ReadStored<uint8_t>(dir.file("still.png"));
            const auto decoded = ReadStored<uint8_t>(dir.file("decoded.png"));
            EXPECT_EQ(expected.format, c.type);
            ASSERT_EQ(decoded.width, expected.width);
            ASSERT_EQ(decoded.height, expected.height);
            EXPECT_TRUE(decoded.values == expected.values);
        } else {
            const auto expected = ReadStored<uint16_t>(dir.file("still.png"));
            const auto decoded = ReadStored<uint16_t>(dir.file("decoded.png"));
            EXPECT_EQ(expected.format, c.type);
            ASSERT_EQ(decoded.width, expected.width);
            ASSERT_EQ(decoded.height, expected.height);
            EXPECT_TRUE(decoded.values == expected.values);
            EXPECT_LT(expected.at(1, 10, 3), expected.at(ClipWidth - 2, 10, 3)) << "the source's alpha was lost";
        }
    }
}

// Above the floor the result is the layer itself: frame F of the render is frame F of
// the source as ffmpeg decodes it, alpha included, exactly for a lossless 8-bit source,
// within the rounding of two YUV conversions for a deeper one.
template <class T>
void ExpectTopHalfIsTheSource(const std::string& rendered, const std::string& source, int tolerance) {
    const auto out = ReadStored<T>(rendered);
    const auto in = ReadStored<T>(source);
    ASSERT_EQ(out.height, 2 * ClipHeight);
    ASSERT_EQ(in.height, ClipHeight);
    int compared = 0;
    for (int y = 0; y < ClipHeight; ++y)
        for (int x = 0; x < ClipWidth; ++x) {
            ASSERT_NEAR(out.at(x, y, 3), in.at(x, y, 3), tolerance) << x << "," << y;
            if (in.at(x, y, 3) < 4 * tolerance + 4) continue;  // colour under no alpha is anything
            for (int ch = 0; ch < 3; ++ch) ASSERT_NEAR(out.at(x, y, ch), in.at(x, y, ch), tolerance) << x << "," << y;
            ++compared;
        }
    EXPECT_GT(compared, ClipWidth * ClipHeight / 2);
}

TEST(VideoTool, FramesCountFromOneAndEachFrameIsItsOwn) {
    struct Case {
        const char* name;
        const char* video;
        bool deep;      // decoded at 16 bits
        int tolerance;  // in the file's channel values
    };
    const Case cases[] = {
        {"clip.mkv", "-c:v ffv1 -pix_fmt bgra", false, 0},
        {"clip.mov", "-c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le", true, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string clip = MakeClip(dir, c.name, c.video, "-an");
        const ToolRun run = RunTool({"render", clip, "-o", dir.file("f.%04d.png"), "--frames", "1-3"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        for (int frame = 1; frame <= 3; ++frame) {
            SCOPED_TRACE(frame);
            const std::string rendered = dir.file("f.000" + std::to_string(frame) + ".png");
            const std::string source = DecodeFrame(clip, frame - 1, c.deep ? "rgba64be" : "rgba",
                                                   dir.file("source.png"));
            if (c.deep) {
                ExpectTopHalfIsTheSource<uint16_t>(rendered, source, c.tolerance);
            } else {
                ExpectTopHalfIsTheSource<uint8_t>(rendered, source, c.tolerance);
            }
        }
    }
}

TEST(VideoTool, KeyframesAcrossAClipPlaceEachFrameOnOneCanvas) {
    TempDir dir;
    const std::string clip = LosslessClip(dir);
    const std::vector<std::string> angle = {"--reflection-angle", "0@1,40@12"};
    auto render = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"render", clip});
        args.insert(args.end(), angle.begin(), angle.end());
        return RunTool(args);
    };
    const ToolRun video = render({"-o", dir.file("out.mkv")});
    ASSERT_EQ(video.exitCode, 0) << video.err;
    const Placed canvas = PlacedIn(video.out, "canvas");
    EXPECT_GT(canvas.width, ClipWidth) << "the turned reflection widens the canvas";
    // Its frames as an image sequence lie on the same canvas.
    const ToolRun sequence = render({"-o", dir.file("seq.%04d.png")});
    ASSERT_EQ(sequence.exitCode, 0) << sequence.err;
    const Placed sequenceCanvas = PlacedIn(sequence.out, "canvas");
    EXPECT_EQ(std::make_pair(sequenceCanvas.left, sequenceCanvas.top), std::make_pair(canvas.left, canvas.top));
    for (const int frame : {1, 6, 12}) {
        SCOPED_TRACE(frame);
        const ToolRun still = render({"-o", dir.file("still.png"), "--frames", std::to_string(frame)});
        ASSERT_EQ(still.exitCode, 0) << still.err;
        const Placed placed = PlacedIn(still.out, "pixels");
        const auto expected = ReadStored<uint8_t>(dir.file("still.png"));
        const auto decoded = ReadStored<uint8_t>(
            DecodeFrame(dir.file("out.mkv"), frame - 1, "rgba", dir.file("decoded.png")));
        ASSERT_EQ(decoded.width, canvas.width);
        ASSERT_EQ(decoded.height, canvas.height);
        const int dx = placed.left - canvas.left, dy = placed.top - canvas.top;
        ASSERT_GE(dx, 0);
        ASSERT_GE(dy, 0);
        ASSERT_LE(dx + expected.width, canvas.width);
        ASSERT_LE(dy + expected.height, canvas.height);
        for (int y = 0; y < canvas.height; ++y)
            for (int x = 0; x < canvas.width; ++x) {
                const bool inside = x >= dx && x < dx + expected.width && y >= dy && y < dy + expected.height;
                for (int ch = 0; ch < 4; ++ch) {
                    const int want = inside ? expected.at(x - dx, y - dy, ch) : 0;
                    ASSERT_EQ(decoded.at(x, y, ch), want) << x << "," << y << " channel " << ch;
                }
            }
        char name[32];
        std::snprintf(name, sizeof name, "seq.%04d.png", frame);
        EXPECT_TRUE(ReadStored<uint8_t>(dir.file(name)).values == decoded.values) << name;
    }
}

// The MD5 of each decoded frame of a video (its container differs from run to run).
std::string FrameSums(const std::string& video) {
    return Shell("ffmpeg -v error -i " + Quote(video) + " -map 0:v -f framemd5 -");
}

// The frames of a video rendered at once are as many as --max-memory holds at each
// frame's estimate, up to --jobs; the video is the same however many.
TEST(VideoTool, FramesAtOnceAreAsManyAsTheMemoryHolds) {
    TempDir dir;
    const std::string clip = LosslessClip(dir);
    const ToolRun free = RunTool({"render", clip, "-o", dir.file("free.mkv"), "--jobs", "4", "--no-audio"});
    ASSERT_EQ(free.exitCode, 0) << free.err;
    ASSERT_NE(free.out.find(", 4 jobs)"), std::string::npos) << free.out;
    const Placed canvas = PlacedIn(free.out, "canvas");
    const uint64_t frame = FrameByteCount(PixelDepth::Depth8, uint64_t{ClipWidth} * ClipHeight,
                                          static_cast<uint64_t>(canvas.width) * static_cast<uint64_t>(canvas.height));
    const struct {
        uint64_t memory;
        const char* jobs;
    } cases[] = {{frame, ", 1 job)"}, {2 * frame + frame / 2, ", 2 jobs)"}, {3 * frame, ", 3 jobs)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.memory);
        const ToolRun run = RunTool({"render", clip, "-o", dir.file("held.mkv"), "--jobs", "4", "--no-audio",
                                     "--max-memory", std::to_string(c.memory)});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.out.find(c.jobs), std::string::npos) << run.out;
        EXPECT_EQ(FrameSums(dir.file("held.mkv")), FrameSums(dir.file("free.mkv")));
    }
}

TEST(VideoTool, ImagesIntoVideoTakeTheFrameRateAndAudioCanBeLeftOut) {
    TempDir dir;
    Shell("ffmpeg -v error -f lavfi -i testsrc2=s=64x48 -frames:v 3 -start_number 1 " +
          Quote(dir.file("seq.%02d.png")));
    const ToolRun images = RunTool({"render", dir.file("seq.%02d.png"), "-o", dir.file("images.mov"), "--fps", "25"});
    ASSERT_EQ(images.exitCode, 0) << images.err;
    auto streams = Probe(dir.file("images.mov"));
    EXPECT_EQ(StreamOf(streams, "video")["r_frame_rate"], "25/1");
    EXPECT_EQ(StreamOf(streams, "video")["nb_read_frames"], "3");
    EXPECT_TRUE(StreamOf(streams, "audio").empty());

    const std::string clip = LosslessClip(dir);
    const ToolRun quiet = RunTool({"render", clip, "-o", dir.file("quiet.mkv"), "--no-audio"});
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
    streams = Probe(dir.file("quiet.mkv"));
    EXPECT_EQ(StreamOf(streams, "video")["nb_read_frames"], "12");
    EXPECT_TRUE(StreamOf(streams, "audio").empty());
}

TEST(VideoTool, ACutShortInputFailsNamingTheFrameAndLeavesNoFile) {
    TempDir dir;
    const std::string clip = MakeClip(dir, "clip.mov", "-c:v prores_ks -profile:v 4444 -movflags +faststart",
                                      "-c:a aac", 24);
    fs::resize_file(clip, fs::file_size(clip) / 2);
    for (const char* output : {"out.mkv", "out.mov"}) {
        const ToolRun run = RunTool({"render", clip, "-o", dir.file(output)});
        EXPECT_EQ(run.exitCode, 1) << run.out;
        EXPECT_TRUE(std::regex_search(run.err, std::regex("frame [0-9]+ of " + clip + ": .*(cut short|damaged)")))
            << run.err;
        EXPECT_EQ(Outputs(dir, {"clip.mov"}), std::vector<std::string>{}) << output;
    }
}

// A stream whose picture changes size half way (two H.264 parts joined): the failure names
// the first frame of the new size, and the count given is the frames left on disk.
TEST(VideoTool, ASizeChangeMidStreamFailsAtItsFrameCountingWhatWasWritten) {
    TempDir dir;
    const std::string first = dir.file("first.ts"), second = dir.file("second.ts"), both = dir.file("both.mkv");
    Shell("ffmpeg -v error -y -f lavfi -i testsrc=s=64x48:r=12 -frames:v 12 -c:v libx264 " + Quote(first));
    Shell("ffmpeg -v error -y -f lavfi -i testsrc=s=80x48:r=12 -frames:v 12 -c:v libx264 " + Quote(second));
    Shell("ffmpeg -v error -y -i " + Quote("concat:" + first + "|" + second) + " -c copy " + Quote(both));
    const ToolRun run = RunTool({"render", both, "-o", dir.file("out.%04d.png"), "--frames", "1-24"});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.err.find("frame 13 of " + dir.file("both.mkv") +
                           ": the picture changes size from 64 x 48 to 80 x 48"),
              std::string::npos)
        << run.err;
    size_t written = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) written += entry.path().extension() == ".png" ? 1 : 0;
    EXPECT_LE(written, 12u);  // those not yet started when the failure came are not rendered
    EXPECT_NE(run.err.find(std::to_string(written) + " of 24 frames were written before the failure"),
              std::string::npos)
        << run.err;
}

TEST(VideoTool, AnInterruptedRunLeavesNoFile) {
    TempDir dir;
    const std::string clip = LosslessClip(dir);
    // A long run: the clip's first frame, blurred, over and over.
    std::vector<std::string> args = {
        BREVAN_TOOL_PATH, "render", dir.file("still.png"), "-o", dir.file("out.mkv"), "--frames", "1-100000",
        "--jobs",         "1",      "--blur-amount",       "8"};
    DecodeFrame(clip, 0, "rgba", dir.file("still.png"));
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Wait for the video to be under way, under its temporary name.
    bool started = false;
    while (!started) {
        for (const std::string& name : dir.names()) started = started || name.find("out.mkv.") != std::string::npos;
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the run ended before it could be interrupted";
    }
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT);
    EXPECT_EQ(Outputs(dir, {"clip.mkv", "still.png"}), std::vector<std::string>{});
}

TEST(VideoTool, WhatCannotBeDoneIsRefusedBeforeStarting) {
    TempDir dir;
    const std::string clip = LosslessClip(dir);
    struct Case {
        std::vector<std::string> args;  // after INPUT
        std::string input;              // "": the clip
        const char* says;
    };
    const Case cases[] = {
        {{"-o", dir.file("one.png")}, "", "is a video of 12 frames"},
        {{"-o", dir.file("f.%04d.png"), "--frames", "0-2"}, "", "count from 1"},
        {{"-o", dir.file("f.%04d.png"), "--frames", "10-13"}, "", "has 12 frames (1-12), not frame 13"},
        {{"-o", dir.file("out.%04d.mov")}, "", "frame number placeholder"},
        {{"-o", dir.file("out.mkv")}, dir.file("clip.%04d.mkv"), "frame number placeholder"},
        {{"-o", dir.file("out.webm"), "--codec", "prores"}, "", "cannot hold ProRes 4444"},
        {{"-o", dir.file("out.mkv"), "--codec", "mpeg2"},
         "",
         "--codec mpeg2: choose prores, prores-4444xq, prores-422hq, dnxhr-hq, dnxhr-hqx, dnxhr-444, ffv1, vp9, h264 "
         "or h265"},
        {{"-o", dir.file("out.mxf")}, "", "choose one with --codec"},
        {{"-o", dir.file("out.mkv"), "--fps", "30"}, "", "a video keeps its own frame rate"},
        {{"-o", dir.file("f.%04d.png"), "--codec", "ffv1"}, "", "--codec is for video outputs"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"render", c.input.empty() ? clip : c.input};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, 2) << c.says << "\n" << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(Outputs(dir, {"clip.mkv"}), std::vector<std::string>{}) << c.says;
    }
}

void Store(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The packet timestamps of a file's video, as ffprobe lists them.
std::string VideoTimestamps(const std::string& path) {
    return Shell("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 " + Quote(path));
}

// The frames of a video are its packets: a header's duration claiming more, or a file
// whose packets stop before its duration does, is named as cut short before anything is
// rendered; gaps in the timestamps are frames that are not there.
TEST(VideoTool, FramesAreCountedFromThePacketsNotTheHeader) {
    TempDir dir;
    const std::string whole = MakeClip(dir, "whole.mkv", "-c:v ffv1 -pix_fmt bgra", "-an");
    const std::string bytes = Slurp(whole);
    // The segment's Duration, milliseconds as a big-endian double, claiming a billion.
    const size_t duration = bytes.find("\x44\x89\x88");
    ASSERT_NE(duration, std::string::npos);
    const double billion = 1e9;
    uint64_t bits = 0;
    std::memcpy(&bits, &billion, sizeof bits);
    std::string claim = bytes;
    for (int b = 0; b < 8; ++b) claim[duration + 3 + b] = static_cast<char>(bits >> (56 - 8 * b));
    Store(dir.file("claim.mkv"), claim);
    // Cut where the block of the last frame starts.
    const std::string positions = Shell("ffprobe -v error -select_streams v -show_entries packet=pos -of csv=p=0 " +
                                        Quote(whole));
    const size_t lastFrame = std::stoull(positions.substr(positions.rfind('\n', positions.size() - 2) + 1));
    Store(dir.file("cut.mkv"), bytes.substr(0, bytes.rfind('\xa3', lastFrame)));
    // 24 frames less every fifth: 20 frames, at a variable rate.
    Shell(
        "ffmpeg -v error -f lavfi -i testsrc2=s=64x48:r=12:d=2 -vf \"select='not(eq(mod(n\\,5)\\,4))'\" "
        "-vsync vfr -c:v ffv1 " +
        Quote(dir.file("vfr.mkv")));

    struct Case {
        const char* input;
        std::vector<std::string> args;
        int exitCode;
        std::string says;    // in the error output, or the summary
        const char* frames;  // in the output; null: no output
    };
    const Case cases[] = {
        {"claim.mkv",
         {},
         1,
         "cannot read frame 13 of " + dir.file("claim.mkv") +
             ": the file is cut short: its packets end at 1.000 s, before the 1000000.000 s its header gives "
             "(--frames 1-12 renders the frames it holds)",
         nullptr},
        {"claim.mkv", {"--frames", "1-12"}, 0, "12 frames rendered", "12"},
        {"cut.mkv",
         {},
         1,
         "cannot read frame 12 of " + dir.file("cut.mkv") + ": the file is cut short: its packets end at",
         nullptr},
        {"vfr.mkv", {}, 0, "20 frames rendered", "20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::vector<std::string> args = {"render", dir.file(c.input), "-o", dir.file("out.mkv")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE((c.exitCode == 0 ? run.out : run.err).find(c.says), std::string::npos) << run.out << run.err;
        if (c.frames == nullptr) {
            EXPECT_FALSE(fs::exists(dir.file("out.mkv")));
            continue;
        }
        EXPECT_EQ(StreamOf(Probe(dir.file("out.mkv")), "video")["nb_read_frames"], c.frames);
        if (std::string(c.input) == "vfr.mkv") {
            EXPECT_EQ(VideoTimestamps(dir.file("out.mkv")), VideoTimestamps(dir.file("vfr.mkv")));
        }
        fs::remove(dir.file("out.mkv"));
    }
}

// FFV1 cuts a frame into as many slices as its size allows, down to a single pixel.
TEST(VideoTool, Ffv1TakesCanvasesOfAnySize) {
    for (const auto& [width, height] : {std::pair{1, 1}, std::pair{3, 3}, std::pair{2, 5}}) {
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        SCOPED_TRACE(size);
        TempDir dir;
        const std::string clip = MakeClip(dir, "clip.mkv", "-c:v ffv1 -pix_fmt bgra -s " + size, "-an", 3);
        const ToolRun run = RunTool({"render", clip, "-o", dir.file("out.mkv"), "--keep-size"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        auto video = StreamOf(Probe(dir.file("out.mkv")), "video");
        EXPECT_EQ(video["width"], std::to_string(width));
        EXPECT_EQ(video["height"], std::to_string(height));
        EXPECT_EQ(video["nb_read_frames"], "3");
    }
}

// 143 bytes of PNG whose header claims width x height, with no rows behind it.
std::string PngClaiming(uint32_t width, uint32_t height) {
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        uint32_t crc = 0xFFFFFFFFu;
        for (unsigned char b : type + data) {
            crc ^= b;
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc ^ 0xFFFFFFFFu);
    };
    return "\x89PNG\r\n\x1a\n" + chunk("IHDR", be32(width) + be32(height) + std::string{8, 2, 0, 0, 0}) +
           chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

// The most address space this process has held, in bytes.
uint64_t PeakAddressSpace() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmPeak:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

// Claims in a file's header beyond the limits, or beyond the file, are refused from the
// header: a picture too large before the probe of the streams, which decodes a frame
// (here 363 MB of it), a sample table larger than its box before FFmpeg allocates it.
// The reader runs in a child, whose address space may not grow by 64 MiB once FFmpeg is
// loaded.
TEST(VideoLimitsDeathTest, ClaimsBeyondTheLimitsOrTheFileAreRefusedBeforeTheirMemoryIsTaken) {
    TempDir dir;
    const std::string small = MakeClip(dir, "small.mkv", "-c:v ffv1", "-an", 1);
    Store(dir.file("claim.png"), PngClaiming(11000, 11000));
    const std::string claim = dir.file("claim.mov");  // PNG frames in a QuickTime file, 11000 x 11000
    Shell("ffmpeg -v error -c:v png -i " + Quote(dir.file("claim.png")) + " -c:v copy " + Quote(claim));
    // A table of chunk offsets claiming 235802126 of them, 1.9 GB in FFmpeg's memory.
    std::string mp4 = Slurp(MakeClip(dir, "table.mp4", "-c:v libx264 -pix_fmt yuv420p", "-an", 3));
    const size_t table = mp4.find("stco");
    ASSERT_NE(table, std::string::npos);
    mp4.replace(table + 8, 4, "\x0e\x0e\x0e\x0e");
    Store(dir.file("table.mp4"), mp4);

    struct Case {
        std::string file;
        ReadLimits limits;
        const char* says;  // a pattern
    };
    const Case cases[] = {
        {claim,
         {uint64_t{1} << 28, uint64_t{64} << 20},
         "11000 x 11000 pixels need .*, more than the 64.0 MiB a frame may use \\(--max-memory\\)"},
        {claim,
         {uint64_t{1} << 20, UINT64_MAX},
         "11000 x 11000 pixels is more than the limit of 1048576 pixels \\(--max-pixels\\)"},
        {dir.file("table.mp4"), {}, "its \"stco\" table claims 235802126 entries, more than the file holds"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                std::string why;
                OpenVideoFile(small, &why);  // loads the video module and FFmpeg's libraries
                const uint64_t before = PeakAddressSpace();
                const std::unique_ptr<VideoReader> reader = OpenVideoFile(c.file, &why, c.limits);
                const uint64_t grown = PeakAddressSpace() - before;
                std::fprintf(stderr, "%s; %llu MiB taken\n", reader ? "opened" : why.c_str(),
                             static_cast<unsigned long long>(grown >> 20));
                std::fflush(stderr);
                std::_Exit(grown < (uint64_t{64} << 20) ? 0 : 1);
            },
            testing::ExitedWithCode(0), c.says);
    }
    // The tool hands its limits to the reader, which refuses the file before any frame.
    const ToolRun run = RunTool({"render", claim, "-o", dir.file("out.mkv"), "--max-memory", "64M"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("cannot read " + claim + ": 11000 x 11000 pixels need"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace brevan::cli::test
