// The decode -> render -> encode pipeline in-process: order kept whatever order the
// frames finish in, no more frames in flight than asked, the first failure stops it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "standalone/frames/FrameBudget.h"
#include "standalone/frames/VideoPipeline.h"
#include "standalone/frames/VideoRender.h"

namespace brevan::cli {
namespace {

// Work whose cost falls with the frame number, so later frames tend to finish first.
void UnevenWork(int64_t frame) {
    volatile uint64_t sink = 0;
    for (int64_t i = 0; i < (40 - frame % 40) * 20000; ++i) sink = sink + static_cast<uint64_t>(i);
}

struct PipelineRun {
    std::vector<int64_t> consumed;
    int maxInFlight = 0;
    PipelineResult result;
};

PipelineRun RunCounting(int64_t frames, int jobs, size_t inFlight, int64_t failAt = -1, int failStage = 0) {
    PipelineRun run;
    int64_t next = 0;
    std::atomic<int> held{0};
    std::mutex mutex;
    PipelineStages stages;
    stages.produce = [&]() -> std::unique_ptr<PipelineItem> {
        if (next == frames) return nullptr;
        if (failStage == 0 && next == failAt) throw std::runtime_error("cannot decode frame " + std::to_string(next));
        auto item = std::make_unique<PipelineItem>();
        item->frame = next++;
        const int now = ++held;
        std::lock_guard<std::mutex> lock(mutex);
        run.maxInFlight = std::max(run.maxInFlight, now);
        return item;
    };
    stages.work = [&](PipelineItem& item) {
        UnevenWork(item.frame);
        if (failStage == 1 && item.frame == failAt)
            throw std::runtime_error("cannot render frame " + std::to_string(item.frame));
    };
    stages.consume = [&](PipelineItem& item) {
        if (failStage == 2 && item.frame == failAt)
            throw std::runtime_error("cannot encode frame " + std::to_string(item.frame));
        run.consumed.push_back(item.frame);
        --held;
    };
    run.result = RunPipeline(stages, jobs, inFlight, nullptr);
    return run;
}

TEST(VideoPipeline, ConsumesInOrderWithinTheBound) {
    struct Case {
        int64_t frames;
        int jobs;
        size_t inFlight;
    };
    for (const Case c : {Case{0, 4, 6}, Case{1, 4, 6}, Case{100, 1, 1}, Case{100, 4, 3}, Case{200, 8, 18}}) {
        const PipelineRun run = RunCounting(c.frames, c.jobs, c.inFlight);
        ASSERT_FALSE(run.result.failed) << run.result.message;
        EXPECT_EQ(run.result.done, static_cast<size_t>(c.frames));
        ASSERT_EQ(run.consumed.size(), static_cast<size_t>(c.frames));
        for (int64_t f = 0; f < c.frames; ++f)
            ASSERT_EQ(run.consumed[f], f) << c.frames << " frames, " << c.jobs << " jobs";
        EXPECT_LE(run.maxInFlight, static_cast<int>(c.inFlight)) << c.frames << " frames, " << c.jobs << " jobs";
    }
}

TEST(VideoPipeline, TheFirstFailureOfAnyStageStopsItAndIsReported) {
    const char* words[] = {"decode", "render", "encode"};
    for (int stage = 0; stage < 3; ++stage) {
        const PipelineRun run = RunCounting(200, 4, 10, 37, stage);
        ASSERT_TRUE(run.result.failed) << words[stage];
        EXPECT_EQ(run.result.message, std::string("cannot ") + words[stage] + " frame 37");
        // Every frame before the failing one may be consumed, none after it.
        ASSERT_LE(run.consumed.size(), 37u) << words[stage];
        for (size_t i = 0; i < run.consumed.size(); ++i) EXPECT_EQ(run.consumed[i], static_cast<int64_t>(i));
        EXPECT_EQ(run.result.done, run.consumed.size());
    }
}

TEST(VideoOptions, FrameRatesAndBackgroundsAreReadAsWritten) {
    struct Rate {
        const char* text;
        int64_t num, den;
    };
    for (const Rate r : {Rate{"24", 24, 1}, Rate{"25", 25, 1}, Rate{"29.97", 30000, 1001}, Rate{"23.976", 24000, 1001},
                         Rate{"59.94", 60000, 1001}, Rate{"12.5", 25, 2}, Rate{"30000/1001", 30000, 1001}}) {
        const Rational rate = ParseFrameRate(r.text);
        EXPECT_EQ(rate.num, r.num) << r.text;
        EXPECT_EQ(rate.den, r.den) << r.text;
    }
    for (const char* bad : {"", "0", "-24", "abc", "24fps", "1/0", "0/1", "5000", "nan", "1e9/1"}) {
        EXPECT_THROW(ParseFrameRate(bad), UsageError) << bad;
    }
    EXPECT_EQ(ParseBackground("#FF8000"), (std::array<uint8_t, 3>{255, 128, 0}));
    EXPECT_EQ(ParseBackground("0a0B0c"), (std::array<uint8_t, 3>{10, 11, 12}));
    EXPECT_EQ(ParseBackground("red"), (std::array<uint8_t, 3>{255, 0, 0}));
    for (const char* bad : {"", "#FFF", "#GG0000", "reddish", "#FF00000"})
        EXPECT_THROW(ParseBackground(bad), UsageError) << bad;
}

TEST(FrameBudget, FramesAtOnceFitTheBudgetFromOneToTheJobs) {
    struct Case {
        int jobs;
        uint64_t budget, frameBytes;
        int expected;
    };
    const Case cases[] = {
        {15, 6000, 1300, 4},  // as many as fit
        {15, 6000, 300, 15},  // no more than the jobs
        {8, 1000, 5000, 1},   // one even when a frame alone is over
        {0, 1000, 10, 1},     // at least one job
        {4, 1000, 0, 4},      // nothing to hold
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FramesAtOnce(c.jobs, c.budget, c.frameBytes), c.expected)
            << c.jobs << " jobs, " << c.budget << " / " << c.frameBytes;
    }
}

// Without --jobs: half the cores, rounded up, and two frames once there are two cores
// (reading and writing go on beside the rendering), never more than the cores.
TEST(FrameBudget, DefaultFramesAtOnceAreHalfTheCores) {
    const std::pair<int, int> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 3}, {15, 8}, {16, 8}, {64, 32}};
    for (const auto& [cores, expected] : cases) EXPECT_EQ(DefaultFramesAtOnce(cores), expected) << cores << " cores";
}

