// Settings that leave the picture without what was asked for are run as asked, with
// one warning each on standard error that names the setting.
#include <gtest/gtest.h>

#include "tests/cli/CliTestSupport.h"

namespace brevan::cli::test {
namespace {

// Renders one small picture through the command-line tool for each row of a table and reads what
// the tool prints on standard error. A row pairs settings with the warning they must cause, or
// with none. The tool has to exit with 0 in both cases, as a warning does not stop the render, and
// Count shows that a warning came once and not once per frame.
size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(SettingWarnings, EachSettingThatHidesTheReflectionIsNamedOnce) {
    TempDir dir;
    WriteStored(dir.file("in.png"), 32, 24, 4, OIIO::TypeDesc::UINT8, std::vector<uint8_t>(32 * 24 * 4, 200), true);
    struct Case {
        const char* what;
        std::vector<std::string> settings;
        const char* warning;  // nullptr: none
    };
    const Case cases[] = {
        {"the defaults", {}, nullptr},
        {"180 degrees with the floor at the bottom edge",
         {"--reflection-angle", "180"},
         "leaves the whole layer on the reflection's side, so no reflection is drawn, and Composite hides the layer "
         "there: the frame is empty"},
        {"180 degrees with the floor at the top edge",
         {"--reflection-angle", "180", "--floor-position", "50%,0%"},
         nullptr},
        {"no distance", {"--reflection-distance", "0"}, "Reflection Distance is 0"},
        {"no falloff, reflection only",
         {"--reflection-falloff", "0", "--blend-style", "reflection-only"},
         "Reflection Falloff is 0, so no reflection is drawn, and Reflection Only draws nothing else"},
        {"no opacity", {"--opacity", "0"}, "Opacity is 0"},
        {"a directional blur turning away from 0 degrees",
         {"--reflection-angle", "0@1,30@4", "--blur-amount", "4"},
         "Blur Type Directional blurs only at angles that are multiples of 90"},
        {"a directional blur at 90 degrees",
         {"--reflection-angle", "90", "--floor-position", "0,12", "--blur-amount", "4"},
         nullptr},
        {"a falloff blur at 30 degrees",
         {"--reflection-angle", "30", "--blur-type", "falloff", "--blur-amount", "4"},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Four frames are rendered so that settings with keys, such as 0@1,30@4, change during the
        // run, and so that a warning repeated for each frame would show up in the count.
        std::vector<std::string> args = {"render", dir.file("in.png"), "-o", dir.file("out.%02d.png"), "--frames",
                                         "1-4"};
        args.insert(args.end(), c.settings.begin(), c.settings.end());
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // Rows without a warning look for the bare word, which is stricter than the full prefix
        // counted below.
        if (c.warning == nullptr) {
            EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
        } else {
            // Counting the prefix also catches a second warning about some other setting; the next
            // check then ties the single warning to the expected wording.
            EXPECT_EQ(Count(run.err, "brevan: warning: "), 1u) << run.err;
            EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
        }
    }
}

}  // namespace
}  // namespace brevan::cli::test
