// How a video output is delivered: the input's audio copied or converted into what each
// container holds, trimmed to the frames rendered; each codec in the profile and at the
// rate asked, in the containers that hold it; read back by ffprobe.
#include <gtest/gtest.h>

#include <cmath>

#include "standalone/media/video/CodecChoice.h"
#include "standalone/media/video/VideoCodec.h"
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
    // NaN stands for "no packet seen yet". With no audio packets both stay NaN, the result is NaN,
    // and EXPECT_NEAR fails on it, so a file without sound cannot pass for a short one.
    double first = NAN, end = NAN;
    for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        // One line is "start,duration" in seconds. std::stod throws on text that is not a number,
        // such as N/A, so a packet without a time ends the test instead of being counted as zero.
        const double pts = std::stod(line.substr(0, comma)), duration = std::stod(line.substr(comma + 1));
        if (std::isnan(first)) first = pts;
        // The last packet listed sets the end, not the latest one, so this relies on audio packets
        // coming in time order. Packets at 0.00 and 0.25, each lasting 0.25, give 0.5.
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
    // The default copies what the container holds and converts the rest: the same pcm_s16le
    // becomes AAC in mp4 and Opus in webm but stays as it is in mkv. An explicit "convert" makes
    // PCM of AAC even where a copy would do.
    const Case cases[] = {
        {"-c:a pcm_s16le", "out.mp4", "", "aac", "audio stream 1 (pcm_s16le) is converted to AAC: an mp4 file"},
        {"-c:a pcm_s16le", "out.webm", "", "opus", "is converted to Opus: a webm file cannot hold it"},
        {"-c:a aac", "out.webm", "", "opus", "audio stream 1 (aac) is converted to Opus"},
        {"-c:a aac", "out.mov", "convert", "pcm_s16le", ""},
        {"-c:a aac", "out.mkv", "convert", "pcm_s16le", ""},
        {"-c:a pcm_s16le", "out.mkv", "", "pcm_s16le", ""},  // copied as it is
        {"-c:a aac", "out.mp4", "copy", "aac", ""},
    };
    // All rows share this directory and some share an output name, so a later row writes over an
    // earlier one's file. The exit code is asserted before the file is probed, which keeps a
    // failed run from being judged by an older output.
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sourceAudio) + " into " + c.output + " " + c.audio);
        const std::string clip = MakeClip(dir, "clip.mov", "-c:v ffv1", c.sourceAudio);
        // Both ends of --frames count, so 4-9 is six frames. Starting past frame 1 means the sound
        // has to be cut at the front as well as at the end.
        std::vector<std::string> args{"render", clip, "-o", dir.file(c.output), "--frames", "4-9", "--keep-size"};
        // Leaving the option out, rather than passing an empty value, is what exercises the tool's
        // default.
        if (*c.audio != '\0') args.insert(args.end(), {"--audio", c.audio});
        const ToolRun run = RunTool(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(StreamOf(Probe(dir.file(c.output)), "audio")["codec_name"], c.codec);
        // An empty note means the row makes no claim about the error output, not that the output
        // must be empty.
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
    // Refused as asked before any frame is rendered: nothing is written, not even a
    // temporary file.
    const struct {
        const char* output;
        const char* refusal;  // after the stream's name
    } refused[] = {
        {"out.mp4", "an mp4 file cannot hold it (--audio convert makes AAC of it)"},
        {"out.webm", "a webm file cannot hold it (--audio convert makes Opus of it)"},
    };
    for (const auto& [output, refusal] : refused) {
        // The default converts this same PCM for both containers; asking for "copy" outright turns
        // that into a usage error, exit code 2.
        const ToolRun copy = RunTool({"render", clip, "-o", dir.file(output), "--audio", "copy"});
        EXPECT_EQ(copy.exitCode, 2) << output;
        EXPECT_NE(copy.err.find("brevan: cannot write " + dir.file(output) +
                                ": audio stream 1 (pcm_s16le) cannot be copied: " + refusal),
                  std::string::npos)
            << copy.err;
    }
    const ToolRun none = RunTool({"render", clip, "-o", dir.file("quiet.mp4"), "--audio", "none"});
    ASSERT_EQ(none.exitCode, 0) << none.err;
    EXPECT_TRUE(StreamOf(Probe(dir.file("quiet.mp4")), "audio").empty());
    // The names come sorted and must match exactly, so a refused output or a left-over temporary
    // would show up here. quiet.mp4 is there because the run without audio succeeded.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"clip.mov", "quiet.mp4"}));
    // none.png is never made, yet the message expected is about --audio: the misuse of the option
    // has to be reported ahead of the missing input.
    const ToolRun images = RunTool({"render", dir.file("none.png"), "-o", dir.file("x.mov"), "--audio", "copy"});
    EXPECT_EQ(images.exitCode, 2);
    EXPECT_NE(images.err.find("--audio is for a video input's audio in a video output"), std::string::npos)
        << images.err;
}

