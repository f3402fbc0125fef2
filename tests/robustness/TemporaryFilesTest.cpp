// The temporary files outputs are written to, against hostile neighbours and
// interrupted runs: planted links never redirect a write, names near the file
// system's limit still work, a killed run's leftovers go on the next write, and an
// interrupt leaves no temporary behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "standalone/media/image/CheckedFile.h"
#include "standalone/media/image/ImageFile.h"
#include "standalone/media/image/TemporaryFile.h"
#include "tests/cli/CliTestSupport.h"

extern char** environ;

namespace brevan::cli::test {
namespace {

void Store(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A small opaque 8-bit image to write.
LayerImage Swatch() {
    LayerImage image(PixelDepth::Depth8, 4, 3);
    const PixelBuffer view = image.view();
    for (int32_t y = 0; y < 3; ++y) {
        for (int32_t x = 0; x < 4; ++x) *PixelAt<Pixel8>(view, x, y) = Pixel8{255, 10, 20, 30};
    }
    return image;
}

void Write(const std::string& path) { WriteLayerImage(path, Swatch().view(), 0, 0, 4, 3, FileLayout{}); }

std::string ThisHost() {
    char name[HOST_NAME_MAX + 1] = {};
    ::gethostname(name, sizeof name - 1);
    std::string host = name;
    for (char& c : host) {
        if (c == '/' || c == '.') c = '_';
    }
    return host;
}

// Another user plants links at every name a temporary might take, pointing at a file
// only the tool's user may write: the write goes to the output, the file keeps its bytes.
TEST(OutputFiles, PlantedLinksNeverRedirectAWrite) {
    TempDir dir;
    const std::string victim = dir.file("victim");
    Store(victim, "secret");
    ::chmod(victim.c_str(), 0600);
    for (int n = 0; n < 200; ++n) {
        fs::create_symlink(victim, dir.file(".out.png.brevan-" + std::to_string(::getpid()) + "-" + std::to_string(n)));
    }
    const mode_t before = ::umask(022);
    Write(dir.file("out.png"));
    ::umask(before);
    EXPECT_EQ(Slurp(victim), "secret");
    EXPECT_EQ(ReadStored<uint8_t>(dir.file("out.png")).width, 4);
    EXPECT_EQ(fs::status(dir.file("out.png")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
        << "the permissions are the umask's";

    // A writer given a link refuses it.
    const std::string link = dir.file("link");
    fs::create_symlink(victim, link);
    CheckedFile through(link);
    EXPECT_FALSE(through.opened());
    EXPECT_EQ(Slurp(victim), "secret");
}

TEST(OutputFiles, NamesUpToTheLimitAreWrittenAndADirectoryIsNeverReplaced) {
    TempDir dir;
    const std::string longest = dir.file(std::string(NAME_MAX - 4, 'n') + ".png");
    EXPECT_NO_THROW(Write(longest));
    EXPECT_TRUE(fs::is_regular_file(longest));

    const std::string folder = dir.file("folder.png");
    fs::create_directory(folder);
    try {
        Write(folder);
        ADD_FAILURE() << "wrote over a directory";
    } catch (const ToolError& error) {
        EXPECT_NE(std::string(error.what()).find("cannot write " + folder + ": it is a directory"), std::string::npos)
            << error.what();
    }
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"folder.png", fs::path(longest).filename().string()}));
}

// A run killed while writing leaves its temporary; the next write into that directory
// removes those of dead processes of this host, and nothing else.
TEST(StaleTemporaries, OfDeadProcessesGoOnTheNextWrite) {
    TempDir dir;
    const pid_t dead = fork();
    if (dead == 0) std::_Exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    const std::string host = ThisHost();
    auto temporary = [&](const std::string& of, pid_t pid) {
        return "." + of + ".brevan-" + host + "." + std::to_string(pid) + ".AbCdEfGh1234";
    };
    const std::string stale = temporary("a.png", dead);
    const std::vector<std::string> kept = {
        temporary("b.png", ::getppid()),                                      // its process runs
        ".c.png.brevan-elsewhere." + std::to_string(dead) + ".AbCdEfGh1234",  // another host's
        ".d.png.brevan-" + std::to_string(dead) + "-0",                       // not a name the tool makes
        "e.png",
    };
    Store(dir.file(stale), "partial");
    for (const std::string& name : kept) Store(dir.file(name), "partial");
    const std::string linked = temporary("f.png", dead);  // a link is never followed nor removed
    fs::create_symlink(dir.file("e.png"), dir.file(linked));

    Write(dir.file("out.png"));

    std::vector<std::string> expected = kept;
    expected.push_back(linked);
    expected.push_back("out.png");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.names(), expected);
}

// Once an interrupt has removed the temporaries, a write still in progress elsewhere
// can make no new one.
TEST(InterruptsDeathTest, NoTemporaryIsMadeAfterTheRemoval) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    EXPECT_EXIT(
        {
            auto end = [&](int code) {
                dir.Remove();
                std::_Exit(code);
            };
            TemporaryFile first(dir.file("one.png"));
            if (dir.names().size() != 1) end(2);
            RemovePendingFiles();
            if (!dir.names().empty()) end(3);
            try {
                TemporaryFile second(dir.file("two.png"));
                end(4);
            } catch (const ToolError&) {
            }
            end(dir.names().empty() ? 0 : 5);
        },
        testing::ExitedWithCode(0), "");
}

