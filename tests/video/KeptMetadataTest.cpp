// What an output keeps of its input beside the pixels: a video's tags and timecode, an
// image's header fields, compression and extra channels, each read back by ffprobe or
// OpenImageIO; and what cannot be kept refused by name.
#include <gtest/gtest.h>

#include "tests/cli/CliTestSupport.h"
#include "tests/video/VideoTestSupport.h"

namespace brevan::cli::test {
namespace {

using OIIO::TypeDesc;

TEST(KeptMetadata, ATimecodeAndTitleReachEveryContainerMovedOnByTheFirstFrame) {
    TempDir dir;
    const std::string clip = MakeClip(dir, "clip.mov", "-c:v ffv1 -timecode 01:00:00:00 -metadata title=Shot", "-an",
                                      4);
    for (const char* output : {"out.mov", "out.mp4", "out.mkv"}) {
        SCOPED_TRACE(output);
        const ToolRun run = RunTool({"render", clip, "-o", dir.file(output), "--frames", "3-4", "--keep-size"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string tags = ProbeEntries(dir.file(output), "format_tags=title:stream_tags=timecode");
        EXPECT_NE(tags.find("TAG:title=Shot"), std::string::npos) << tags;
        // Frame 3 is two frames after the source's first.
        EXPECT_NE(tags.find("=01:00:00:02"), std::string::npos) << tags;
        EXPECT_EQ(tags.find("01:00:00:00"), std::string::npos) << tags;
    }
}

// Frames of a video written as images keep its title and each its own timecode, where
// the format's header holds them.
TEST(KeptMetadata, AVideosTitleAndTimecodeReachEachFrameWrittenAsAnImage) {
    TempDir dir;
    const std::string clip = MakeClip(dir, "clip.mov", "-c:v ffv1 -timecode 01:00:59:11 -metadata title=Shot", "-an",
                                      4);
    for (const char* extension : {"exr", "tif"}) {
        SCOPED_TRACE(extension);
        const std::string pattern = dir.file(std::string("f.%04d.") + extension);
        const ToolRun run = RunTool({"render", clip, "-o", pattern, "--frames", "2-3", "--keep-size"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // Frame 2 is one after the source's first, which is the last of its second at 12 a second.
        const std::pair<int, const char*> expected[] = {{2, "01:01:00:00"}, {3, "01:01:00:01"}};
        for (const auto& [frame, timecode] : expected) {
            char name[32];
            std::snprintf(name, sizeof name, "f.%04d.%s", frame, extension);
            const OIIO::ImageSpec header = [&] {
                auto in = OIIO::ImageInput::open(dir.file(name));
                EXPECT_TRUE(in) << OIIO::geterror();
                return in ? in->spec() : OIIO::ImageSpec();
            }();
            EXPECT_EQ(header.get_string_attribute("ImageDescription"), "Shot") << name;
            if (std::string(extension) != "exr") continue;  // TIFF has no timecode field
            unsigned words[2] = {};
            ASSERT_TRUE(header.getattribute("smpte:TimeCode", OIIO::TypeTimeCode, words)) << name;
            // Binary-coded decimal, frames in the lowest byte.
            char text[16];
            std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x", words[0] >> 24 & 0x3f, words[0] >> 16 & 0x7f,
                          words[0] >> 8 & 0x7f, words[0] & 0x3f);
            EXPECT_EQ(std::string(text), timecode) << name;
        }
    }
}

// A half RGBA picture with a float depth channel and the fields a shot carries.
std::string MakeShotExr(const TempDir& dir, const std::string& name) {
    const std::string path = dir.file(name);
    auto out = OIIO::ImageOutput::create(path);
    EXPECT_TRUE(out);
    if (!out) return path;
    constexpr int Width = 8, Height = 4;
    OIIO::ImageSpec header(Width, Height, 5, TypeDesc::HALF);
    header.channelnames = {"R", "G", "B", "A", "Z"};
    header.channelformats = {TypeDesc::HALF, TypeDesc::HALF, TypeDesc::HALF, TypeDesc::HALF, TypeDesc::FLOAT};
    header.alpha_channel = 3;
    const int fps[2] = {25, 1};
    header.attribute("FramesPerSecond", TypeDesc::TypeRational, fps);
    header.attribute("Copyright", "Brevan Pictures");
    header.attribute("ImageDescription", "plate 12");
    header.attribute("shotName", "sh010");
    header.attribute("lensSqueeze", 1.5f);
    header.attribute("compression", "piz");
    EXPECT_TRUE(out->open(path, header)) << out->geterror();
    std::vector<float> pixels;
    for (int p = 0; p < Width * Height; ++p) pixels.insert(pixels.end(), {0.5f, 0.25f, 0.125f, 1.0f, 1000.0f + p});
    EXPECT_TRUE(out->write_image(TypeDesc::FLOAT, pixels.data())) << out->geterror();
    EXPECT_TRUE(out->close());
    return path;
}

OIIO::ImageSpec HeaderOf(const std::string& path) {
    auto in = OIIO::ImageInput::open(path);
    EXPECT_TRUE(in) << OIIO::geterror();
    return in ? in->spec() : OIIO::ImageSpec();
}

TEST(KeptMetadata, AnExrKeepsItsFieldsCompressionAndDepthWhereThePixelsAreTheLayers) {
    TempDir dir;
    const std::string shot = MakeShotExr(dir, "shot.exr");
    const ToolRun run = RunTool({"render", shot, "-o", dir.file("kept.exr"), "--keep-size"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const OIIO::ImageSpec kept = HeaderOf(dir.file("kept.exr"));
    EXPECT_EQ(kept.get_string_attribute("compression"), "piz");
    EXPECT_EQ(kept.get_string_attribute("Copyright"), "Brevan Pictures");
    EXPECT_EQ(kept.get_string_attribute("ImageDescription"), "plate 12");
    EXPECT_EQ(kept.get_string_attribute("shotName"), "sh010");
    EXPECT_EQ(kept.get_float_attribute("lensSqueeze"), 1.5f);
    const OIIO::ParamValue* fps = kept.find_attribute("FramesPerSecond", TypeDesc::TypeRational);
    ASSERT_NE(fps, nullptr);
    EXPECT_EQ(static_cast<const int*>(fps->data())[0], 25);
    ASSERT_EQ(kept.nchannels, 5);
    EXPECT_EQ(kept.channel_name(4), "Z");
    EXPECT_EQ(kept.channelformat(4), TypeDesc::FLOAT);  // not squeezed into the colour's half
    const StoredImage<float> pixels = ReadStored<float>(dir.file("kept.exr"));
    for (int p = 0; p < 8 * 4; ++p) EXPECT_EQ(pixels.at(p % 8, p / 8, 4), 1000.0f + p) << p;

    // Another compression on asking; the depth left out on asking.
    ASSERT_EQ(RunTool({"render", shot, "-o", dir.file("zip.exr"), "--compression", "zip", "--drop-channels"}).exitCode,
              0);
    const OIIO::ImageSpec zipped = HeaderOf(dir.file("zip.exr"));
    EXPECT_EQ(zipped.get_string_attribute("compression"), "zip");
    EXPECT_EQ(zipped.nchannels, 4);
    EXPECT_EQ(zipped.get_string_attribute("shotName"), "sh010");
}

TEST(KeptMetadata, ChannelsThatCannotBeCarriedAreRefusedByName) {
    TempDir dir;
    const std::string shot = MakeShotExr(dir, "shot.exr");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        // The reflection lies below the layer, where no depth was ever known.
        {{"-o", dir.file("grown.exr")}, 1, "the result reaches beyond the layer"},
        {{"-o", dir.file("flat.png"), "--keep-size"}, 1, "a png file holds colour and alpha only"},
        {{"-o", dir.file("shot.mov"), "--keep-size"}, 1, "a mov file holds colour and alpha only"},
        {{"-o", dir.file("bad.exr"), "--compression", "lzw"}, 2, "an OpenEXR file takes none, rle"},
        {{"-o", dir.file("bad.png"), "--compression", "zip"}, 2, "is for OpenEXR and TIFF outputs"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"render", shot};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[1]);
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        if (c.exitCode == 1) {
            EXPECT_NE(run.err.find("the input's channel Z cannot be carried"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("--drop-channels"), std::string::npos) << run.err;
        }
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{"shot.exr"});
}

}  // namespace
}  // namespace brevan::cli::test
