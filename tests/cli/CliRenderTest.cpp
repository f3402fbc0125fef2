// The built `brevan` end to end: real files in, the real module, real files out.
#include <gtest/gtest.h>

#include <OpenImageIO/half.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "tests/cli/CliTestSupport.h"
#include "platform/ControlGroup.h"
#include "platform/MachineCores.h"
#include "renderer/Version.h"
#include "standalone/media/image/ImageFile.h"

namespace brevan::cli::test {
namespace {

using OIIO::TypeDesc;

// A 100 x 100 opaque layer whose colour tells its row and column apart.
struct CodedLayer {
    // Size must stay small enough for the bytes below not to wrap. At 100, red runs from 10 to
    // 208, green from 250 down to 151 and blue from 50 to 149, so a value names its row or column
    // without doubt.
    static constexpr int Size = 100;
    static uint8_t Red8(int y) { return static_cast<uint8_t>(2 * y + 10); }
    static uint8_t Green8(int y) { return static_cast<uint8_t>(250 - y); }
    static uint8_t Blue8(int x) { return static_cast<uint8_t>(x + 50); }
};

// Pixels go row by row with their four channels together, the order in which the tests compare
// them with the values read back.
std::vector<uint8_t> CodedLayer8() {
    std::vector<uint8_t> values;
    for (int y = 0; y < CodedLayer::Size; ++y)
        for (int x = 0; x < CodedLayer::Size; ++x)
            values.insert(values.end(), {CodedLayer::Red8(y), CodedLayer::Green8(y), CodedLayer::Blue8(x), 255});
    return values;
}

// Host values of the 16-bit layer; the file holds HostToFile16 of them.
uint16_t Host16(int c, int x, int y) {
    // Host values run from 0 to 32768, where 32768 is full. Over 100 rows and columns red reaches
    // 29707, green falls to 12968 and blue reaches 31779, so nothing wraps or passes full.
    switch (c) {
        case 0: return static_cast<uint16_t>(300 * y + 7);
        case 1: return static_cast<uint16_t>(32768 - 200 * y);
        case 2: return static_cast<uint16_t>(321 * x);
        default: return 32768;
    }
}
std::vector<uint16_t> CodedLayer16() {
    std::vector<uint16_t> values;
    for (int y = 0; y < CodedLayer::Size; ++y)
        for (int x = 0; x < CodedLayer::Size; ++x)
            for (int c = 0; c < 4; ++c) values.push_back(HostToFile16(Host16(c, x, y)));
    return values;
}

float Float32(int c, int x, int y) {
    // Green starts at 1.5 and ends at 1.5 - 99 / 64 = -0.046875. The divisions by 128 and 64 are
    // exact in a float. The blue product is rounded, but the tests compute it with this same
    // function, so exact comparison still works.
    switch (c) {
        case 0: return static_cast<float>(y) / 128.0f;
        case 1: return 1.5f - static_cast<float>(y) / 64.0f;  // beyond 1 and below 0: floats are not clamped
        case 2: return static_cast<float>(x) * 0.01f;
        default: return 1.0f;
    }
}
std::vector<float> CodedLayer32() {
    std::vector<float> values;
    for (int y = 0; y < CodedLayer::Size; ++y)
        for (int x = 0; x < CodedLayer::Size; ++x)
            for (int c = 0; c < 4; ++c) values.push_back(Float32(c, x, y));
    return values;
}

// With the default settings, reflection row 100 + k shows layer row 99 - k with alpha
// times 1 - k/100 (the fade over the layer's height), truncated at 8 and 16 bits.
struct FadeRow {
    // The distance in rows from the line where the layer and its reflection meet.
    int k;
    int alpha8, alpha16;
    float alpha32;
};
// Row 25 keeps 0.75 of the alpha: 191.25 becomes 191, and 32768 becomes 24576. Row 99 keeps 0.01:
// 2.55 becomes 2, and 327.68 becomes 327. Its float is written as 1.0f - 0.99f because that
// subtraction does not round to the same float as 0.01f, and the comparison is exact.
const FadeRow FadeRows[] = {
    {0, 255, 32768, 1.0f}, {25, 191, 24576, 0.75f},    {50, 127, 16384, 0.5f},
    {75, 63, 8192, 0.25f}, {99, 2, 327, 1.0f - 0.99f},
};

// The order counts when the result is compared with a directory's names, so the tests list the
// files sorted by name.
std::vector<std::string> Names(std::initializer_list<const char*> names) { return {names.begin(), names.end()}; }

TEST(RenderTool, DefaultSettingsMirrorAn8BitLayerBelowItsBottomEdge) {
    TempDir dir;
    WriteStored(dir.file("layer.png"), 100, 100, 4, TypeDesc::UINT8, CodedLayer8(), true);
    const ToolRun run = RunTool({"render", dir.file("layer.png"), "-o", dir.file("out.png")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The canvas grows from 100 to 200 rows, because the reflection is as tall as the layer and
    // lies entirely below it.
    EXPECT_NE(run.out.find("100 x 200 pixels from (0, 0) of the layer, 8-bit"), std::string::npos) << run.out;

    const auto out = ReadStored<uint8_t>(dir.file("out.png"));
    ASSERT_EQ(out.width, 100);
    ASSERT_EQ(out.height, 200);
    ASSERT_EQ(out.channels, 4);
    EXPECT_EQ(out.format, TypeDesc::UINT8);
    const auto in = CodedLayer8();
    // Compares the first 40000 of the 80000 values, the upper half of the result, where the layer
    // must be untouched.
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.values.begin())) << "the layer's own rows changed";
    // One more than an 8-bit alpha can be, so the first reflected row passes whatever its value.
    int previousAlpha = 256;
    for (int k = 0; k < 100; ++k) {
        // Columns 0, 33, 66 and 99 take in both edges. Row 100 must show layer row 99, whose red
        // is 208. The colours must match exactly even where the alpha has dropped to 2, since the
        // PNG holds them without alpha multiplied in.
        for (int x = 0; x < 100; x += 33) {
            ASSERT_EQ(out.at(x, 100 + k, 0), CodedLayer::Red8(99 - k)) << k;
            ASSERT_EQ(out.at(x, 100 + k, 1), CodedLayer::Green8(99 - k)) << k;
            ASSERT_EQ(out.at(x, 100 + k, 2), CodedLayer::Blue8(x)) << k;
        }
        EXPECT_LE(out.at(50, 100 + k, 3), previousAlpha);
        previousAlpha = out.at(50, 100 + k, 3);
    }
    for (const FadeRow& row : FadeRows) EXPECT_EQ(out.at(10, 100 + row.k, 3), row.alpha8) << row.k;
}

TEST(RenderTool, DefaultSettingsMirrorA16BitLayer) {
    TempDir dir;
    WriteStored(dir.file("layer.tif"), 100, 100, 4, TypeDesc::UINT16, CodedLayer16(), true);
    const ToolRun run = RunTool({"render", dir.file("layer.tif"), "-o", dir.file("out.tif")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("16-bit"), std::string::npos) << run.out;

    const auto out = ReadStored<uint16_t>(dir.file("out.tif"));
    ASSERT_EQ(out.width, 100);
    ASSERT_EQ(out.height, 200);
    EXPECT_EQ(out.format, TypeDesc::UINT16);
    // Steps of 9 start at row 0 and end at row 99, so the first and last rows of the layer are
    // both covered.
    for (int y = 0; y < 100; y += 9)
        for (int c = 0; c < 4; ++c) ASSERT_EQ(FileToHost16(out.at(40, y, c)), Host16(c, 40, y));
    for (const FadeRow& row : FadeRows) {
        const int y = 100 + row.k;
        // Values are turned back to the host's range before comparing, because the truncation in
        // the FadeRows table happens there and not in the file's range.
        EXPECT_EQ(FileToHost16(out.at(60, y, 3)), row.alpha16) << row.k;
        EXPECT_EQ(FileToHost16(out.at(60, y, 0)), Host16(0, 60, 99 - row.k)) << row.k;
        EXPECT_EQ(FileToHost16(out.at(60, y, 2)), Host16(2, 60, 99 - row.k)) << row.k;
    }
}

TEST(RenderTool, DefaultSettingsMirrorAFloatLayerWithAssociatedAlphaInTheFile) {
    TempDir dir;
    WriteStored(dir.file("layer.exr"), 100, 100, 4, TypeDesc::FLOAT, CodedLayer32(), false);
    const ToolRun run = RunTool({"render", dir.file("layer.exr"), "-o", dir.file("out.exr")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("32-bit float"), std::string::npos) << run.out;

    const auto out = ReadStored<float>(dir.file("out.exr"));
    ASSERT_EQ(out.width, 100);
    ASSERT_EQ(out.height, 200);
    EXPECT_EQ(out.format, TypeDesc::FLOAT);
    for (int y = 0; y < 100; y += 9)
        for (int c = 0; c < 4; ++c) ASSERT_EQ(out.at(70, y, c), Float32(c, 70, y));
    for (const FadeRow& row : FadeRows) {
        const int y = 100 + row.k;
        // The alpha is read from the file and checked on its own first. The colours are then
        // measured against that same alpha.
        const float alpha = out.at(70, y, 3);
        EXPECT_EQ(alpha, row.alpha32) << row.k;
        // EXR stores colour multiplied by alpha.
        for (int c = 0; c < 3; ++c) EXPECT_EQ(out.at(70, y, c), Float32(c, 70, 99 - row.k) * alpha) << row.k;
    }
}

TEST(RenderTool, OpacityZeroLeavesAPngLayerBitIdentical) {
    TempDir dir;
    std::vector<uint8_t> layer;
    // The alpha counts on from pixel to pixel and wraps at 256: column 55 of row 2 has 255 and
    // column 56 has 0. The 10000 pixels thus go through the 256 alphas many times with differing
    // colours.
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x)  // every alpha, transparent pixels with colour included
            layer.insert(layer.end(), {static_cast<uint8_t>(x * 7 + y), static_cast<uint8_t>(y * 3),
                                       static_cast<uint8_t>(255 - x), static_cast<uint8_t>((x + 100 * y) % 256)});
    WriteStored(dir.file("layer.png"), 100, 100, 4, TypeDesc::UINT8, layer, true);
    const ToolRun run = RunTool({"render", dir.file("layer.png"), "-o", dir.file("out.png"), "--opacity", "0"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto out = ReadStored<uint8_t>(dir.file("out.png"));
    // Opacity 0 still makes room for the reflection. The height is asserted first because the
    // checks below split the values at the layer's end.
    ASSERT_EQ(out.height, 200);
    EXPECT_TRUE(std::equal(layer.begin(), layer.end(), out.values.begin()));
    // Below the layer both colour and alpha must be zero, so an invisible reflection leaves no
    // colour behind in transparent pixels.
    EXPECT_TRUE(std::all_of(out.values.begin() + layer.size(), out.values.end(), [](uint8_t v) { return v == 0; }));
}

// Files of each kind at Opacity 0: the layer's rows come back exactly as stored, in
// the file's own channel type and alpha convention.
TEST(RenderTool, LayersRoundTripThroughEachFileKind) {
    struct Kind {
        const char* name;
        TypeDesc type;
        bool unassociated;
    };
    const Kind kinds[] = {
        {"png16.png", TypeDesc::UINT16, true},       {"tiff16.tif", TypeDesc::UINT16, true},
        {"associated8.tif", TypeDesc::UINT8, false}, {"half.exr", TypeDesc::HALF, false},
        {"float.exr", TypeDesc::FLOAT, false},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        TempDir dir;
        // The colours are already multiplied by alpha, as the half and float files store them.
        std::vector<float> layer;  // unit values; converted to the file's type below
        for (int y = 0; y < 100; ++y) {
            for (int x = 0; x < 100; ++x) {
                // Alphas that divide out exactly in float: 1, 1/2, 1/4, 1/8 and 0.
                const float alpha = ((x + y) % 5 == 4) ? 0.0f : 1.0f / static_cast<float>(1 << ((x + y) % 5));
                // Dividing by powers of two keeps the products exact. Each has at most seven
                // significant bits, and a half has room for eleven, so the half file holds them
                // without rounding.
                const float red = alpha * static_cast<float>(x) / 128.0f,
                            green = alpha * static_cast<float>(y) / 256.0f;
                layer.insert(layer.end(), {red, green, alpha * 0.5f, alpha});
            }
        }
        std::string input = dir.file(kind.name);
        if (kind.type == TypeDesc::UINT16) {
            std::vector<uint16_t> values;  // host values spread over 0..32768, stored straight
            // The remainder runs from 0 to 32768 inclusive: value 8 is 32792 - 32769 = 23. Going
            // through HostToFile16 matters, because the 65536 values a file can hold do not all
            // fit into 32769 host values and some could not come back unchanged.
            for (size_t i = 0; i < layer.size(); ++i) values.push_back(HostToFile16((i * 4099) % 32769));
            WriteStored(input, 100, 100, 4, kind.type, values, true);
        } else if (kind.type == TypeDesc::UINT8) {
            std::vector<uint8_t> values;  // associated: colour at most alpha
            // Here i steps over whole pixels and i / 4 is the pixel's number. Each colour is alpha
            // times n / 16 with n from 0 to 16, so it cannot exceed alpha. Pixel 3 has alpha 111
            // and colours 111 * 3 / 16 = 20, 97 and 55.
            for (size_t i = 0; i < layer.size(); i += 4) {
                const uint8_t alpha = static_cast<uint8_t>((i / 4 * 37) % 256);
                for (int c = 0; c < 3; ++c)
                    values.push_back(static_cast<uint8_t>(alpha * ((i / 4 + c * 11) % 17) / 16));
                values.push_back(alpha);
            }
            WriteStored(input, 100, 100, 4, kind.type, values, false);
        } else {
            WriteStored(input, 100, 100, 4, kind.type, layer, false);
        }
        // The output takes the input's extension, so the same format is written and read back.
        const std::string output = dir.file("out" + fs::path(kind.name).extension().string());
        const ToolRun run = RunTool({"render", input, "-o", output, "--opacity", "0"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // Both files are read as floats, so one comparison serves the different channel types.
        // That reading hides the stored type, which is why the formats are compared separately
        // below.
        const auto before = ReadStored<float>(input);
        const auto after = ReadStored<float>(output);
        ASSERT_EQ(after.height, 200);
        EXPECT_EQ(after.format, before.format);
        // The result has twice the rows, so the comparison ends with the layer's last value.
        EXPECT_TRUE(std::equal(before.values.begin(), before.values.end(), after.values.begin()));
    }
}

// An opaque white box on a transparent pad, standing on the floor: where it meets its
// reflection, the row on the line is half transparent and still white, not grey.
TEST(RenderTool, TheLayerMeetsItsReflectionWithoutADarkLine) {
    TempDir dir;
    // The pad is transparent black, with its colour at zero as well. An average that ignored alpha
    // would therefore pull the white towards grey.
    std::vector<uint8_t> box(8 * 20 * 4, 0);
    std::fill(box.begin(), box.begin() + 8 * 10 * 4, uint8_t{255});
    WriteStored(dir.file("box.png"), 8, 20, 4, TypeDesc::UINT8, box, true);
    // The floor lies at y = 10, the boundary between the box's last row, 9, and the first row of
    // the pad. --keep-size holds the result to the layer's 20 rows.
    const ToolRun run = RunTool(
        {"render", dir.file("box.png"), "-o", dir.file("r.png"), "--floor-position", "4,10", "--keep-size"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto out = ReadStored<uint8_t>(dir.file("r.png"));
    ASSERT_EQ(out.height, 20);
    for (int x = 0; x < 8; ++x) {
        for (int c = 0; c < 4; ++c) EXPECT_EQ(out.at(x, 9, c), 255) << x << " channel " << c;
        for (int c = 0; c < 3; ++c) EXPECT_EQ(out.at(x, 10, c), 255) << x << " channel " << c;
        // Half of 255, truncated. Only the alpha may carry the half coverage. The colours checked
        // above must stay at 255.
        EXPECT_EQ(out.at(x, 10, 3), 127) << x;
    }
}

TEST(RenderTool, DepthOptionOverridesTheFile) {
    TempDir dir;
    WriteStored(dir.file("layer.png"), 100, 100, 4, TypeDesc::UINT8, CodedLayer8(), true);
    const ToolRun run = RunTool({"render", dir.file("layer.png"), "-o", dir.file("out.exr"), "--depth", "32",
                                 "--keep-size", "--output-colorspace",
                                 "sRGB"});  // the PNG's values as they are, not taken to linear light
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("100 x 100 pixels"), std::string::npos) << run.out;
    const auto out = ReadStored<float>(dir.file("out.exr"));
    // --keep-size leaves exactly the layer's rows, so the loop below can use one index for both
    // images.
    ASSERT_EQ(out.height, 100);
    EXPECT_EQ(out.format, TypeDesc::FLOAT);
    const auto in = CodedLayer8();
    // An 8-bit value becomes its share of 255: a stored 51 must read as 51 / 255, or 0.2, equal to
    // the last bit.
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out.values[i], static_cast<float>(in[i]) / 255.0f) << i;
}

TEST(RenderTool, SummaryCountsFramesAndJobsInWords) {
    struct Case {
        const char* frames;
        const char* jobs;
        const char* count;
        const char* workers;
    };
    // One frame with --jobs 4 must report 1 job, since the job count is capped by the frames there
    // are. The comma and the closing bracket belong to the text searched for, so "1 job" cannot
    // match inside "11 jobs" or a wrong "1 jobs".
    const Case cases[] = {
        {"1", "4", "1 frame rendered to", ", 1 job)"},
        {"2-3", "1", "2 frames rendered to", ", 1 job)"},
        {"1-2", "2", "2 frames rendered to", ", 2 jobs)"},
    };
    TempDir dir;
    WriteStored(dir.file("layer.png"), 100, 100, 4, TypeDesc::UINT8, CodedLayer8(), true);
    for (const Case& c : cases) {
        const ToolRun run = RunTool(
            {"render", dir.file("layer.png"), "-o", dir.file("out.%04d.png"), "--frames", c.frames, "--jobs", c.jobs});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.out.find(c.count), std::string::npos) << c.frames << ": " << run.out;
        EXPECT_NE(run.out.find(c.workers), std::string::npos) << c.frames << ": " << run.out;
    }
}

// Without --jobs a run renders on as many jobs as the CPUs it may use (its affinity
// mask, under its CPU quota), not the machine's cores.
TEST(RenderTool, DefaultJobsFollowTheCpusTheProcessMayUse) {
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    std::vector<int> cpus;
    // The CPU numbers are collected, not just counted, because the mask need not start at 0 and
    // taskset below accepts only CPUs that may be used.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
    const double quota = platform::ControlGroupCpuLimit(platform::ReadText("/proc/self/cgroup"),
                                                        platform::ReadText("/proc/self/mountinfo"), "");
    TempDir dir;
    WriteStored(dir.file("layer.png"), 100, 100, 4, TypeDesc::UINT8, CodedLayer8(), true);
    for (const size_t count : {size_t{1}, size_t{2}}) {
        // A machine or container with a single usable CPU skips the case of two.
        if (count > cpus.size()) continue;
        std::string list;
        for (size_t n = 0; n < count; ++n) list += (n > 0 ? "," : "") + std::to_string(cpus[n]);
        // A quota below the number of CPUs wins and is rounded up: with two CPUs, a quota of 0.5
        // gives 1 job and one of 1.5 gives 2.
        const int expected = quota < static_cast<double>(count) ? static_cast<int>(std::ceil(quota))
                                                                : static_cast<int>(count);
        // Three frames are more than the one or two CPUs allowed, so the frame count does not
        // limit the jobs and hide what is tested.
        const ToolRun run = RunToolUnder({"taskset", "-c", list}, {"render", dir.file("layer.png"), "-o",
                                                                   dir.file("out.%04d.png"), "--frames", "1-3"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.out.find(expected == 1 ? ", 1 job)" : ", " + std::to_string(expected) + " jobs)"),
                  std::string::npos)
            << list << ": " << run.out;
    }
}

TEST(RenderTool, KeyframedSequenceFromAStill) {
    TempDir dir;
    WriteStored(dir.file("layer.png"), 100, 100, 4, TypeDesc::UINT8, CodedLayer8(), true);
    const ToolRun run = RunTool({"render", dir.file("layer.png"), "-o", dir.file("out.%04d.png"), "--frames", "1-3",
                                 "--opacity", "0@1,100@3", "--blend", "composite@1,reflection-only@3", "--jobs", "2"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("3 frames rendered"), std::string::npos) << run.out;
    // The complete list of names also shows that no temporary file was left behind.
    EXPECT_EQ(dir.names(), Names({"layer.png", "out.0001.png", "out.0002.png", "out.0003.png"}));

    struct Frame {
        const char* file;
        int floorRowAlpha;  // row 100: full fade weight times the opacity
        bool layerKept;     // Composite holds until the key at frame 3
    };
    // Row 100 is the first reflected row, where the fade is still 1. Frame 2 lies halfway between
    // the opacity keys, at 50 percent, and 127.5 is truncated to 127. A blend style has no value
    // in between, so it holds until its next key.
    for (const Frame f :
         {Frame{"out.0001.png", 0, true}, Frame{"out.0002.png", 127, true}, Frame{"out.0003.png", 255, false}}) {
        const auto out = ReadStored<uint8_t>(dir.file(f.file));
        ASSERT_EQ(out.height, 200) << f.file;
        EXPECT_EQ(out.at(30, 100, 3), f.floorRowAlpha) << f.file;
        // Row 20 is inside the layer and above the reflection. With reflection-only nothing is
        // drawn there, so its alpha is 0.
        EXPECT_EQ(out.at(30, 20, 3), f.layerKept ? 255 : 0) << f.file;
    }
}

TEST(RenderTool, SequenceFramesAreFoundOnDisk) {
    TempDir dir;
    // Frame 3 is left out on purpose: without --frames, the run must take the numbers found on
    // disk and not fill the gap.
    for (const char* name : {"in.0001.png", "in.0002.png", "in.0004.png"}) {
        WriteStored(dir.file(name), 100, 100, 4, TypeDesc::UINT8, CodedLayer8(), true);
    }
    // The keys go by frame number, not by position in the list. Frame 2 is one third of the way
    // from 1 to 4 and gets 30 degrees, where its place among three files would give 45.
    const ToolRun run = RunTool(
        {"render", dir.file("in.####.png"), "-o", dir.file("out.####.png"), "--reflection-angle", "0@1,90@4"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(dir.names(),
              Names({"in.0001.png", "in.0002.png", "in.0004.png", "out.0001.png", "out.0002.png", "out.0004.png"}));
    // Frame 1 reflects straight down, below the layer; frame 4, at 90 degrees, reflects
    // the layer's right half onto its left half, inside the layer. Both lie on the canvas
    // of all three, which frame 2's reflection, at 30 degrees, widens 61 pixels to the left.
    EXPECT_NE(run.out.find("on a 161 x 200 canvas from (-61, 0) of the layer (union)"), std::string::npos) << run.out;
    const auto first = ReadStored<uint8_t>(dir.file("out.0001.png"));
    const auto last = ReadStored<uint8_t>(dir.file("out.0004.png"));
    // The two frames reflect in different directions, yet must have the same size, so that a
    // sequence can be played or composited without jumps.
    EXPECT_EQ(first.width, 161);
    EXPECT_EQ(first.height, 200);
    EXPECT_EQ(last.width, 161);
    EXPECT_EQ(last.height, 200);
    // The canvas starts 61 pixels left of the layer, so layer column 30 is found at canvas column
    // 91. Frame 4 must show blue 121 there, and frame 1 the layer's own 80.
    EXPECT_EQ(last.at(61 + 30, 40, 2), CodedLayer::Blue8(71));  // mirrored about 50, one more pixel over
    EXPECT_EQ(first.at(61 + 30, 40, 2), CodedLayer::Blue8(30));
    EXPECT_EQ(last.at(61 + 30, 150, 3), 0) << "frame 4 does not reach below the layer";
}

TEST(RenderTool, ParamsAndAboutComeFromTheModule) {
    const ToolRun params = RunTool({"params"});
    ASSERT_EQ(params.exitCode, 0) << params.err;
    for (const char* text : {"Reflection Angle", "--reflection-angle, --angle", "Blur Amount", "0 to 100",
                             "composite, behind-original, reflection-only", "50%,100%", "#FFFFFF"}) {
        EXPECT_NE(params.out.find(text), std::string::npos) << text << "\n" << params.out;
    }
    const ToolRun about = RunTool({"about"});
    ASSERT_EQ(about.exitCode, 0) << about.err;
    // A prefix test: the output must begin with this text. The version is joined in at compile
    // time, so the tool and the test must be built with the same one.
    EXPECT_EQ(about.out.rfind("Brevan " BREVAN_VERSION_STRING "\nSimulate reflections with realistic falloff.\n\n", 0),
              0u)
        << about.out;
    // The text must use plain line feeds, as a carriage return would upset a terminal or a log.
    EXPECT_EQ(about.out.find('\r'), std::string::npos);

    const ToolRun help = RunTool({"render", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* text : {"--blend-style", "--floor-position", "--frames", "--keep-size", "--max-pixels", "@"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
}

TEST(RenderTool, FailuresExplainThemselvesAndLeaveNoOutput) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        // 1 when the files or the rendering fail, 2 when the command line itself is wrong.
        int exitCode;
        const char* message;
    };
    // The limits sit one pixel below what is needed: 9999 against the input's 10000 pixels, and
    // 19999 against the 20000 of the result, which passes the input check and is stopped later.
    const std::vector<Case> cases = {
        {"missing input", {"render", "@/nothing.png", "-o", "@/out.png"}, 1, "cannot read @/nothing.png: no such file"},
        {"corrupt input", {"render", "@/corrupt.png", "-o", "@/out.png"}, 1, "cannot read @/corrupt.png"},
        {"truncated input", {"render", "@/truncated.png", "-o", "@/out.png"}, 1, "cannot read @/truncated.png"},
        {"unknown output format",
         {"render", "@/layer.png", "-o", "@/out.nothing"},
         1,
         "cannot write @/out.nothing: no image format is known"},
        {"output directory missing",
         {"render", "@/layer.png", "-o", "@/no/out.png"},
         1,
         "cannot write @/no/out.png: there is no directory @/no"},
        {"pattern without frames",
         {"render", "@/shot.####.png", "-o", "@/out.####.png"},
         1,
         "no frames of @/shot.####.png were found"},
        {"missing frame of a list",
         {"render", "@/layer.%d.png", "-o", "@/out.%d.png", "--frames", "1-2", "--jobs", "1"},
         1,
         "cannot read @/layer.1.png: no such file"},
        {"enormous header",
         {"render", "@/huge.png", "-o", "@/out.png"},
         1,
         "100000 x 100000 pixels is more than the limit of 268435456 pixels (--max-pixels)"},
        {"input over --max-pixels",
         {"render", "@/layer.png", "-o", "@/out.png", "--max-pixels", "9999"},
         1,
         "100 x 100 pixels is more than the limit of 9999 pixels"},
        {"result over --max-pixels",
         {"render", "@/layer.png", "-o", "@/out.png", "--max-pixels", "19999"},
         1,
         "the result, 100 x 200 pixels, is more than the limit of 19999 pixels"},
        {"value out of range",
         {"render", "@/layer.png", "-o", "@/out.png", "--opacity", "150"},
         2,
         "--opacity 150: \"Opacity\" must lie between 0 and 100"},
        {"unknown choice",
         {"render", "@/layer.png", "-o", "@/out.png", "--blend-style", "beside"},
         2,
         "\"Blend Style\" is one of: composite, behind-original, reflection-only"},
        {"several frames to one file",
         {"render", "@/layer.png", "-o", "@/out.png", "--frames", "1-2"},
         2,
         "several frames need an output frame pattern"},
        {"unknown option", {"render", "@/layer.png", "-o", "@/out.png", "--shine", "3"}, 2, "--shine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        WriteStored(dir.file("layer.png"), 100, 100, 4, TypeDesc::UINT8, CodedLayer8(), true);
        std::ofstream(dir.file("corrupt.png")) << "this is not a picture";
        {
            const std::string whole = Slurp(dir.file("layer.png"));
            // Half of a real file still has a valid signature and header, so this fails later in
            // reading than the text file above does.
            std::ofstream(dir.file("truncated.png"), std::ios::binary) << whole.substr(0, whole.size() / 2);
        }
        // The header claims 10000000000 pixels, far above the default limit. The size must be
        // refused from the header, before memory for the pixels is asked for.
        WritePngHeaderClaiming(dir.file("huge.png"), 100000, 100000);
        // Taken after the inputs have been made, so that a file added by the run is the one thing
        // that can change the list.
        const std::vector<std::string> before = dir.names();
        const std::string root = dir.file("");        // ends with '/'
        auto expand = [&](const std::string& text) {  // "@/" stands for the directory
            std::string result;
            for (size_t i = 0; i < text.size(); ++i) {
                // The root brings its own slash, so both characters are replaced: the inner step
                // passes one and the loop's step the other. An @ without a slash after it is
                // copied as it is.
                if (text.compare(i, 2, "@/") == 0) {
                    result += root;
                    ++i;
                } else {
                    result += text[i];
                }
            }
            return result;
        };
        std::vector<std::string> args;
        for (const std::string& arg : c.args) args.push_back(expand(arg));
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        // The expected message is expanded in the same way as the arguments, since it names files
        // by their full paths.
        EXPECT_NE(run.err.find(expand(c.message)), std::string::npos) << run.err;
        EXPECT_EQ(dir.names(), before) << "an output or a temporary file was left";
    }
}

TEST(RenderTool, AFullDiskIsReportedAndLeavesNoFile) {
    // PNG has a writer of its own and the other formats go through another, so the failure has to
    // be reported alike by both.
    for (const char* name : {"out.png", "out.tif", "out.exr", "out.jpg"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        WriteStored(dir.file("layer.png"), 100, 100, 4, TypeDesc::UINT8, CodedLayer8(), true);
        // "File too large" is the system's text for a write beyond the process's file size limit.
        // Such a limit makes writing fail partway, as a full disk would, without having to fill
        // one.
        const ToolRun run = RunTool({"render", dir.file("layer.png"), "-o", dir.file(name)}, 1);
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_NE(run.err.find("cannot write " + dir.file(name) + ": File too large"), std::string::npos) << run.err;
        // The layer must be the one name left: neither a partial output nor a temporary file may
        // remain.
        EXPECT_EQ(dir.names(), Names({"layer.png"}));
    }
}

}  // namespace
}  // namespace brevan::cli::test