// Starts the tool through sh with the given shell preamble; returns its process id.
pid_t StartTool(const std::string& preamble, const std::vector<std::string>& args) {
    std::string command = preamble + " exec " + Quote(BREVAN_TOOL_PATH);
    for (const std::string& arg : args) command += " " + Quote(arg);
    command += " >/dev/null 2>&1 </dev/null";
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    return pid;
}

// Waits, within a bound, for a file to appear: the tool has then set up its signals
// and is in the middle of its frames.
bool AppearsWhile(const std::string& path, pid_t pid) {
    for (int n = 0; n < 60000; ++n) {
        if (fs::exists(path)) return true;
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
        ::usleep(1000);
    }
    return false;
}

// The highest frame number written so far in dir, as out.NNNN.png.
int LastFrameIn(const TempDir& dir) {
    int last = 0;
    for (const std::string& name : dir.names()) {
        if (name.rfind("out.", 0) == 0) last = std::max(last, std::atoi(name.c_str() + 4));
    }
    return last;
}

// A sequence far longer than the test lets it run, signalled once its first frame is
// written: signals the caller ignores (nohup, trap '') leave the run going, so more
// frames follow them; the others end it, leaving the frames written so far and no
// temporary. The run is long enough that no signal can come after its last frame,
// however slowly the test itself is scheduled.
TEST(Interrupts, FollowTheDispositionsTheCallerSet) {
    TempDir dir;
    WriteStored(dir.file("in.png"), 16, 16, 4, OIIO::TypeDesc::UINT8, std::vector<uint8_t>(16 * 16 * 4, 200), true);
    const int frames = 10000;
    const std::vector<std::string> args = {"render",   dir.file("in.png"),
                                           "-o",       dir.file("out.%04d.png"),
                                           "--frames", "1-" + std::to_string(frames),
                                           "--jobs",   "4"};
    struct Case {
        const char* label;
        std::string preamble;
        std::vector<int> ignored;  // sent first: the run must go on past them
        int ending;                // sent last: the run must end on it
    };
    const std::vector<Case> cases = {
        {"INT and HUP ignored", "trap '' INT HUP;", {SIGINT, SIGHUP}, SIGTERM},
        {"TERM", "", {}, SIGTERM},
        {"INT", "", {}, SIGINT},
        {"QUIT", "", {}, SIGQUIT},
        {"USR1", "", {}, SIGUSR1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const std::string& name : dir.names()) {
            if (name != "in.png") fs::remove(dir.file(name));
        }
        const pid_t pid = StartTool(c.preamble, args);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(AppearsWhile(dir.file("out.0001.png"), pid)) << "the tool wrote no frame";
        if (!c.ignored.empty()) {
            for (int signal : c.ignored) ::kill(pid, signal);
            char next[32];
            std::snprintf(next, sizeof next, "out.%04d.png", LastFrameIn(dir) + 8);
            if (!AppearsWhile(dir.file(next), pid)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                FAIL() << "the run stopped on a signal its caller ignores";
            }
        }
        ::kill(pid, c.ending);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 128 + c.ending);
        const std::vector<std::string> names = dir.names();
        EXPECT_LT(names.size(), static_cast<size_t>(frames) + 1) << "the signal came after the last frame";
        for (const std::string& name : names) EXPECT_NE(name[0], '.') << "left behind: " << name;
    }
}

// A reader that has gone before the tool's summary is written (`brevan ... | head -0`)
// does not end the tool: its output is written and it exits with 0.
TEST(Interrupts, AClosedStandardOutputDoesNotEndTheRun) {
    TempDir dir;
    WriteStored(dir.file("in.png"), 16, 16, 4, OIIO::TypeDesc::UINT8, std::vector<uint8_t>(16 * 16 * 4, 200), true);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string input = dir.file("in.png"), output = dir.file("out.png");
    const char* argv[] = {BREVAN_TOOL_PATH, "render", input.c_str(), "-o", output.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, BREVAN_TOOL_PATH, &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(output));
}

}  // namespace
}  // namespace brevan::cli::test
