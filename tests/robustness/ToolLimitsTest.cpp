// Limits given to the tool, or found on the machine, taken at their word: a number too
// large for the tool is refused, never taken as another; a container's memory limit
// is read from either version of control groups.
#include "standalone/frames/RenderJob.h"
#include "tests/cli/CliTestSupport.h"

namespace brevan::cli::test {
namespace {

// Each bad option goes into a render that is otherwise complete, so the refusal can come only from
// that option: exit code 2, the message on standard error, and no output file. The runs at the end
// take the largest accepted values, fixing the boundary from the other side.
TEST(ToolLimits, NumbersBeyondWhatTheToolHoldsAreRefused) {
    TempDir dir;
    WriteStored(dir.file("in.png"), 8, 8, 4, OIIO::TypeDesc::UINT8, std::vector<uint8_t>(8 * 8 * 4, 90), true);
    const std::string in = dir.file("in.png");
    // 18446744073709551616 is 2^64, one past the largest uint64_t; a parse that wrapped would turn
    // it into 0. Messages are matched as substrings, so some are given only in part.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--max-pixels", "18446744073709551616"},
         "--max-pixels: \"18446744073709551616\" is not a whole number from 1 to 18446744073709551615"},
        {{"--max-pixels", "99999999999999999999999999"}, "--max-pixels: \"99999999999999999999999999\" is not"},
        {{"--max-memory", "18446744073709551616"},
         "--max-memory: takes a size such as 512M, 4G or 2GiB, not \"18446744073709551616\""},
        {{"-o", dir.file("out.%099999999999999999999d.png"), "--frames", "1"},
         "asks for frame numbers of 99999999999999999999 digits; at most 18 are possible"},
        {{"-o", dir.file("out.%019d.png"), "--frames", "1"}, "asks for frame numbers of 19 digits"},
    };
    for (const auto& [options, message] : cases) {
        SCOPED_TRACE(message);
        std::vector<std::string> args = {"render", in};
        // A case that brings its own -o pattern must not get a second one; the others need an
        // output to be a valid command.
        if (options[0] != "-o") args.insert(args.end(), {"-o", dir.file("out.png")});
        args.insert(args.end(), options.begin(), options.end());
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        // The listing must be unchanged after each run, since the cases share one directory and a
        // leftover would fail the next case too.
        EXPECT_EQ(dir.names(), std::vector<std::string>{"in.png"});
    }
    // The largest of each is taken.
    EXPECT_EQ(RunTool({"render", in, "-o", dir.file("out.png"), "--max-pixels", "18446744073709551615"}).exitCode, 0);
    // 18 digits is the widest padding taken, against 19 refused above: frame 3 becomes seventeen
    // zeros and a 3.
    EXPECT_EQ(RunTool({"render", in, "-o", dir.file("out.%018d.png"), "--frames", "3"}).exitCode, 0);
    EXPECT_TRUE(fs::exists(dir.file("out.000000000000000003.png")));
}

TEST(ToolLimits, TheControlGroupsMemoryLimitIsReadInEitherVersion) {
    struct Case {
        const char* label;
        std::string membership;
        std::vector<std::pair<std::string, std::string>> files;
        uint64_t limit;
    };
    // Each line is id:controllers:path. The version 1 text also carries a 0:: line, so that line
    // alone does not mean the memory limit is under version 2.
    const std::string v2 = "0::/\n", v1 = "4:memory:/\n3:cpuset:/\n0::/\n";
    // A limit on a parent group binds its children: user/job says max itself, yet 4294967296 from
    // user is expected. In the container case the smaller limit of the inner group wins over the
    // root's, and the 1 under cpu is a decoy that must not be read. A version 1 figure of 2^63 -
    // 4096 comes back as it is, while max or no file gives UINT64_MAX.
    const std::vector<Case> cases = {
        {"version 2, a limit", v2, {{"memory.max", "536870912\n"}}, 536870912},
        {"version 2, none", v2, {{"memory.max", "max\n"}}, UINT64_MAX},
        {"version 2, a job's group under a user's",
         "0::/user/job\n",
         {{"memory.max", "max\n"}, {"user/memory.max", "4294967296\n"}, {"user/job/memory.max", "max\n"}},
         4294967296},
        {"version 1, a limit", v1, {{"memory/memory.limit_in_bytes", "1073741824\n"}}, 1073741824},
        {"version 1, none", v1, {{"memory/memory.limit_in_bytes", "9223372036854771712\n"}}, 9223372036854771712u},
        {"version 1, a container's group",
         "9:name=systemd:/\n4:cpu,memory:/box/1a2b\n0::/\n",
         {{"memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"memory/box/1a2b/memory.limit_in_bytes", "2147483648\n"},
          {"cpu/box/1a2b/memory.limit_in_bytes", "1\n"}},
         2147483648},
        {"no controller", v2, {}, UINT64_MAX},
    };
    // Where the kernel mounts them: version 2 at /sys/fs/cgroup, version 1's memory
    // controller at /sys/fs/cgroup/memory; the files below are named from there.
    const std::string mounts =
        "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
        "36 30 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh tree for each case, so that one case's limit files cannot be found by the next.
        TempDir root;
        for (const auto& [name, text] : c.files) {
            const std::string path = root.file("sys/fs/cgroup/" + name);
            fs::create_directories(fs::path(path).parent_path());
            std::ofstream(path) << text;
        }
        // The mount points start with a slash, so the root is passed without one at its end; the
        // size check keeps a bare "/" from becoming empty.
        std::string tree = root.file("");
        while (tree.size() > 1 && tree.back() == '/') tree.pop_back();
        EXPECT_EQ(platform::ControlGroupMemoryLimit(c.membership, mounts, tree), c.limit);
    }
}

}  // namespace
}  // namespace brevan::cli::test
