// --background: what a result without alpha is laid over, in an image format without alpha.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/cli/CliTestSupport.h"

namespace brevan::cli::test {
namespace {

TEST(RenderTool, ResultsWithoutAlphaLieOverTheBackground) {
    // Transparent on the left, opaque blue on the right.
    std::vector<uint8_t> layer;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) {
            const bool opaque = x >= 20;
            layer.insert(layer.end(),
                         {0, 0, static_cast<uint8_t>(opaque ? 255 : 0), static_cast<uint8_t>(opaque ? 255 : 0)});
        }
    struct Case {
        std::vector<std::string> options;
        int red, green, blue;  // where the layer is transparent
    };
    const Case cases[] = {{{}, 0, 0, 0},
                          {{"--background", "#FF8000"}, 255, 128, 0},
                          {{"--background", "20a040"}, 32, 160, 64}};
    for (const Case& c : cases) {
        TempDir dir;
        WriteStored(dir.file("layer.png"), 40, 40, 4, OIIO::TypeDesc::UINT8, layer, true);
        std::vector<std::string> args = {"render", dir.file("layer.png"), "-o", dir.file("out.jpg")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun run = RunTool(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto out = ReadStored<uint8_t>(dir.file("out.jpg"));
        ASSERT_EQ(out.channels, 3);
        // JPEG is lossy: near enough, inside flat areas.
        EXPECT_NEAR(out.at(5, 10, 0), c.red, 6);
        EXPECT_NEAR(out.at(5, 10, 1), c.green, 6);
        EXPECT_NEAR(out.at(5, 10, 2), c.blue, 6);
        EXPECT_NEAR(out.at(34, 10, 0), 0, 6);
        EXPECT_NEAR(out.at(34, 10, 2), 255, 6);
    }
    EXPECT_EQ(RunTool({"render", "in.png", "-o", "out.jpg", "--background", "reddish"}).exitCode, 2);
}

}  // namespace
}  // namespace brevan::cli::test
