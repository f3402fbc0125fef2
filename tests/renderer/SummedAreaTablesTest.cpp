/*
 * Pins down the tables the blur takes its window sums from: each entry accumulates the scaled
 * channels, and the count of covered pixels, of everything at or above and at or left of its own
 * position. The tests build tables from small images, then either read entries directly or ask
 * WindowSum and WindowCount for rectangles, which come out of a few entries however large the
 * window is. CountingMemory stands in for the host's memory and logs each allocation, lock and
 * release, so the failure tests can show that a refused build leaves nothing behind. A successful
 * build has to be paired with a release before the memory counters are checked.
 */
#include "renderer/SummedAreaTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/renderer/BlurTestSupport.h"
#include "tests/support/CountingMemory.h"

namespace brevan::testing {
namespace {

// Builds tables that the fixture releases at the end of the test.
class Tables : public ::testing::Test {
protected:
    // The release has to come first, since the tables' two blocks count as alive until then.
    void TearDown() override {
        ReleaseSummedAreaTables(tables);
        EXPECT_EQ(memory.alive(), 0);
        EXPECT_EQ(memory.misuses, 0);
    }
    // Overwrites the fixture's tables, so a test that builds twice must release in between. A
    // failed ASSERT_EQ leaves only this helper, not the test that called it.
    void build(const PixelBuffer& work) { ASSERT_EQ(BuildSummedAreaTables(work, memory, &tables), RenderErrorNone); }
    // Four doubles per pixel in the order alpha, red, green, blue. With width 4, entry(1, 2)
    // starts at double (1 * 4 + 2) * 4 = 24.
    const double* entry(int32_t row, int32_t column) const {
        return tables.channelSums + (static_cast<size_t>(row) * tables.width + column) * 4;
    }
    int32_t count(int32_t row, int32_t column) const {
        return tables.coverageCounts[static_cast<size_t>(row) * tables.width + column];
    }

