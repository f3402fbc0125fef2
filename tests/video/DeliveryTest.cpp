// How a video output is delivered: the input's audio copied or converted into what each
// container holds, trimmed to the frames rendered; read back by ffprobe.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/cli/CliTestSupport.h"
#include "tests/video/VideoTestSupport.h"

namespace brevan::cli::test {
namespace {

// The seconds from the first audio packet's start to the last one's end.
double AudioSpan(const std::string& path) {
    std::stringstream lines(
        Shell("ffprobe -v error -select_streams a -show_entries packet=pts_time,duration_time "
              "-of csv=p=0 " +
              Quote(path)));
    double first = NAN, end = NAN;
    for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        const double pts = std::stod(line.substr(0, comma)), duration = std::stod(line.substr(comma + 1));
        if (std::isnan(first)) first = pts;
        end = pts + duration;
    }
    return end - first;
}

TEST(Delivery, AudioIsConvertedWhereTheContainerCannotHoldItAndTrimmedToTheFrames) {
    struct Case {
        const char* sourceAudio;
        const char* output;
        const char* audio;  // --audio, or "" for the default
        const char* codec;  // as ffprobe names the output's audio
        const char* note;   // in the error output, or ""
    };
    const Case cases[] = {
        {"-c:a pcm_s16le", "out.mp4", "", "aac", "audio stream 1 (pcm_s16le) is converted to AAC: an mp4 file"},
        {"-c:a pcm_s16le", "out.webm", "", "opus", "is converted to Opus: a webm file cannot hold it"},
        {"-c:a aac", "out.webm", "", "opus", "audio stream 1 (aac) is converted to Opus"},
        {"-c:a aac", "out.mov", "convert", "pcm_s16le", ""},
        {"-c:a aac", "out.mkv", "convert", "pcm_s16le", ""},
        {"-c:a pcm_s16le", "out.mkv", "", "pcm_s16le", ""},  // copied as it is
        {"-c:a aac", "out.mp4", "copy", "aac", ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sourceAudio) + " into " + c.output + " " + c.audio);
        const std::string clip = MakeClip(dir, "clip.mov", "-c:v ffv1", c.sourceAudio);
        std::vector<std::string> args{"render", clip, "-o", dir.file(c.output), "--frames", "4-9", "--keep-size"};
        if (*c.audio != '\0') args.insert(args.end(), {"--audio", c.audio});
        const ToolRun run = RunTool(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(StreamOf(Probe(dir.file(c.output)), "audio")["codec_name"], c.codec);
        if (*c.note != '\0') {
            EXPECT_NE(run.err.find(c.note), std::string::npos) << run.err;
        }
        // Six frames at 12 a second; an encoder's last frame may run a little past.
        EXPECT_NEAR(AudioSpan(dir.file(c.output)), 0.5, 0.03);
    }
}

TEST(Delivery, AudioThatCannotBeCopiedIsRefusedOrLeftOutOnAsking) {
    TempDir dir;
    const std::string clip = MakeClip(dir, "clip.mov", "-c:v ffv1", "-c:a pcm_s16le", 2);
    const ToolRun copy = RunTool({"render", clip, "-o", dir.file("out.mp4"), "--audio", "copy"});
    EXPECT_EQ(copy.exitCode, 1);
    EXPECT_NE(copy.err.find("audio stream 1 (pcm_s16le) cannot be copied: an mp4 file cannot hold it (--audio convert "
                            "makes AAC of it)"),
              std::string::npos)
        << copy.err;
    const ToolRun none = RunTool({"render", clip, "-o", dir.file("quiet.mp4"), "--audio", "none"});
    ASSERT_EQ(none.exitCode, 0) << none.err;
    EXPECT_TRUE(StreamOf(Probe(dir.file("quiet.mp4")), "audio").empty());
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"clip.mov", "quiet.mp4"}));
    const ToolRun images = RunTool({"render", dir.file("none.png"), "-o", dir.file("x.mov"), "--audio", "copy"});
    EXPECT_EQ(images.exitCode, 2);
    EXPECT_NE(images.err.find("--audio is for a video input's audio in a video output"), std::string::npos)
        << images.err;
}

}  // namespace
}  // namespace brevan::cli::test