// Frames of several sizes held from many threads: never more held at once than the
// budget, but for a frame alone, and the whole budget free again once all are let go.
TEST(FrameBudget, FramesWaitForRoomAndAFrameAloneGoesAhead) {
    struct Case {
        uint64_t budget;
        std::vector<uint64_t> frames;  // bytes, one thread each
    };
    const Case cases[] = {
        {100, {40, 40, 40, 40, 40, 40, 40, 40}},
        {100, {100, 30, 70, 10, 90, 50, 50}},
        {100, {150, 20, 150, 20}},  // over the budget: each alone
    };
    for (const Case& c : cases) {
        FrameBudget budget(c.budget);
        std::mutex mutex;
        uint64_t held = 0, most = 0, largest = 0;
        std::vector<std::thread> threads;
        for (const uint64_t bytes : c.frames) {
            largest = std::max(largest, bytes);
            threads.emplace_back([&, bytes] {
                for (int round = 0; round < 50; ++round) {
                    const FrameBudget::Held frame = budget.hold(bytes);
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        held += bytes;
                        most = std::max(most, held);
                        // Over the budget only with this frame alone.
                        if (held > c.budget) EXPECT_EQ(held, bytes);
                    }
                    UnevenWork(round);
                    std::lock_guard<std::mutex> lock(mutex);
                    held -= bytes;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_LE(most, std::max(c.budget, largest));
        // All let go, moved holds too: the whole budget is there for one frame (a hold
        // left behind would keep it waiting here).
        FrameBudget::Held first = budget.hold(c.budget / 2);
        FrameBudget::Held moved = std::move(first);
        moved = FrameBudget::Held();
        const FrameBudget::Held whole = budget.hold(c.budget);
    }
}

}  // namespace
}  // namespace brevan::cli
