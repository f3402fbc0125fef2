#include "renderer/RenderFrame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/renderer/BlurTestSupport.h"
#include "renderer/ReflectionGeometry.h"
#include "renderer/ReflectionSettings.h"
#include "tests/support/CountingMemory.h"

namespace brevan::testing {
namespace {

// Hands out whole-pixel samplers, remembers what each was bound to, and can make the
// Nth sampler report an error.
class RecordingFactory : public SamplerFactory {
public:
    std::unique_ptr<SubpixelSampler> bind(const PixelBuffer& source) override {
        sources.push_back(source);
        auto sampler = std::make_unique<WholePixelSampler>(source);
        if (static_cast<int>(sources.size()) == failingSampler) sampler->failure = failure;
        return sampler;
    }
    std::vector<PixelBuffer> sources;
    int failingSampler = 0;  // 1-based; 0 for none
    RenderError failure = RenderErrorNone;
};

constexpr int32_t kWidth = 10, kLayerHeight = 10, kOutputHeight = 20;
constexpr uint64_t kOutputBytes = uint64_t{kWidth} * kOutputHeight * 4;

// An opaque 10 x 10 layer standing on its bottom edge, rendered into a 10 x 20 output.
// The layer's height makes blurReach 2.5 x Blur Amount / 10, truncated.
struct Frame {
    explicit Frame(double blurAmount = 0.0, double skew = 0.0, int32_t blendStyle = Composite)
        : input(kWidth, kLayerHeight), output(kWidth, kOutputHeight, Pixel8{0x5A, 0x5A, 0x5A, 0x5A}, 2) {
        for (int32_t y = 0; y < kLayerHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                input.at(x, y) = Pixel8{255, static_cast<uint8_t>(20 * x), static_cast<uint8_t>(20 * y), 99};
        RawParameterValues raw;
        raw.floorXFixed = 5 << 16;
        raw.floorYFixed = kLayerHeight << 16;
        raw.blurAmount = blurAmount;
        raw.skew = skew;
        raw.blendStyle = blendStyle;
        settings = DecodeSettings(raw);
    }

    RenderError render() {
        const RenderError error = RenderFrame(input.buffer(), output.buffer(), settings, samplers, memory);
        EXPECT_EQ(memory.alive(), 0);
        EXPECT_EQ(memory.misuses, 0);
        return error;
    }
    int32_t blurReach() { return ComputeGeometry(settings, input.buffer(), output.buffer()).blurReach; }

    Image<Pixel8> input;
    Image<Pixel8> output;
    ReflectionSettings settings;
    RecordingFactory samplers;
    CountingMemory memory;
};

TEST(RenderFrame, WithoutBlurThePassesWorkInTheOutput) {
    for (const double amount : {0.0, 3.0}) {
        Frame frame(amount, 20.0);
        ASSERT_EQ(frame.blurReach(), 0) << amount;
        ASSERT_EQ(frame.render(), RenderErrorNone);
        EXPECT_EQ(frame.memory.newCalls, 0);
        ASSERT_EQ(frame.samplers.sources.size(), 2u);
        EXPECT_EQ(frame.samplers.sources[0].data, frame.input.buffer().data);
        EXPECT_EQ(frame.samplers.sources[1].data, frame.output.buffer().data);
        // The layer is seeded and its reflection drawn below it.
        EXPECT_TRUE(SamePixel(frame.output.at(3, 4), frame.input.at(3, 4)));
        EXPECT_GT(frame.output.at(3, 12).alpha, 0);
    }
}

TEST(RenderFrame, WithBlurThePassesWorkInAPackedBlock) {
    Frame frame(10.0, 20.0);
    ASSERT_EQ(frame.blurReach(), 2);
    ASSERT_EQ(frame.render(), RenderErrorNone);
    // The work block first, then the tables' sums and counts.
    EXPECT_EQ(frame.memory.requestedSizes,
              (std::vector<uint64_t>{kOutputBytes, kWidth * kOutputHeight * 32, kWidth * kOutputHeight * 4}));
    ASSERT_EQ(frame.samplers.sources.size(), 2u);
    const PixelBuffer& work = frame.samplers.sources[1];
    EXPECT_NE(work.data, frame.output.buffer().data);
    EXPECT_EQ(work.width, kWidth);
    EXPECT_EQ(work.height, kOutputHeight);
    EXPECT_EQ(work.rowBytes, kWidth * 4);
    EXPECT_TRUE(SamePixel(frame.output.at(3, 4), frame.input.at(3, 4)));
}

TEST(RenderFrame, TheSkewPassRunsUnlessSkewIsZero) {
    const struct {
        float skew;
        size_t samplers;
    } cases[] = {{0.0f, 1}, {-0.0f, 1}, {0.1f, 2}, {-45.0f, 2}, {std::numeric_limits<float>::quiet_NaN(), 2}};
    for (const auto& c : cases) {
        Frame frame;
        frame.settings.skew = c.skew;
        ASSERT_EQ(frame.render(), RenderErrorNone);
        EXPECT_EQ(frame.samplers.sources.size(), c.samplers) << c.skew;
    }
}

// Laid over after the blur: where the opaque layer stands the output is the layer
// itself, although the unseeded work buffer held none of it there.
TEST(RenderFrame, BehindOriginalIsLaidOverTheBlurredReflection) {
    Frame frame(10.0, 0.0, BehindOriginal);
    ASSERT_EQ(frame.render(), RenderErrorNone);
    for (int32_t y = 0; y < kLayerHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) EXPECT_TRUE(SamePixel(frame.output.at(x, y), frame.input.at(x, y)));
    EXPECT_GT(frame.output.at(3, 12).alpha, 0);
}

TEST(RenderFrame, ASamplerErrorEndsTheFrame) {
    for (const int failing : {1, 2}) {
        Frame frame(10.0, 20.0);
        frame.samplers.failingSampler = failing;
        frame.samplers.failure = 7;
        EXPECT_EQ(frame.render(), 7) << failing;
        // Stopped before the blur: no tables were asked for.
        EXPECT_EQ(frame.memory.newCalls, 1) << failing;
        EXPECT_EQ(frame.samplers.sources.size(), static_cast<size_t>(failing));
    }
}

TEST(RenderFrame, NoWorkBlockMeansNothingIsRendered) {
    for (const bool failLock : {false, true}) {
        Frame frame(10.0);
        const Image<Pixel8> before = frame.output;
        (failLock ? frame.memory.failLockAt : frame.memory.failNewHandleAt) = 1;
        EXPECT_EQ(frame.render(), RenderErrorOutOfMemory);
        EXPECT_TRUE(frame.samplers.sources.empty());
        EXPECT_TRUE(SameImage(frame.output, before));
        EXPECT_EQ(frame.memory.locked(), 0);
    }
}

struct TableFailure {
    const char* name;
    int failNew;
    int failLock;
};

class RenderFrameWithoutTables : public ::testing::TestWithParam<TableFailure> {};

// The frame ends with the unblurred copy of the work buffer in the output: the blend
// behind the layer does not run, so where the layer stands the output stays as the
// unseeded work buffer left it, transparent. The tables go first, then the work block.
TEST_P(RenderFrameWithoutTables, EndsWithTheUnblurredCopyAndReportsIt) {
    // Behind Original draws its reflection as Reflection Only does, unseeded; without
    // blur it runs in place, and Reflection Only lays nothing over it.
    Frame unblurred(0.0, 0.0, ReflectionOnly);
    ASSERT_EQ(unblurred.render(), RenderErrorNone);

    Frame frame(10.0, 0.0, BehindOriginal);
    frame.memory.failNewHandleAt = GetParam().failNew;
    frame.memory.failLockAt = GetParam().failLock;
    EXPECT_EQ(frame.render(), RenderErrorOutOfMemory);
    EXPECT_EQ(frame.memory.locked(), 0);
    EXPECT_TRUE(SameImage(frame.output, unblurred.output));
    for (int32_t y = 0; y < kLayerHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) EXPECT_TRUE(SamePixel(frame.output.at(x, y), Pixel8{})) << x << "," << y;
    EXPECT_GT(frame.output.at(3, 12).alpha, 0);
    ASSERT_FALSE(frame.memory.log.empty());
    EXPECT_EQ(frame.memory.log.back(), "dispose 1");
}

INSTANTIATE_TEST_SUITE_P(Blocks, RenderFrameWithoutTables,
                         ::testing::Values(TableFailure{"SumsNotAllocated", 2, 0}, TableFailure{"SumsNotLocked", 0, 2},
                                           TableFailure{"CountsNotAllocated", 3, 0},
                                           TableFailure{"CountsNotLocked", 0, 3}),
                         [](const ::testing::TestParamInfo<TableFailure>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace brevan::testing
