// The tool's frames handed to FFmpeg and back, under valgrind: swscale and the encoders
// read whole vectors, so a buffer that is not laid out as FFmpeg asks shows up as an
// invalid read here, which AddressSanitizer cannot see inside FFmpeg's own code.
#include <gtest/gtest.h>

#include "tests/cli/CliTestSupport.h"

namespace brevan::cli::test {
namespace {

const std::vector<std::string> Valgrind = {"valgrind", "-q", "--error-exitcode=99", "--leak-check=no",
                                           "--child-silent-after-fork=yes"};

struct MediaCase {
    const char* name;        // the output's file name: its extension picks the codec
    const char* source;      // ffmpeg's pixel format for the layer
    int width, height;       // widths that are not a multiple of 16 or of a SIMD vector
    const char* codec = "";  // --codec, where the extension's own is not the one
};

void PrintTo(const MediaCase& c, std::ostream* out) {
    *out << c.name << " from " << c.width << " x " << c.height << " " << c.source;
}

class MediaUnderValgrind : public ::testing::TestWithParam<MediaCase> {};

TEST_P(MediaUnderValgrind, EncodeAndDecodeReadNothingOutsideTheirBuffers) {
    const MediaCase& c = GetParam();
    TempDir dir;
    const std::string layer = dir.file("layer.png");
    // testsrc2 makes even sizes only: an even picture cut to the odd size.
    const std::string size = std::to_string((c.width + 1) / 2 * 2) + "x" + std::to_string((c.height + 1) / 2 * 2);
    const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=s=" + size +
                             ",format=rgba64le,crop=" + std::to_string(c.width) + ":" + std::to_string(c.height) +
                             ":0:0 -frames:v 1 -pix_fmt " + c.source + " " + Quote(layer);
    ASSERT_EQ(std::system(make.c_str()), 0) << make;

    const std::string video = dir.file(c.name);
    std::vector<std::string> args{"render", layer, "-o", video, "--blur-amount", "2"};
    if (*c.codec != '\0') args.insert(args.end(), {"--codec", c.codec});
    const ToolRun encode = RunToolUnder(Valgrind, args);
    ASSERT_EQ(encode.exitCode, 0) << encode.err;
    EXPECT_EQ(encode.err.find("Invalid"), std::string::npos) << encode.err;

    const std::string name = c.name;
    const bool still = name.ends_with(".tif") || name.ends_with(".exr");
    for (const char* depth : {"8", "16"}) {
        const std::string back = dir.file(std::string("back-") + depth + (still ? ".png" : ".%02d.png"));
        const ToolRun decode = RunToolUnder(Valgrind, {"render", video, "-o", back, "--depth", depth});
        EXPECT_EQ(decode.exitCode, 0) << "--depth " << depth << "\n" << decode.err;
    }
}

// Not H.265: libx265 leaves its packets' decode times unset for a short clip, which
// valgrind reports wherever they are read, in ffmpeg's own runs too.
INSTANTIATE_TEST_SUITE_P(
    OddWidths, MediaUnderValgrind,
    ::testing::Values(MediaCase{"prores8.mov", "rgba", 65, 40}, MediaCase{"prores16.mov", "rgba64be", 785, 9},
                      MediaCase{"ffv1.mkv", "rgba64be", 33, 17}, MediaCase{"vp9.webm", "rgba", 47, 12},
                      MediaCase{"h264.mp4", "rgb24", 71, 10}, MediaCase{"tiff.tif", "rgba64be", 37, 11},
                      MediaCase{"exr.exr", "rgba", 29, 13}, MediaCase{"proreshq.mov", "rgb24", 65, 9, "prores-422hq"},
                      MediaCase{"dnxhr.mov", "rgba64be", 257, 121, "dnxhr-hqx"}),
    [](const ::testing::TestParamInfo<MediaCase>& info) {
        std::string name = info.param.name;
        return name.substr(0, name.find('.'));
    });

}  // namespace
}  // namespace brevan::cli::test
