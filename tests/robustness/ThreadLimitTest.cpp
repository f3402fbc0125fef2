// The tool and the module where threads cannot be had: a control group holding the
// process to a few threads makes every further thread creation fail. The frames are
// still rendered (on the threads there are), exactly as with every core. And under a
// tight limit on the address space (ulimit -v), where neither memory nor threads (each
// stack counts) can be had, every subcommand ends with its own message, not an abort.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

#include "platform/AddressSanitizer.h"
#include "tests/cli/CliTestSupport.h"

namespace brevan::cli::test {
namespace {

// A pids control group (version 1's pids hierarchy, or version 2's unified one) of at
// most `tasks` threads, removed at the end.
class ThreadLimit {
public:
    explicit ThreadLimit(int tasks) {
        const std::string name = "brevan-test-" + std::to_string(::getpid());
        for (const std::string& root : {std::string("/sys/fs/cgroup/pids"), std::string("/sys/fs/cgroup")}) {
            if (!fs::exists(root + "/cgroup.procs")) continue;
            if (root == "/sys/fs/cgroup") std::ofstream(root + "/cgroup.subtree_control") << "+pids";
            const std::string group = root + "/" + name;
            if (::mkdir(group.c_str(), 0755) != 0 && errno != EEXIST) {
                why_ += group + ": " + std::strerror(errno) + "; ";
                continue;
            }
            std::ofstream(group + "/pids.max") << tasks;
            if (Slurp(group + "/pids.max").find(std::to_string(tasks)) == 0) {
                group_ = group;
                return;
            }
            why_ += group + ": no pids.max; ";
            ::rmdir(group.c_str());
        }
    }
    ~ThreadLimit() {
        if (!group_.empty()) ::rmdir(group_.c_str());
    }
    ThreadLimit(const ThreadLimit&) = delete;
    ThreadLimit& operator=(const ThreadLimit&) = delete;

