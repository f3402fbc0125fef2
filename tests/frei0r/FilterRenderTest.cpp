// One frame of the filter driven directly: on any scheduler, with its buffers kept
// between frames, and within the room it may take.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "frei0r/FilterRender.h"
#include "tests/frei0r/FrameReference.h"
#include "platform/PoolRowScheduler.h"
#include "platform/tbb/TbbRowScheduler.h"

namespace brevan::frei0r::test {
namespace {

constexpr uint64_t Plenty = UINT64_MAX;

FilterValues ValuesWith(const std::vector<std::pair<int, double>>& doubles) {
    FilterValues values = DefaultFilterValues();
    for (const auto& [index, value] : doubles) SetFilterValue(values, index, &value);
    return values;
}

RgbaFrame RenderWith(FilterRender& render, const FilterValues& values, const RgbaFrame& input, const RowScheduler& rows,
                     uint64_t memoryLimit = Plenty) {
    RgbaFrame output(input.size(), 0xDEADBEEF);
    render.render(values, input.data(), output.data(), rows, memoryLimit);
    return output;
}

// Small tasks, so that even these frames are cut into many bands on four threads.
const TbbRowScheduler& FourThreads() {
    static const TbbRowScheduler rows(4, 256);
    return rows;
}

TEST(FilterRender, AThreadedFrameIsByteForByteTheOneThreadFrame) {
    constexpr int W = 96, H = 80;
    const RgbaFrame input = UpperHalfPicture(W, H);
    ASSERT_GT(RowBandCount(FourThreads(), 0, H, W), 4);
    struct Case {
        const char* name;
        std::vector<std::pair<int, double>> doubles;
    };
    // Each blend style with each blur, one tilted and skewed; the floor at mid height.
    const Case cases[] = {
        {"composite, falloff blur", {{FloorY, 0.5}, {BlurTypeChoice, 1}, {BlurAmount, 0.04}, {BlurOffset, 0.1}}},
        {"composite, directional blur, tilted and skewed",
         {{FloorY, 0.5}, {BlurAmount, 0.06}, {ReflectionAngle, 0.54}, {Skew, 0.6}}},
        {"behind original, falloff blur",
         {{FloorY, 0.5}, {BlendStyleChoice, 0.5}, {BlurTypeChoice, 1}, {BlurAmount, 0.05}}},
        {"behind original, directional blur", {{FloorY, 0.5}, {BlendStyleChoice, 0.5}, {BlurAmount, 0.03}}},
        {"reflection only, falloff blur, skewed",
         {{FloorY, 0.5}, {BlendStyleChoice, 1}, {BlurTypeChoice, 1}, {BlurAmount, 0.08}, {Skew, 0.35}}},
        {"reflection only, directional blur",
         {{FloorY, 0.5}, {BlendStyleChoice, 1}, {BlurAmount, 0.05}, {BlurFalloff, 0.2}}},
    };
    // The filter's own pool, with as many threads as the machine has cores.
    const PoolRowScheduler pool(256);
    FilterRender serial(W, H), threaded(W, H), pooled(W, H);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FilterValues values = ValuesWith(c.doubles);
        const RgbaFrame one = RenderWith(serial, values, input, SerialRows());
        const RgbaFrame four = RenderWith(threaded, values, input, FourThreads());
        const RgbaFrame all = RenderWith(pooled, values, input, pool);
        EXPECT_NE(one, input);
        EXPECT_TRUE(four == one) << "first difference at " << FirstDifference(four, one, W);
        EXPECT_TRUE(all == one) << "first difference at " << FirstDifference(all, one, W);
        // And what a host shows, so neither is merely consistent with itself.
        const RgbaFrame host = HostRenderReference(input, W, H, ToRawParameterValues(values, W, H));
        EXPECT_TRUE(one == host) << "first difference at " << FirstDifference(one, host, W);
    }
}

TEST(FilterRender, BuffersAreKeptWhileTheRenderedSizeStays) {
    constexpr int W = 64, H = 48;
    const RgbaFrame input = UpperHalfPicture(W, H);
    FilterRender render(W, H);
    const FilterValues blurred = ValuesWith({{FloorY, 0.5}, {BlurTypeChoice, 1}, {BlurAmount, 0.05}});
    const RgbaFrame first = RenderWith(render, blurred, input, FourThreads());
    const uint64_t afterFirst = render.allocations();
    EXPECT_GT(afterFirst, 0u);
    for (int frame = 0; frame < 3; ++frame) {
        EXPECT_TRUE(RenderWith(render, blurred, input, FourThreads()) == first);
        EXPECT_EQ(render.allocations(), afterFirst) << "frame " << frame + 2;
    }
    // A slightly weaker blur renders over a slightly smaller rectangle: the blocks still serve.
    RenderWith(render, ValuesWith({{FloorY, 0.5}, {BlurTypeChoice, 1}, {BlurAmount, 0.045}}), input, FourThreads());
    EXPECT_EQ(render.allocations(), afterFirst);
    // A far stronger one needs more room, once.
    const FilterValues stronger = ValuesWith({{FloorY, 0.5}, {BlurTypeChoice, 1}, {BlurAmount, 0.5}});
    RenderWith(render, stronger, input, FourThreads());
    const uint64_t afterStronger = render.allocations();
    EXPECT_GT(afterStronger, afterFirst);
    RenderWith(render, stronger, input, FourThreads());
    EXPECT_EQ(render.allocations(), afterStronger);
}

Rect Sized(int32_t left, int32_t top, int32_t right, int32_t bottom) { return Rect{left, top, right, bottom}; }

TEST(FilterRender, TheRenderedRectangleIsBoundedByAreaAndMemory) {
    const Rect frame{0, 0, 1920, 2160};  // 4147200 pixels
    const uint64_t framePixels = 1920ull * 2160;
    const Rect near = Sized(-108, -108, 2028, 2268);   // 2.2 times the frame
    const Rect far = Sized(-2000, -2000, 3920, 4160);  // 8.6 times the frame
    const Rect small{0, 0, 64, 48};
    const Rect smallFar = Sized(-900, -900, 964, 948);          // 1121 times, but under 2^22 pixels
    const Rect smallFarther = Sized(-1100, -1100, 1164, 1148);  // past 2^22 pixels
    const uint64_t nearBytes = RenderBytes(framePixels, 2136ull * 2376, true);
    const uint64_t frameBytes = RenderBytes(framePixels, framePixels, true);
    struct Case {
        const char* name;
        Rect frame, host;
        bool blurs;
        uint64_t memory;
        std::optional<Rect> expected;
    };
    const Case cases[] = {
        {"no blur: the frame", frame, frame, false, Plenty, frame},
        {"blur near the frame: the host's rectangle", frame, near, true, Plenty, near},
        {"blur reaching far: the frame", frame, far, true, Plenty, frame},
        {"a small frame may reach far", small, smallFar, true, Plenty, smallFar},
        {"but not past 2^22 pixels", small, smallFarther, true, Plenty, small},
        {"the host's rectangle just fits", frame, near, true, nearBytes, near},
        {"the host's rectangle does not fit: the frame", frame, near, true, nearBytes - 1, frame},
        {"the frame just fits", frame, far, true, frameBytes, frame},
        {"nothing fits", frame, near, true, frameBytes - 1, std::nullopt},
        {"unblurred, nothing fits", frame, frame, false, RenderBytes(framePixels, framePixels, false) - 1,
         std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<Rect> rect = ChooseRenderedRect(c.frame, c.host, c.blurs, c.memory);
        ASSERT_EQ(rect.has_value(), c.expected.has_value()) << c.name;
        if (!rect) continue;
        EXPECT_TRUE(rect->left == c.expected->left && rect->top == c.expected->top &&
                    rect->right == c.expected->right && rect->bottom == c.expected->bottom)
            << c.name << ": " << rect->left << "," << rect->top << " " << rect->right << "," << rect->bottom;
    }
    // Output, work buffer and tables for each rendered pixel, and the frame's own copy.
    EXPECT_EQ(frameBytes, framePixels * 4 + framePixels * 44);
}

// A blur that would reach far past the frame is rendered over the frame alone, and a
// frame with no room at all passes through unchanged.
TEST(FilterRender, FramesPastTheBoundRenderOverTheFrameAloneOrPassThrough) {
    // The strongest blur and skew: the host renders over 3085 x 1679 pixels, five times the frame.
    constexpr int W = 1024, H = 1024;
    const RgbaFrame input = UpperHalfPicture(W, H);
    const FilterValues values = ValuesWith({{FloorY, 0.5}, {BlurTypeChoice, 1}, {BlurAmount, 1.0}, {Skew, 1.0}});
    FilterRender render(W, H);
    const RgbaFrame output = RenderWith(render, values, input, FourThreads());
    const RgbaFrame alone = HostRenderReference(input, W, H, ToRawParameterValues(values, W, H), false);
    EXPECT_TRUE(output == alone) << "first difference at " << FirstDifference(output, alone, W);

    EXPECT_TRUE(RenderWith(render, values, input, FourThreads(), 1 << 20) == input);
    RgbaFrame inPlace = input;
    render.render(values, inPlace.data(), inPlace.data(), FourThreads(), 1 << 20);
    EXPECT_TRUE(inPlace == input);
}

}  // namespace
}  // namespace brevan::frei0r::test
