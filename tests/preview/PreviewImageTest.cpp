// The layer brought down to the preview's size: an area average in which transparent
// pixels lend no colour, at each depth.
#include <gtest/gtest.h>

#include "standalone/modules/preview/PreviewImage.h"

namespace brevan::preview {
namespace {

template <class Channel> using PixelOf = typename ChannelTraits<Channel>::Pixel;

template <class Channel> void CheckScaling() {
    using Pixel = PixelOf<Channel>;
    const Channel full = static_cast<Channel>(ChannelTraits<Channel>::fullScale);
    // 6 x 4: the left half opaque red, the right half transparent with green colour
    // behind it, which must not show.
    cli::LayerImage source(ChannelTraits<Channel>::depth, 6, 4);
    for (int32_t y = 0; y < 4; ++y) {
        for (int32_t x = 0; x < 6; ++x) {
            *PixelAt<Pixel>(source.view(), x, y) = x < 3 ? Pixel{full, full, 0, 0} : Pixel{0, 0, full, 0};
        }
    }
    struct Case {
        int32_t width, height;
        int32_t x;          // a target column
        double alpha, red;  // expected, in units of full scale
    };
    const Case cases[] = {
        {3, 2, 0, 1.0, 1.0},  // two red columns
        {3, 2, 1, 0.5, 1.0},  // half red, half transparent: red at half alpha, no green
        {3, 2, 2, 0.0, 0.0},  // all transparent
        {2, 1, 0, 1.0, 1.0},  // three red columns
        {4, 3, 1, 1.0, 1.0},  // source columns 1.5 to 3: all red
        {4, 3, 2, 0.0, 0.0},  // source columns 3 to 4.5: transparent
        {6, 4, 2, 1.0, 1.0},  // the same size: unchanged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", column " << c.x);
        const cli::LayerImage target = ScaleLayer(source.view(), c.width, c.height);
        ASSERT_EQ(target.width(), c.width);
        ASSERT_EQ(target.height(), c.height);
        for (int32_t y = 0; y < c.height; ++y) {
            const Pixel p = *PixelAt<Pixel>(target.view(), c.x, y);
            const double tolerance = std::is_floating_point_v<Channel> ? 1e-6 : 1.0 / full;
            EXPECT_NEAR(p.alpha / static_cast<double>(full), c.alpha, tolerance);
            EXPECT_NEAR(p.red / static_cast<double>(full), c.red, tolerance);
            EXPECT_EQ(p.green, 0);
            EXPECT_EQ(p.blue, 0);
        }
    }
}

TEST(PreviewImage, ScalingAveragesAreasAndKeepsTransparentColourOut) {
    CheckScaling<uint8_t>();
    CheckScaling<uint16_t>();
    CheckScaling<float>();
}

}  // namespace
}  // namespace brevan::preview