    bool made() const { return !group_.empty(); }
    const std::string& why() const { return why_; }
    // The tool's arguments, to be run inside the group. A sanitized tool's leak check
    // is left out there: it needs a thread of its own at exit, which the tool's threads
    // may have taken.
    std::vector<std::string> inside(const std::vector<std::string>& args) const {
        std::vector<std::string> wrapped = {"sh", "-c",
                                            "echo $$ > " + Quote(group_ + "/cgroup.procs") +
                                                " && ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" exec \"$0\" "
                                                "\"$@\"",
                                            BREVAN_TOOL_PATH};
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        return wrapped;
    }

private:
    std::string group_;
    std::string why_;
};

ToolRun RunCommand(const std::vector<std::string>& command) {
    std::string line;
    for (const std::string& word : command) line += Quote(word) + " ";
    const std::string err = (fs::temp_directory_path() / ("brevan-threads-" + std::to_string(::getpid()))).string();
    const int status = std::system((line + ">/dev/null 2>" + Quote(err) + " </dev/null").c_str());
    ToolRun run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (WIFSIGNALED(status)) run.exitCode = 128 + WTERMSIG(status);
    run.err = Slurp(err);
    std::remove(err.c_str());
    return run;
}

TEST(ThreadLimit, FramesAreRenderedOnTheThreadsThereAre) {
    TempDir dir;
    std::mt19937 random(5);
    std::vector<uint8_t> noise(400 * 200 * 4);  // written in parts, on the threads there are
    for (uint8_t& v : noise) v = static_cast<uint8_t>(random());
    for (int frame = 1; frame <= 3; ++frame) {
        WriteStored(dir.file("in." + std::to_string(frame) + ".png"), 400, 200, 4, OIIO::TypeDesc::UINT8, noise, true);
    }
    const std::vector<std::string> args = {"render", dir.file("in.%d.png"), "--blur-amount", "4", "--jobs", "4", "-o"};
    std::vector<std::string> free = args, held = args;
    free.push_back(dir.file("free.%d.png"));
    held.push_back(dir.file("held.%d.png"));
    ASSERT_EQ(RunTool(free).exitCode, 0);

    ThreadLimit limit(3);  // the main thread, the interrupt thread and one more
    if (!limit.made()) GTEST_SKIP() << "no pids control group can be made here (it needs root): " << limit.why();
    const ToolRun run = RunCommand(limit.inside(held));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (int frame = 1; frame <= 3; ++frame) {
        EXPECT_EQ(Slurp(dir.file("held." + std::to_string(frame) + ".png")),
                  Slurp(dir.file("free." + std::to_string(frame) + ".png")))
            << "frame " << frame;
    }
}

TEST(AddressSpaceLimit, EachSubcommandEndsWithItsOwnMessage) {
#ifdef BREVAN_ADDRESS_SANITIZER
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any of these limits";
#endif
    TempDir dir;
    std::mt19937 random(7);
    std::vector<uint8_t> noise(480 * 270 * 4);
    for (uint8_t& v : noise) v = static_cast<uint8_t>(random());
    WriteStored(dir.file("layer.png"), 480, 270, 4, OIIO::TypeDesc::UINT8, noise, true);
    const std::string clip = dir.file("clip.mkv");
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=s=320x240:r=12 -frames:v 6 -vf format=rgba "
                           "-c:v ffv1 -pix_fmt bgra " +
                           Quote(clip))
                              .c_str()),
              0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // ulimit -v, in MiB. A run that fails for want of memory fails under the first;
        // under the others it may also fit, as how many threads get their stacks (and
        // the C library its arenas) decides from run to run.
        std::vector<int> megabytes;
        bool succeeds;  // else it fails for want of memory
        // Says so in those words; FFmpeg's libraries report some failed allocations as
        // what they could not do (a pixel format they could not convert).
        bool saysMemory = true;
    };
    const Case cases[] = {
        {"render of an image",
         {"render", dir.file("layer.png"), "-o", dir.file("out.png"), "--blur-type", "falloff", "--blur-amount", "2"},
         {150, 200, 250},
         false},
        {"render of a sequence",
         {"render", dir.file("layer.png"), "-o", dir.file("seq.%d.png"), "--frames", "1-4", "--blur-amount", "2"},
         {100, 150, 250},
         false},
        {"render of a video",
         {"render", clip, "-o", dir.file("out.mkv"), "--blur-amount", "2"},
         {250, 400},
         false,
         false},
        {"sheet",
         {"sheet", dir.file("layer.png"), "-o", dir.file("sheet.png"), "--vary", "blur-amount=0,2,5"},
         {150, 250, 400, 600, 800},
         false},
        {"params", {"params"}, {150}, true},
    };
    for (const Case& c : cases) {
        for (const int megabytes : c.megabytes) {
            SCOPED_TRACE(std::string(c.name) + " under " + std::to_string(megabytes) + " MiB");
            std::vector<std::string> command = {
                "sh", "-c", "ulimit -v " + std::to_string(megabytes * 1024) + " && exec \"$0\" \"$@\"",
                BREVAN_TOOL_PATH};
            command.insert(command.end(), c.args.begin(), c.args.end());
            const ToolRun run = RunCommand(command);
            const bool fitted = !c.succeeds && megabytes != c.megabytes.front() && run.exitCode == 0;
            if (!fitted) {
                EXPECT_EQ(run.exitCode, c.succeeds ? 0 : 1) << run.err;
            }
            EXPECT_EQ(run.err.find("terminate"), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("Fatal"), std::string::npos) << run.err;
            if (!c.succeeds && !fitted) {
                EXPECT_EQ(run.err.rfind("brevan: ", 0), 0u) << run.err;
                std::string lower = run.err;
                for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                if (c.saysMemory) {
                    EXPECT_NE(lower.find("memory"), std::string::npos) << run.err;
                }
            }
        }
    }
}

}  // namespace
}  // namespace brevan::cli::test
