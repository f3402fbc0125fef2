// The built `brevan` as one worker of many: --shard splits a shot between runs that
// together write what one run writes, --skip-existing resumes a stopped run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/cli/CliTestSupport.h"

namespace brevan::cli::test {
namespace {

using OIIO::TypeDesc;

// Keyframes that change the result every frame.
const std::vector<std::string> Keyframes = {"--reflection-angle", "0@1,25@7", "--blur-amount", "0@1,3@7", "--skew",
                                            "-10@1,15@7"};

// Every run gets the same layer, frames and keyframes, so their files can be compared byte for
// byte; what differs between runs goes in more, at the end.
std::vector<std::string> RenderArgs(const TempDir& dir, const std::string& output, std::vector<std::string> more) {
    std::vector<std::string> args = {"render", dir.file("layer.png"), "-o", output, "--frames", "1-7"};
    args.insert(args.end(), Keyframes.begin(), Keyframes.end());
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Has to match the %04d pattern given to the tool: "part" and 3 give part.0003.png. A name over 63
// characters would be cut.
std::string FrameName(const char* prefix, int frame) {
    char name[64];
    std::snprintf(name, sizeof name, "%s.%04d.png", prefix, frame);
    return name;
}

// One run writes the reference frames, then three shards write the same shot under another prefix.
// The shards run with two jobs and the reference with the default, so the bytes may not depend on
// the number of jobs either.
TEST(FarmWorker, ShardsTogetherWriteWhatOneRunWrites) {
    TempDir dir;
    WriteCornerLayer(dir.file("layer.png"));
    const ToolRun one = RunTool(RenderArgs(dir, dir.file("one.%04d.png"), {}));
    ASSERT_EQ(one.exitCode, 0) << one.err;
    const SummaryCanvas canvas = CanvasIn(one.out);
    // The keyframes change the result's extent, so the run has to choose one canvas for all
    // frames; without that, comparing the shards' canvases would prove little.
    ASSERT_EQ(canvas.kind, "union") << one.out;
    // 7 frames in 3 slices: 3, 2 and 2.
    const char* summaries[] = {"3 frames rendered", "(shard 0/3: frames 1 to 3 of 7)",
                               "2 frames rendered", "(shard 1/3: frames 4 to 5 of 7)",
                               "2 frames rendered", "(shard 2/3: frames 6 to 7 of 7)"};
    for (int shard = 0; shard < 3; ++shard) {
        const ToolRun run = RunTool(
            RenderArgs(dir, dir.file("part.%04d.png"), {"--shard", std::to_string(shard) + "/3", "--jobs", "2"}));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // The texts lie in pairs, so shard 1 reads entries 2 and 3. Shards count from 0, frames
        // from 1.
        EXPECT_NE(run.out.find(summaries[2 * shard]), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(summaries[2 * shard + 1]), std::string::npos) << run.out;
        // Each shard chooses the canvas over every frame of the shot, not only its own.
        EXPECT_EQ(CanvasIn(run.out), canvas) << run.out;
    }
    for (int frame = 1; frame <= 7; ++frame) {
        const std::string part = Slurp(dir.file(FrameName("part", frame)));
        // Two empty reads would compare equal below, so the frame must have content first.
        ASSERT_FALSE(part.empty()) << FrameName("part", frame);
        EXPECT_EQ(part, Slurp(dir.file(FrameName("one", frame)))) << "frame " << frame;
        const StoredImage<uint8_t> written = ReadStored<uint8_t>(dir.file(FrameName("part", frame)));
        EXPECT_EQ(written.width, canvas.width) << "frame " << frame;
        EXPECT_EQ(written.height, canvas.height) << "frame " << frame;
    }
    EXPECT_EQ(dir.names().size(), 15u);  // the layer and 7 frames twice: nothing else
}

TEST(FarmWorker, SkipExistingRendersOnlyTheMissingFrames) {
    TempDir dir;
    WriteCornerLayer(dir.file("layer.png"));
    ASSERT_EQ(RunTool(RenderArgs(dir, dir.file("out.%04d.png"), {})).exitCode, 0);
    std::vector<std::string> rendered;
    // Frame n is kept at index n - 1, so rendered[3] further down is frame 4.
    for (int frame = 1; frame <= 7; ++frame) rendered.push_back(Slurp(dir.file(FrameName("out", frame))));

    // Frames 2 and 6 are missing, frame 3's file is empty and frame 4's cut short: a
    // frame counts as written only when its file reads back whole.
    std::remove(dir.file(FrameName("out", 2)).c_str());
    std::remove(dir.file(FrameName("out", 6)).c_str());
    std::ofstream(dir.file(FrameName("out", 3)), std::ios::binary | std::ios::trunc);
    // Half of the real bytes leaves the start of a PNG intact, so a test for existence, size or
    // signature alone would take this frame as written.
    std::ofstream(dir.file(FrameName("out", 4)), std::ios::binary) << rendered[3].substr(0, rendered[3].size() / 2);
    // A file replaced by a new one under the same name gets another inode even when the bytes are
    // equal, which the comparison of contents cannot show.
    struct stat kept {};
    ASSERT_EQ(::stat(dir.file(FrameName("out", 5)).c_str(), &kept), 0);

    // Frames 2, 3, 4 and 6 have to be rendered again; 1, 5 and 7 are whole and skipped.
    const ToolRun resumed = RunTool(RenderArgs(dir, dir.file("out.%04d.png"), {"--skip-existing", "--jobs", "3"}));
    ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
    EXPECT_NE(resumed.out.find("4 frames rendered"), std::string::npos) << resumed.out;
    EXPECT_NE(resumed.out.find("3 skipped as already written"), std::string::npos) << resumed.out;
    for (int frame = 1; frame <= 7; ++frame) {
        EXPECT_TRUE(Slurp(dir.file(FrameName("out", frame))) == rendered[frame - 1]) << "frame " << frame;
    }
    struct stat after {};
    ASSERT_EQ(::stat(dir.file(FrameName("out", 5)).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, kept.st_ino) << "frame 5 was written again";

    // In a shard, only the shard's frames count; with nothing left, nothing is written.
    std::remove(dir.file(FrameName("out", 1)).c_str());
    // Seven frames in two slices are 4 and 3, so shard 1/2 holds frames 5 to 7, all present by
    // now. Frame 1 belongs to the other shard, and its absence must not bring it back. Having
    // nothing to do still counts as success.
    const ToolRun done = RunTool(
        RenderArgs(dir, dir.file("out.%04d.png"), {"--skip-existing", "--shard", "1/2", "--jobs", "1"}));
    ASSERT_EQ(done.exitCode, 0) << done.err;
    EXPECT_NE(done.out.find("nothing rendered to " + dir.file("out.%04d.png") +
                            ", 3 skipped as already written (shard 1/2: frames 5 to 7 of 7)"),
              std::string::npos)
        << done.out;
    EXPECT_FALSE(std::ifstream(dir.file(FrameName("out", 1)))) << "frame 1 is not in shard 1/2";
}

TEST(FarmWorker, RefusesWhatAWorkerCannotDo) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // "@/" stands for the case's temporary directory, known only once it is made. The upper-case
    // .MOV shows that a video is recognised whatever the case of its extension; 2/2 is out of
    // range because slices count from 0.
    const std::vector<Case> cases = {
        {{"-o", "@/out.mp4", "--shard", "0/2"}, "--shard: @/out.mp4 is a video file, which many workers cannot write"},
        {{"-o", "@/out.MOV", "--shard", "1/2"}, "render the shards to an image sequence"},
        {{"-o", "@/out.%04d.png", "--frames", "1-4", "--shard", "2/2"}, "--shard 2/2: the slice must be from 0 to 1"},
        {{"-o", "@/out.%04d.png", "--frames", "1-4", "--shard", "0/0"}, "--shard 0/0: the number of slices"},
        {{"-o", "@/out.%04d.png", "--frames", "1-4", "--shard", "half"}, "--shard half: give I/N"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WriteCornerLayer(dir.file("layer.png"));
        // This has to end in a slash, since both replacements below drop the one in "@/".
        const std::string root = dir.file("");
        std::vector<std::string> args = {"render", dir.file("layer.png")};
        std::string message = c.message;
        // Each argument is copied, so the replacement does not touch the constant table.
        for (std::string arg : c.args) {
            if (arg.rfind("@/", 0) == 0) arg = root + arg.substr(2);
            args.push_back(arg);
        }
        if (message.find("@/") != std::string::npos) message.replace(message.find("@/"), 2, root);
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, 2) << message;
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        // The layer alone is left, so the refusal came before any output was created.
        EXPECT_EQ(dir.names(), std::vector<std::string>{"layer.png"}) << message;
    }
}

}  // namespace
}  // namespace brevan::cli::test