    CountingMemory memory;
    SummedAreaTables tables;
};

TEST_F(Tables, AskForThirtyTwoAndFourBytesPerPixel) {
    Image<Pixel8> image(7, 3);
    build(image.buffer());
    // 21 pixels: 672 bytes for four doubles each, then 84 bytes for one 32-bit count each. The
    // order of the two requests is checked too.
    EXPECT_EQ(memory.requestedSizes, (std::vector<uint64_t>{7 * 3 * 32, 7 * 3 * 4}));
    EXPECT_EQ(tables.fullScale, 255.0);
}

TEST_F(Tables, NoCoveredPixelGivesZeros) {
    // Alpha 0 keeps the colour out of the sums however bright it is.
    Image<Pixel8> image(4, 3, Pixel8{0, 200, 255, 9});
    build(image.buffer());
    for (int32_t r = 0; r < 3; ++r) {
        for (int32_t c = 0; c < 4; ++c) {
            for (int k = 0; k < 4; ++k) EXPECT_EQ(entry(r, c)[k], 0.0);
            EXPECT_EQ(count(r, c), 0);
        }
    }
    EXPECT_EQ(WindowCount(tables, 0, 2, 0, 3), 0u);
}

TEST_F(Tables, OneCoveredPixelReachesEveryEntryBelowAndRight) {
    Image<Pixel8> image(3, 3, Pixel8{0, 200, 0, 0}, 2);
    image.at(0, 0) = Pixel8{255, 128, 0, 255};
    build(image.buffer());
    for (int32_t r = 0; r < 3; ++r) {
        for (int32_t c = 0; c < 3; ++c) {
            EXPECT_EQ(entry(r, c)[0], 1.0);
            // The comparison is exact, so the expected value is formed by the same multiplication;
            // dividing 128 by 255 could round differently in the last bit.
            EXPECT_EQ(entry(r, c)[1], 128 * 0.00392156862745098);
            EXPECT_EQ(entry(r, c)[2], 0.0);
            EXPECT_EQ(entry(r, c)[3], 1.0);
            EXPECT_EQ(count(r, c), 1);
        }
    }
}

TEST_F(Tables, SixteenBitAndFloatScales) {
    Image<Pixel16> words(2, 1);
    words.at(1, 0) = Pixel16{32768, 16384, 1, 0};
    build(words.buffer());
    EXPECT_EQ(tables.fullScale, 32768.0);
    EXPECT_EQ(entry(0, 1)[0], 1.0);
    EXPECT_EQ(entry(0, 1)[1], 0.5);
    EXPECT_EQ(entry(0, 1)[2], 1.0 / 32768);
    // Without this the second build would lose the first pair of blocks, and TearDown would find
    // them still alive.
    ReleaseSummedAreaTables(tables);

    Image<PixelFloat> floats(2, 1);
    floats.at(0, 0) = PixelFloat{2.5f, -1.0f, 3.0f, 0.1f};
    build(floats.buffer());
    EXPECT_EQ(tables.fullScale, 1.0);
    // Float channels are neither clamped nor rescaled: values above 1 and below 0 enter the sums
    // as they are.
    EXPECT_EQ(entry(0, 1)[0], 2.5);
    EXPECT_EQ(entry(0, 1)[1], -1.0);
    EXPECT_EQ(entry(0, 1)[2], 3.0);
    EXPECT_EQ(entry(0, 1)[3], static_cast<double>(0.1f));
}

// -0.0 is zero and not covered; a NaN alpha is covered and spreads down and right.
TEST_F(Tables, FloatCoverageOfNegativeZeroAndNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Image<PixelFloat> image(3, 3, PixelFloat{0.5f, 0.5f, 0.5f, 0.5f});
    image.at(0, 0) = PixelFloat{-0.0f, 7.0f, 7.0f, 7.0f};
    image.at(1, 1) = PixelFloat{nan, 1.0f, 1.0f, 1.0f};
    build(image.buffer());
    EXPECT_EQ(count(0, 0), 0);
    EXPECT_EQ(entry(0, 0)[1], 0.0);
    // Nine pixels less the one with alpha -0.0; the NaN pixel counts as covered.
    EXPECT_EQ(count(2, 2), 8);
    for (int32_t r = 0; r < 3; ++r) {
        for (int32_t c = 0; c < 3; ++c) {
            // Only entries whose rectangle takes in (1, 1) turn NaN, and only in alpha, because
            // each channel is summed separately.
            EXPECT_EQ(std::isnan(entry(r, c)[0]), r >= 1 && c >= 1) << r << "," << c;
            EXPECT_FALSE(std::isnan(entry(r, c)[1]));
        }
    }
}

// All pixels opaque at full scale, so each pixel adds exactly 1 to the alpha sums.
class OpaqueWindows : public Tables {
protected:
    void SetUp() override {
        image_ = std::make_unique<Image<Pixel16>>(10, 8, Pixel16{32768, 0, 0, 0});
        build(image_->buffer());
    }
    std::unique_ptr<Image<Pixel16>> image_;
};

// Both bounds are inclusive, so 3..5 spans three pixels. The sum serves as the expected count as
// well.
struct WindowCase {
    int32_t top, bottom, left, right;
    double sum;
};

// Here entry (r, c) is (r + 1) * (c + 1). Rows and columns 3..5 give 36 - 18 - 18 + 9 = 9, the
// subtracted corners lying one before the window. For 0..1 those corners clamp from -1 to 0,
// giving 4 - 2 - 2 + 1 = 1, which is why row 0 and column 0 drop out. The extreme bounds give 80 -
// 10 - 8 + 1 = 63, and show that stepping one before the smallest integer must not wrap.
TEST_F(OpaqueWindows, CornersAreClampedIntoTheTable) {
    const WindowCase cases[] = {
        {3, 5, 3, 5, 9.0},   // an inner 3 x 3 window
        {0, 1, 0, 1, 1.0},   // row 0 and column 0 are left out: only (1, 1)
        {0, 1, 3, 5, 3.0},   // row 0 left out
        {3, 5, 8, 10, 6.0},  // past the last column: cut at column 9
        {6, 9, 3, 5, 6.0},   // past the last row: cut at row 7
        {-5, 2, 2, 2, 2.0},  // far above the top: rows 1 and 2
        {2, 2, 2, 1, 0.0},   // empty
        {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(),
         std::numeric_limits<int32_t>::max(), 7.0 * 9.0},
    };
    for (const WindowCase& w : cases) {
        EXPECT_EQ(WindowSum(tables, 0, w.top, w.bottom, w.left, w.right), w.sum)
            << w.top << ".." << w.bottom << " x " << w.left << ".." << w.right;
        // Every pixel is covered and adds 1 to alpha, so count and alpha sum must agree.
        EXPECT_EQ(WindowCount(tables, w.top, w.bottom, w.left, w.right), static_cast<uint32_t>(w.sum));
    }
    EXPECT_EQ(WindowSum(tables, 1, 3, 5, 3, 5), 0.0);
}

// Every way of not getting a block: none may stay allocated or locked, and the
// second block is still asked for when the first could not be had.
struct FailureCase {
    const char* name;
    // Which request or lock fails, counted from 1; 0 lets them all succeed.
    int failNew;
    int failLock;
    int expectedNewCalls;
};

class TablesOutOfMemory : public ::testing::TestWithParam<FailureCase> {};

// Uses its own memory and tables instead of the Tables fixture, whose build helper insists on
// success.
TEST_P(TablesOutOfMemory, ReleasesWhatItGot) {
    Image<Pixel8> image(4, 4, Pixel8{255, 1, 1, 1});
    CountingMemory memory;
    memory.failNewHandleAt = GetParam().failNew;
    memory.failLockAt = GetParam().failLock;
    SummedAreaTables tables;
    EXPECT_EQ(BuildSummedAreaTables(image.buffer(), memory, &tables), RenderErrorOutOfMemory);
    EXPECT_EQ(memory.newCalls, GetParam().expectedNewCalls);
    EXPECT_EQ(memory.alive(), 0);
    EXPECT_EQ(memory.locked(), 0);
    EXPECT_EQ(memory.misuses, 0);
    // Null pointers mark the tables as empty, so a caller cannot mistake a refused build for a
    // usable one.
    EXPECT_EQ(tables.channelSums, nullptr);
    EXPECT_EQ(tables.coverageCounts, nullptr);
    ReleaseSummedAreaTables(tables);  // harmless on a refused build
    // Checked again because a second unlock or dispose of the same block would only show up after
    // this release.
    EXPECT_EQ(memory.misuses, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, TablesOutOfMemory,
    ::testing::Values(FailureCase{"SumsNotAllocated", 1, 0, 2}, FailureCase{"SumsNotLocked", 0, 1, 2},
                      FailureCase{"CountsNotAllocated", 2, 0, 2}, FailureCase{"CountsNotLocked", 0, 2, 2}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The pixel count is just under 2^62, so 32 bytes each come to about 2^67. Wrapped to 64 bits,
// that size could be granted as a block far too small, hence the refusal before any request.
TEST(TablesSize, ASizeBeyondSixtyFourBitsIsRefusedUnasked) {
    PixelBuffer huge;
    huge.width = std::numeric_limits<int32_t>::max();
    huge.height = std::numeric_limits<int32_t>::max();
    CountingMemory memory;
    SummedAreaTables tables;
    EXPECT_EQ(BuildSummedAreaTables(huge, memory, &tables), RenderErrorOutOfMemory);
    EXPECT_EQ(memory.newCalls, 0);
}

TEST(TablesRelease, CountsAreReleasedBeforeSums) {
    Image<Pixel8> image(2, 2);
    CountingMemory memory;
    SummedAreaTables tables;
    ASSERT_EQ(BuildSummedAreaTables(image.buffer(), memory, &tables), RenderErrorNone);
    ReleaseSummedAreaTables(tables);
    // Each block is locked before the next is requested, and the release mirrors that: unlock
    // before dispose, last block first.
    EXPECT_EQ(memory.log, (std::vector<std::string>{"new 1", "lock 1", "new 2", "lock 2", "unlock 2", "dispose 2",
                                                    "unlock 1", "dispose 1"}));
    EXPECT_EQ(memory.misuses, 0);
}

}  // namespace
}  // namespace brevan::testing
