// The brevan tool given work it cannot do: a disk that fills up while the result is
// written, and layers or settings that would need more memory than it may take. Each
// is refused with a message naming the problem, a non-zero exit, and no file under the
// output's name (nor a temporary one beside it).
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "tests/cli/CliTestSupport.h"

namespace brevan::cli::test {
namespace {

using OIIO::TypeDesc;

// A layer of noise, which no image format compresses much.
std::vector<uint8_t> Noise(int width, int height) {
    std::mt19937 random(7);
    std::vector<uint8_t> values(static_cast<size_t>(width) * height * 4);
    for (uint8_t& v : values) v = static_cast<uint8_t>(random());
    return values;
}

// A tmpfs of a few kilobytes mounted for the test: writing more than that fails with
// "no space left on device" part-way through a file.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& path) : path_(path) {
        fs::create_directory(path_);
        if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=32k") == 0) {
            mounted_ = true;
        } else {
            why_ = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(path_)) found.push_back(entry.path().filename().string());
        return found;
    }

private:
    std::string path_;
    bool mounted_ = false;
    std::string why_;
};

// Turns leak detection off in the sanitizer options the tools started from here
// inherit, for as long as it lives; nothing changes in a build without sanitizers.
class ScopedLeakChecksOff {
public:
    ScopedLeakChecksOff() {
        const char* options = std::getenv("ASAN_OPTIONS");
        had_ = options != nullptr;
        if (had_) kept_ = options;
        ::setenv("ASAN_OPTIONS", ((had_ && !kept_.empty() ? kept_ + ":" : "") + "detect_leaks=0").c_str(), 1);
    }
    ~ScopedLeakChecksOff() {
        if (had_) ::setenv("ASAN_OPTIONS", kept_.c_str(), 1);
        else
            ::unsetenv("ASAN_OPTIONS");
    }
    ScopedLeakChecksOff(const ScopedLeakChecksOff&) = delete;
    ScopedLeakChecksOff& operator=(const ScopedLeakChecksOff&) = delete;

private:
    bool had_ = false;
    std::string kept_;
};

TEST(FullDisk, EveryFormatFailsWithoutLeavingAFile) {
    TempDir dir;
    WriteStored(dir.file("noise.png"), 200, 200, 4, TypeDesc::UINT8, Noise(200, 200), true);
    SmallDisk disk(dir.file("disk"));
    if (!disk.mounted()) GTEST_SKIP() << "no small tmpfs can be mounted here (mounting needs root): " << disk.why();

    // Under AddressSanitizer the tool runs here without leak detection: LeakSanitizer's
    // tracer, scanning the thread-local blocks of the libraries' threads once a TIFF
    // write has failed, reads a block range the runtime recorded wrongly and crashes
    // (a fault of the sanitizer runtime, not of the tool). Address checks stay on.
    const ScopedLeakChecksOff leaksOff;
    for (const char* name : {"out.png", "out.tif", "out.exr", "out.jpg", "out.bmp"}) {
        SCOPED_TRACE(name);
        const ToolRun run = RunTool({"render", dir.file("noise.png"), "-o", disk.file(name), "--depth", "32"});
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_NE(run.err.find("cannot write " + disk.file(name)), std::string::npos) << run.err;
        EXPECT_TRUE(disk.names().empty()) << "left behind: " << testing::PrintToString(disk.names());
    }
}

// The disk may fill up for one frame of a sequence: the frames before it are kept, the
// failing one leaves nothing, and the tool says how far it got.
TEST(FullDisk, ASequenceStopsAtTheFrameThatDoesNotFit) {
    TempDir dir;
    WriteStored(dir.file("small.png"), 8, 8, 4, TypeDesc::UINT8, Noise(8, 8), true);
    SmallDisk disk(dir.file("disk"));
    if (!disk.mounted()) GTEST_SKIP() << "no small tmpfs can be mounted here (mounting needs root): " << disk.why();
    // Filler leaves room for one small frame, not for the large one after it.
    {
        std::ofstream filler(disk.file("filler"), std::ios::binary);
        filler << std::string(24 * 1024, 'x');
    }
    WriteStored(dir.file("in.1.png"), 8, 8, 4, TypeDesc::UINT8, Noise(8, 8), true);
    WriteStored(dir.file("in.2.png"), 100, 100, 4, TypeDesc::UINT8, Noise(100, 100), true);

    const ToolRun run = RunTool({"render", dir.file("in.%d.png"), "-o", disk.file("out.%d.png"), "--jobs", "1"});

    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("cannot write " + disk.file("out.2.png")), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("1 of 2 frames were written"), std::string::npos) << run.err;
    std::vector<std::string> names = disk.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"filler", "out.1.png"}));
}

// Work that would not fit is refused before its pixels are allocated: the layer when
// its header is read, the result once the plug-in has said how large it is.
TEST(TooLarge, IsRefusedNamingTheLimit) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    TempDir dir;
    WriteStored(dir.file("layer.png"), 100, 100, 4, TypeDesc::UINT8, Noise(100, 100), true);
    WritePngHeaderClaiming(dir.file("claims.png"), 16000, 16000);
    const std::string layer = dir.file("layer.png"), out = dir.file("out.png");
    const std::vector<Case> cases = {
        {"a floor beyond the fixed-point range",
         {"render", layer, "-o", out, "--floor-position", "50,100000"},
         2,
         "\"Floor Position\" must lie between -32767 and 32767 pixels"},
        {"a far floor whose result needs more than --max-memory",
         {"render", layer, "-o", out, "--floor-position", "50,30000", "--depth", "32", "--max-memory", "256M"},
         1,
         layer + ": the result, 100 x 60000 pixels at 32-bit float, needs 389.4 MiB, more than the 256.0 MiB a "
                 "frame may use (--max-memory)"},
        {"a header claiming more than --max-memory holds",
         {"render", dir.file("claims.png"), "-o", out, "--max-memory", "1G"},
         1,
         "cannot read " + dir.file("claims.png") +
             ": 16000 x 16000 pixels need 1.9 GiB, more than the 1.0 GiB a frame may use (--max-memory)"},
        {"no memory at all", {"render", layer, "-o", out, "--max-memory", "0"}, 2, "--max-memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"claims.png", "layer.png"}));
    }

    // The same far floor within the limit renders.
    const ToolRun run = RunTool({"render", layer, "-o", out, "--floor-position", "50,3000", "--max-memory", "64M"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadStored<uint8_t>(out).height, 6000);
}

}  // namespace
}  // namespace brevan::cli::test
