#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "renderer/BilinearSampler.h"
#include "tests/renderer/TestImage.h"

namespace brevan {
namespace {

using testing::TestImage;

constexpr int32_t Int32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t Int32Min = std::numeric_limits<int32_t>::min();

template <class Pixel> Pixel Sample(const TestImage<Pixel>& image, int32_t x, int32_t y) {
    BilinearSampler sampler(image.buffer);
    Pixel pixel{};
    sampler.sample(x, y, &pixel);
    return pixel;
}

constexpr int32_t Fixed(int32_t whole) { return whole * 65536; }

template <class Pixel> class WholePixelTest : public ::testing::Test {};
using AllPixels = ::testing::Types<Pixel8, Pixel16, PixelFloat>;
TYPED_TEST_SUITE(WholePixelTest, AllPixels);

template <class Pixel> Pixel Make(double a, double r, double g, double b) {
    using Channel = decltype(Pixel{}.alpha);
    return Pixel{static_cast<Channel>(a), static_cast<Channel>(r), static_cast<Channel>(g), static_cast<Channel>(b)};
}

// Whole-pixel positions return the pixel itself; outside the source reads as
// transparent black; a transparent pixel has no colour to give.
TYPED_TEST(WholePixelTest, ReturnsPixelsExactlyAndNothingOutside) {
    using Pixel = TypeParam;
    const bool isFloat = std::is_same_v<Pixel, PixelFloat>;
    const double full = isFloat ? 1.0 : std::is_same_v<Pixel, Pixel16> ? 32768.0 : 255.0;
    TestImage<Pixel> image(3, 2, 0, 0, 1);
    image.at(0, 0) = Make<Pixel>(full, 1, 2, 3);
    image.at(1, 0) = Make<Pixel>(isFloat ? 0.3 : 77, isFloat ? 0.7 : 200, 0, full);
    image.at(2, 0) = Make<Pixel>(1, full, full, full);
    image.at(0, 1) = Make<Pixel>(0, 50, 60, 70);
    image.at(1, 1) = Make<Pixel>(isFloat ? 1.5 : 128, isFloat ? -0.25 : 9, 99, 100);
    image.at(2, 1) = Make<Pixel>(full, 0, 0, 0);

    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 3; ++x) {
            const Pixel expected = (x == 0 && y == 1) ? Pixel{} : image.at(x, y);
            EXPECT_EQ(Sample(image, Fixed(x), Fixed(y)), expected) << x << "," << y;
        }
    const int32_t outside[][2] = {{-1, 0}, {3, 0}, {0, -1}, {0, 2}, {-5, -5}, {100, 1}};
    for (const auto& p : outside) EXPECT_EQ(Sample(image, Fixed(p[0]), Fixed(p[1])), Pixel{}) << p[0] << "," << p[1];
    EXPECT_TRUE(image.untouchedOutside());
}

TEST(BilinearSamplerTest, ColourIsWeightedByAlphaSoTransparencyDoesNotBleed) {
    TestImage<Pixel8> image(2, 2);
    image.at(0, 0) = Pixel8{255, 255, 0, 0};
    image.at(1, 0) = Pixel8{0, 0, 255, 0};
    image.at(0, 1) = Pixel8{255, 0, 0, 0};
    image.at(1, 1) = Pixel8{255, 100, 0, 40};

    // Half way: alpha 127.5 rounds up; the transparent green adds no colour.
    EXPECT_EQ(Sample(image, 32768, 0), (Pixel8{128, 255, 0, 0}));
    // A quarter of the way along the bottom row: 0.75 * 0 + 0.25 * 100.
    EXPECT_EQ(Sample(image, 16384, Fixed(1)), (Pixel8{255, 25, 0, 10}));
    // The centre of all four: A = 191.25, red = (63.75 * 255 + 63.75 * 100) / 191.25.
    EXPECT_EQ(Sample(image, 32768, 32768), (Pixel8{191, 118, 0, 13}));
    // Half a pixel beyond the left edge: half the alpha, the inside colour.
    EXPECT_EQ(Sample(image, -32768, 0), (Pixel8{128, 255, 0, 0}));
}

TEST(BilinearSamplerTest, IntegerChannelsClampToFullScale) {
    TestImage<Pixel16> image(1, 1);
    image.at(0, 0) = Pixel16{65535, 40000, 32768, 12};
    EXPECT_EQ(Sample(image, 0, 0), (Pixel16{32768, 32768, 32768, 12}));
    // A quarter of the weight: alpha 16383.75 rounds to 16384, colour unchanged.
    EXPECT_EQ(Sample(image, 49152, 0), (Pixel16{16384, 32768, 32768, 12}));
}

TEST(BilinearSamplerTest, FloatIsUnclampedAndNaNStaysDefined) {
    TestImage<PixelFloat> image(2, 1);
    image.at(0, 0) = PixelFloat{2.0f, -1.0f, 3.5f, 0.25f};
    image.at(1, 0) = PixelFloat{std::nanf(""), 1.0f, 1.0f, 1.0f};
    EXPECT_EQ(Sample(image, 0, 0), (PixelFloat{2.0f, -1.0f, 3.5f, 0.25f}));
    const PixelFloat nan = Sample(image, Fixed(1), 0);
    EXPECT_TRUE(std::isnan(nan.alpha));
    EXPECT_EQ(nan.red, 0.0f);  // no alpha above zero to divide by
    const PixelFloat mixed = Sample(image, 32768, 0);
    EXPECT_TRUE(std::isnan(mixed.alpha));
}

// The neighbours of extreme positions are formed without overflow and never read
// outside the source.
TEST(BilinearSamplerTest, ExtremePositionsStayInsideTheSource) {
    TestImage<Pixel8> wide(32768, 1);
    wide.fill(Pixel8{255, 10, 20, 30});
    // x0 = 32767 is the last column, weighted 1/65536; x0 + 1 is outside.
    EXPECT_EQ(Sample(wide, Int32Max, 0), (Pixel8{0, 10, 20, 30}));
    EXPECT_EQ(Sample(wide, Int32Max, Int32Max), Pixel8{});
    EXPECT_EQ(Sample(wide, Int32Min, Int32Min), Pixel8{});
    EXPECT_EQ(Sample(wide, Int32Min, 0), Pixel8{});
    // Just above-left of (0, 0): nearly all the weight on that pixel.
    EXPECT_EQ(Sample(wide, -1, -1), (Pixel8{255, 10, 20, 30}));
    EXPECT_TRUE(wide.untouchedOutside());
}

TEST(BilinearSamplerTest, EmptyOrMissingSourceReadsTransparent) {
    TestImage<Pixel8> empty(0, 3);
    EXPECT_EQ(Sample(empty, 0, 0), Pixel8{});
    PixelBuffer missing;
    missing.width = 4;
    missing.height = 4;
    missing.rowBytes = 16;
    BilinearSampler sampler(missing);
    Pixel8 pixel{1, 2, 3, 4};
    sampler.sample(0, 0, &pixel);
    EXPECT_EQ(pixel, Pixel8{});
}

TEST(BilinearSamplerTest, FactoryBindsToTheGivenSource) {
    TestImage<Pixel16> image(2, 1);
    image.at(1, 0) = Pixel16{32768, 1, 2, 3};
    BilinearSamplerFactory factory;
    EXPECT_TRUE(factory.samplersAreThreadSafe());
    const auto sampler = factory.bind(image.buffer);
    Pixel16 pixel{};
    sampler->sample(Fixed(1), 0, &pixel);
    EXPECT_EQ(pixel, (Pixel16{32768, 1, 2, 3}));
    EXPECT_EQ(sampler->error(), RenderErrorNone);
}

}  // namespace
}  // namespace brevan
