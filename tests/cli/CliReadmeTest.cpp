// The README's command blocks run as written, in order, from a folder that looks like
// the repository's root (the build and the bundled examples linked in), so its outputs
// land in a temporary folder. A block is left out only where the README says why, in a
// comment just before it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/cli/CliTestSupport.h"

namespace brevan::cli::test {
namespace {

struct Block {
    int line = 0;         // of its first command
    std::string text;     // its commands, the indent taken off
    std::string skipped;  // why the README leaves it out, or ""
};

// Indented blocks after a blank line: four spaces, or six inside a list item.
std::vector<Block> CommandBlocks(const std::string& readme) {
    std::vector<std::string> lines;
    std::istringstream in(readme);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::vector<Block> blocks;
    std::string lastComment;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.rfind("<!--", 0) == 0) lastComment = line;
        const bool starts = line.rfind("    ", 0) == 0 && line.find_first_not_of(' ') != std::string::npos && i > 0 &&
                            lines[i - 1].empty();
        if (!starts) {
            if (!line.empty() && line.rfind("<!--", 0) != 0) lastComment.clear();
            continue;
        }
        const size_t indent = line.find_first_not_of(' ');
        Block block;
        block.line = static_cast<int>(i + 1);
        const std::string marker = "<!-- not run by the README test: ";
        if (lastComment.rfind(marker, 0) == 0) block.skipped = lastComment.substr(marker.size());
        for (; i < lines.size() && (lines[i].size() > indent && lines[i].find_first_not_of(' ') >= indent); ++i) {
            block.text += lines[i].substr(indent) + "\n";
        }
        lastComment.clear();
        blocks.push_back(block);
    }
    return blocks;
}

TEST(Readme, EveryCommandBlockRunsAsWritten) {
    const std::string readme = Slurp(std::string(BREVAN_SOURCE_DIR) + "/README.md");
    const std::vector<Block> blocks = CommandBlocks(readme);
    ASSERT_GT(blocks.size(), 10u);
    TempDir root;
    fs::create_directory_symlink(BREVAN_BUILD_DIR, root.file("build"));
    fs::create_directory_symlink(std::string(BREVAN_SOURCE_DIR) + "/examples", root.file("examples"));
    int ran = 0;
    for (const Block& block : blocks) {
        if (!block.skipped.empty()) continue;
        SCOPED_TRACE("README.md:" + std::to_string(block.line) + "\n" + block.text);
        std::ofstream(root.file("block.sh")) << block.text;
        const std::string command = "cd " + Quote(root.file("")) + " && HOME=" + Quote(root.file("")) +
                                    " timeout 300 bash -euo pipefail block.sh >block.out 2>&1";
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Slurp(root.file("block.out"));
        ++ran;
    }
    EXPECT_GE(ran, 3);
    // What the blocks say they write is there.
    for (const char* written :
         {"out.png", "out/shot.0048.exr", "sheet.png", "reflected.mov", "out/frame.0008.png", "shot.mp4"}) {
        EXPECT_TRUE(fs::is_regular_file(root.file(written))) << written;
    }
}

}  // namespace
}  // namespace brevan::cli::test
