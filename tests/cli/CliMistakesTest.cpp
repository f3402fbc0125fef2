// The mistakes a user makes on the command line, each answered by a message that says
// what is wrong and names the file, and nothing written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "CliTestSupport.h"

namespace brevan::cli::test {
namespace {

using OIIO::TypeDesc;

std::vector<uint8_t> Opaque(int width, int height) {
    std::vector<uint8_t> values;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            values.insert(values.end(), {static_cast<uint8_t>(x * 9), static_cast<uint8_t>(y * 7), 90, 255});
    return values;
}

// "@/" in an argument stands for the test's directory.
std::string Expand(const TempDir& dir, const std::string& text) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "@/") == 0) {
            result += dir.file("");
            ++i;
        } else {
            result += text[i];
        }
    }
    return result;
}

// Writing over an input is refused before anything is read or written, however the
// output reaches the input's file.
TEST(Mistakes, AnOutputThatIsAnInputIsRefusedAndTheInputKept) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        const char* input;   // named in the message
        const char* output;  // named in the message
    };
    const std::vector<Case> cases = {
        {"the same name", {"render", "@/layer.png", "-o", "@/layer.png"}, "@/layer.png", "@/layer.png"},
        {"another spelling", {"render", "@/layer.png", "-o", "@/sub/../layer.png"}, "@/layer.png", "@/sub/../layer.png"},
        {"a symbolic link to it", {"render", "@/layer.png", "-o", "@/link.png"}, "@/layer.png", "@/link.png"},
        {"a hard link to it", {"render", "@/layer.png", "-o", "@/hard.png"}, "@/layer.png", "@/hard.png"},
        {"the input through a link", {"render", "@/link.png", "-o", "@/layer.png"}, "@/link.png", "@/layer.png"},
        {"the same pattern written otherwise",
         {"render", "@/shot.%04d.png", "-o", "@/shot.####.png"}, "@/shot.0001.png", "@/shot.####.png"},
        {"one frame of an output pattern",
         {"render", "@/l2.png", "-o", "@/l%d.png", "--frames", "1-3"}, "@/l2.png", "@/l2.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        WriteStored(dir.file("layer.png"), 6, 4, 4, TypeDesc::UINT8, Opaque(6, 4), true);
        fs::create_directory(dir.file("sub"));
        fs::create_symlink(dir.file("layer.png"), dir.file("link.png"));
        fs::create_hard_link(dir.file("layer.png"), dir.file("hard.png"));
        fs::copy_file(dir.file("layer.png"), dir.file("shot.0001.png"));
        fs::copy_file(dir.file("layer.png"), dir.file("shot.0002.png"));
        fs::copy_file(dir.file("layer.png"), dir.file("l2.png"));
        const std::string original = Slurp(dir.file("layer.png"));
        const std::vector<std::string> before = dir.names();

        std::vector<std::string> args;
        for (const std::string& arg : c.args) args.push_back(Expand(dir, arg));
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        const std::string output = Expand(dir, c.output), input = Expand(dir, c.input);
        std::string message;
        if (std::string(c.output).find('#') != std::string::npos) {
            message = "is the same file as the input " + input;
            EXPECT_NE(run.err.find("shot.0001.png"), std::string::npos) << run.err;
        } else {
            message = "the output " + output + " is the same file as the input " + input;
        }
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        EXPECT_EQ(dir.names(), before) << "a file was written";
        EXPECT_EQ(Slurp(dir.file("layer.png")), original);
        EXPECT_EQ(Slurp(dir.file("l2.png")), original);
    }
}

}  // namespace
}  // namespace brevan::cli::test