// Each codec's row names the containers that hold it: the muxer must take it in every
// one of them, or the help and the refusals promise what the files cannot do.
TEST(Delivery, EveryContainerACodecIsListedForHoldsIt) {
    // Walking the tool's own table means a codec or container added to it is tested without a
    // change here.
    for (const VideoCodecChoice& choice : VideoCodecChoices()) {
        for (const std::string& container : choice.containers) {
            EXPECT_EQ(CheckVideoOutput("out" + container, choice.name), "") << choice.name << " in " << container;
        }
    }
    const ToolRun help = RunTool({"render", "--help"});
    // The newline in the first line pins vp9 as the last codec listed for webm. The mov line is
    // left open, so more codecs may follow there.
    EXPECT_NE(help.out.find("  .webm  vp9\n"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("  .mov   prores, prores-4444xq, prores-422hq, dnxhr-hq"), std::string::npos) << help.out;
}

TEST(Delivery, EachCodecIsWrittenWithTheProfileAndRateAsked) {
    TempDir dir;
    const std::string clip = dir.file("clip.mkv");
    // 256 x 120 is the smallest picture the DNxHR HQ refusal in the next test allows, which keeps
    // the clip small while --keep-size still leaves the DNxHR row a size it can take.
    Shell("ffmpeg -v error -y -f lavfi -i testsrc2=s=256x120:r=12 -frames:v 2 -c:v ffv1 " + Quote(clip));
    struct Case {
        std::vector<std::string> args;
        const char* output;
        std::map<std::string, std::string> probed;  // of the video stream
    };
    // The two --crf rows only check the codec here; their effect is judged by file size after the
    // loop.
    const Case cases[] = {
        {{"--codec", "h265"}, "h265.mp4", {{"codec_name", "hevc"}, {"codec_tag_string", "hvc1"}}},
        {{"--codec", "dnxhr-hqx"}, "dnxhr.mov", {{"codec_name", "dnxhd"}, {"profile", "DNXHR HQX"}}},
        {{"--codec", "prores-422hq"},
         "hq.mov",
         {{"codec_name", "prores"}, {"profile", "HQ"}, {"pix_fmt", "yuv422p10le"}}},
        {{"--codec", "prores-4444xq"}, "xq.mov", {{"profile", "XQ"}}},
        {{"--crf", "45"}, "rough.mp4", {{"codec_name", "h264"}}},
        {{"--crf", "5"}, "fine.mp4", {{"codec_name", "h264"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> args{"render", clip, "-o", dir.file(c.output), "--keep-size"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = RunTool(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string probed = ProbeEntries(dir.file(c.output),
                                                "stream=codec_name,codec_tag_string,profile,pix_fmt");
        // The newline closes the value, so "profile=HQ" is not satisfied by "profile=HQX".
        for (const auto& [key, value] : c.probed) {
            EXPECT_NE(probed.find(key + "=" + value + "\n"), std::string::npos) << key << "\n" << probed;
        }
    }
    // A lower CRF means finer quality and more bytes. Were the option ignored, both files would be
    // about the same size and the doubled one could not be the smaller.
    EXPECT_LT(fs::file_size(dir.file("rough.mp4")) * 2, fs::file_size(dir.file("fine.mp4")));
}

TEST(Delivery, ACodecTheContainerOrTheCanvasCannotTakeIsRefusedSayingWhy) {
    TempDir dir;
    const std::string clip = MakeClip(dir, "clip.mkv", "-c:v ffv1", "-an", 2);
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    };
    // Code 2 is for what the command line alone shows to be wrong, code 1 for the canvas, whose
    // size comes from the clip. The --crf 20 row names no codec, so its message also shows ProRes
    // 4444 as the mov default, and 52 is one past H.264's limit.
    const Case cases[] = {
        {{"-o", dir.file("out.mp4"), "--codec", "ffv1"},
         2,
         "an mp4 file cannot hold FFV1 video (.mkv, .avi, .nut files can)"},
        {{"-o", dir.file("out.webm"), "--codec", "h265"}, 2, "a webm file cannot hold H.265 video"},
        {{"-o", dir.file("out.mov"), "--codec", "h266"}, 2, "--codec h266: choose prores, prores-4444xq"},
        {{"-o", dir.file("out.mov"), "--crf", "20"}, 2, "--crf is for vp9, h264 or h265: ProRes 4444 has no rate"},
        {{"-o", dir.file("out.mp4"), "--crf", "52"}, 2, "--crf 52: H.264 takes 0 to 51"},
        {{"-o", dir.file("out.mp4"), "--bitrate", "fast"}, 2, "--bitrate fast: give bits a second"},
        {{"-o", dir.file("out.mov"), "--codec", "dnxhr-hq", "--keep-size"},
         1,
         "DNxHR HQ takes pictures of at least 256 x 120 pixels, not the 64 x 48 canvas"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"render", clip};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.back());
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    // Holds for every row, the one with exit code 1 included: a refusal leaves neither an output
    // nor a temporary beside the clip.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"clip.mkv"});
}

}  // namespace
}  // namespace brevan::cli::test
