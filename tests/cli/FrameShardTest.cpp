// Cutting a frame list into the slices of an array job, and reading --shard.
#include <gtest/gtest.h>

#include <numeric>

#include "standalone/frames/FrameShard.h"
#include "standalone/frames/ParameterOptions.h"

namespace brevan::cli {
namespace {

// Checks how a frame list is cut into the slices of an array job, and how the I/N text that picks
// a slice is read. One test joins the slices of many lists and counts and compares the result with
// the list, a second pins exact slices, and a third feeds ParseShard good and bad text. Slices are
// counted from 0, and they cut the list by position, so frame numbers may have gaps.
std::vector<int64_t> Frames(int64_t first, int64_t count) {
    std::vector<int64_t> frames(static_cast<size_t>(count));
    std::iota(frames.begin(), frames.end(), first);
    return frames;
}

// Every frame list cut every way: the slices, in order, are the list itself (each
// frame once, contiguous), and their sizes differ by at most one, the larger first.
TEST(FrameShardTest, SlicesCoverTheListOnceInOrder) {
    const std::vector<std::vector<int64_t>> lists = {
        {}, {0}, {7}, Frames(1, 2), Frames(1, 5), Frames(1, 48), Frames(1001, 240), {1, 3, 5, 20, 21, 22, 90},
    };
    for (const std::vector<int64_t>& frames : lists) {
        for (uint64_t count : {1, 2, 3, 4, 5, 7, 47, 48, 49, 100, 1000000}) {
            std::vector<int64_t> joined;
            // SIZE_MAX stands for no slice before this one: the first slice passes the size check
            // whatever its length, and the difference check is skipped for it.
            size_t previous = SIZE_MAX;
            // Slices past the frames are empty; a million are not all worth visiting.
            const uint64_t visited = std::min<uint64_t>(count, frames.size() + 3);
            // With 5 frames and 1000000 slices this visits indices 0 to 7: five slices of one
            // frame, then three empty ones.
            for (uint64_t index = 0; index < visited; ++index) {
                const std::vector<int64_t> slice = ShardFrames(frames, Shard{index, count});
                ASSERT_LE(slice.size(), previous) << frames.size() << " frames, " << index << "/" << count;
                if (previous != SIZE_MAX) {
                    ASSERT_LE(previous - slice.size(), 1u) << frames.size() << " frames, " << index << "/" << count;
                }
                previous = slice.size();
                joined.insert(joined.end(), slice.begin(), slice.end());
            }
            EXPECT_EQ(joined, frames) << frames.size() << " frames in " << count << " slices";
        }
    }
}

TEST(FrameShardTest, SlicesOfAShot) {
    struct Case {
        std::vector<int64_t> frames;
        Shard shard;
        std::vector<int64_t> slice;
    };
    // 48 frames in 5 slices are 9 each with 3 left over, which go to the first three. Slice 2
    // therefore starts after 20 frames, at frame 21, and slice 4 after 39, at frame 40.
    const Case cases[] = {
        {Frames(1, 48), {0, 4}, Frames(1, 12)},
        {Frames(1, 48), {3, 4}, Frames(37, 12)},
        {Frames(1, 48), {2, 5}, Frames(21, 10)},  // 10, 10, 10, 9, 9
        {Frames(1, 48), {4, 5}, Frames(40, 9)},
        {Frames(1, 48), {0, 1}, Frames(1, 48)},
        {{1, 3, 5}, {2, 5}, {5}},  // one frame each for the first three
        {{1, 3, 5}, {3, 5}, {}},
        {{10, 20, 30, 40}, {1, 3}, {30}},  // 2, 1, 1
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShardFrames(c.frames, c.shard), c.slice) << c.shard.index << "/" << c.shard.count;
    }
}

TEST(FrameShardTest, ReadsIOfN) {
    struct Good {
        const char* text;
        uint64_t index, count;
    };
    // A leading zero is accepted and the number still read as decimal, so 07 is 7.
    for (const Good g :
         {Good{"0/1", 0, 1}, Good{"3/4", 3, 4}, Good{"0/4", 0, 4}, Good{"999/1000", 999, 1000}, Good{"07/12", 7, 12}}) {
        const Shard shard = ParseShard(g.text);
        EXPECT_EQ(shard.index, g.index) << g.text;
        EXPECT_EQ(shard.count, g.count) << g.text;
    }
    struct Bad {
        const char* text;
        const char* says;
    };
    // Text of the right form but out of range is told the valid indices, which end at N - 1.
    // Anything else gets the form to use, including a count too large for 64 bits.
    const Bad bad[] = {
        {"4/4", "from 0 to 3"}, {"5/4", "from 0 to 3"}, {"1/1", "from 0 to 0"}, {"0/0", "at least 1"},
        {"", "give I/N"},       {"3", "give I/N"},      {"-1/4", "give I/N"},   {"1/-4", "give I/N"},
        {"+1/4", "give I/N"},   {" 1/4", "give I/N"},   {"1/4 ", "give I/N"},   {"1/4/5", "give I/N"},
        {"a/4", "give I/N"},    {"1/", "give I/N"},     {"1.0/4", "give I/N"},  {"0/99999999999999999999", "give I/N"},
    };
    for (const Bad& b : bad) {
        try {
            ParseShard(b.text);
            // Reached when ParseShard returns instead of throwing, which would otherwise let the
            // row pass unnoticed.
            ADD_FAILURE() << "accepted \"" << b.text << "\"";
        } catch (const UsageError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(std::string("--shard ") + b.text + ":"), std::string::npos) << message;
            EXPECT_NE(message.find(b.says), std::string::npos) << message;
        }
    }
}

}  // namespace
}  // namespace brevan::cli
