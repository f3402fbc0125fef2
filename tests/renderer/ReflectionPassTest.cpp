#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "renderer/BilinearSampler.h"
#include "renderer/ReflectionPass.h"
#include "tests/renderer/TestImage.h"

namespace brevan {
namespace {

using testing::TestImage;

constexpr int32_t Int32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t Int32Min = std::numeric_limits<int32_t>::min();

// Gives the same pixel everywhere and remembers where it was asked.
template <class Pixel> class ConstantSampler : public SubpixelSampler {
public:
    explicit ConstantSampler(const Pixel& pixel) : pixel_(pixel) {}
    void sample(int32_t x, int32_t y, void* out) override {
        positions.push_back(FixedPoint{x, y});
        *static_cast<Pixel*>(out) = pixel_;
    }
    std::vector<FixedPoint> positions;

private:
    Pixel pixel_;
};

// The floor as a horizontal line at buffer row floorY, reflection below it, the
// work buffer at the input's origin.
ReflectionGeometry Straight(float floorY, float fadeLength) {
    ReflectionGeometry g;
    g.floorBufferY = floorY;
    g.normalX = -0.0f;
    g.normalY = 1.0f;
    g.fadeLength = fadeLength;
    return g;
}

ReflectionSettings Style(int32_t blendStyle, float falloffComplement = 0.0f, float opacity = 100.0f) {
    ReflectionSettings s;
    s.blendStyle = blendStyle;
    s.falloffComplement = falloffComplement;
    s.falloff = 1.0f - falloffComplement;
    s.opacity = opacity;
    s.tintRed = s.tintGreen = s.tintBlue = 1.0f;
    return s;
}

bool NothingSampled(const ReflectionBounds& b, const PixelBuffer& work) {
    return b.minRow == work.height && b.maxRow == 0 && b.minColumn == work.width && b.maxColumn == 0;
}

template <class Pixel> class WholeLayerTest : public ::testing::Test {};
using AllPixels = ::testing::Types<Pixel8, Pixel16, PixelFloat>;
TYPED_TEST_SUITE(WholeLayerTest, AllPixels);

template <class Pixel> struct Expected;
template <> struct Expected<Pixel8> {
    static constexpr double layerAlpha = 201;
    static constexpr double reflectedAlpha[4] = {201, 150, 100, 50};  // 201 x 1, .75, .5, .25, truncated
};
template <> struct Expected<Pixel16> {
    static constexpr double layerAlpha = 32767;
    static constexpr double reflectedAlpha[4] = {32767, 24575, 16383, 8191};
};
template <> struct Expected<PixelFloat> {
    static constexpr double layerAlpha = 1;
    static constexpr double reflectedAlpha[4] = {1, 0.75, 0.5, 0.25};
};

// A 4 x 4 layer at the default settings, the floor at the middle of its bottom edge,
// rendered into a 4 x 8 output: the layer on top, below it the layer upside down with
// its alpha fading linearly over the 4 rows of the fade length.
TYPED_TEST(WholeLayerTest, MirrorsTheLayerBelowTheFloorWithLinearFade) {
    using Pixel = TypeParam;
    using Channel = decltype(Pixel{}.alpha);
    TestImage<Pixel> input(4, 4);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x)
            input.at(x, y) = Pixel{static_cast<Channel>(Expected<Pixel>::layerAlpha), static_cast<Channel>(10 * x + 1),
                                   static_cast<Channel>(10 * y + 2), static_cast<Channel>(50 + x + y)};
    TestImage<Pixel> output(4, 8, 0, 0, 1);

    RawParameterValues raw;
    raw.floorXFixed = 2 << 16;
    raw.floorYFixed = 4 << 16;
    const ReflectionSettings settings = DecodeSettings(raw);
    ReflectionGeometry geometry = ComputeGeometry(settings, input.buffer, output.buffer);
    ASSERT_EQ(geometry.fadeLength, 4.0f);
    BilinearSampler sampler(input.buffer);

    const ReflectionBounds bounds = ReflectionPass(settings, geometry, input.buffer, sampler, output.buffer);
    EXPECT_TRUE(NothingSampled(bounds, output.buffer));  // no blur, no bounds
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x) {
            EXPECT_EQ(output.at(x, y), input.at(x, y)) << x << "," << y;
            Pixel mirrored = input.at(x, 3 - y);
            mirrored.alpha = static_cast<Channel>(Expected<Pixel>::reflectedAlpha[y]);
            EXPECT_EQ(output.at(x, 4 + y), mirrored) << x << "," << 4 + y;
        }
    EXPECT_TRUE(output.untouchedOutside());

    // With the blur to come, the bounds are the reflected rows.
    geometry.blurReach = 1;
    const ReflectionBounds drawn = ReflectionPass(settings, geometry, input.buffer, sampler, output.buffer);
    EXPECT_EQ(drawn.minRow, 4);
    EXPECT_EQ(drawn.maxRow, 7);
    EXPECT_EQ(drawn.minColumn, 0);
    EXPECT_EQ(drawn.maxColumn, 3);
}

struct SeamCase {
    const char* name;
    float floorY;  // row 1 lies at d = 1 - floorY
    int32_t blendStyle;
    float falloffComplement;
    Pixel8 inside, outside;  // work row 1, columns 0 (over the input) and 1 (beside it)
};

class SeamBandTest : public ::testing::TestWithParam<SeamCase> {};

// Layer L = (100, 40, 80, 120), reflection S = (200, 10, 20, 30) at full weight.
TEST_P(SeamBandTest, MixesThePriorPixelBackInOverTwoPixels) {
    const SeamCase& c = GetParam();
    const Pixel8 layer{100, 40, 80, 120}, reflection{200, 10, 20, 30};
    TestImage<Pixel8> input(1, 4);
    input.fill(layer);
    TestImage<Pixel8> work(2, 4);
    ConstantSampler<Pixel8> sampler(reflection);
    ReflectionPass(Style(c.blendStyle, c.falloffComplement), Straight(c.floorY, 100), input.buffer, sampler,
                   work.buffer);
    EXPECT_EQ(work.at(0, 1), c.inside);
    EXPECT_EQ(work.at(1, 1), c.outside);
}

INSTANTIATE_TEST_SUITE_P(
    Distances, SeamBandTest,
    ::testing::Values(
        // d = -1 is the layer's side: untouched.
        SeamCase{"AtMinusOne", 2.0f, Composite, 0, {100, 40, 80, 120}, {0, 0, 0, 0}},
        SeamCase{"AtMinusOneReflectionOnly", 2.0f, ReflectionOnly, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
        // d = -0.5: 25 % reflection, 75 % prior, colour weighted by alpha; beside the
        // input the plain reflection.
        SeamCase{"MinusHalf", 1.5f, Composite, 0, {125, 28, 56, 84}, {200, 10, 20, 30}},
        SeamCase{"MinusHalfReflectionOnly", 1.5f, ReflectionOnly, 0, {50, 10, 20, 30}, {200, 10, 20, 30}},
        SeamCase{"MinusHalfBehindOriginal", 1.5f, BehindOriginal, 0, {50, 10, 20, 30}, {200, 10, 20, 30}},
        // A cleared pixel is mixed alike: 75 % of the layer's alpha remains, its colour whole.
        SeamCase{"MinusHalfCleared", 1.5f, Composite, 1, {75, 40, 80, 120}, {0, 0, 0, 0}},
        SeamCase{"OnTheLine", 1.0f, Composite, 0, {150, 20, 40, 60}, {200, 10, 20, 30}},
        SeamCase{"OnTheLineReflectionOnly", 1.0f, ReflectionOnly, 0, {100, 10, 20, 30}, {200, 10, 20, 30}},
        SeamCase{"PlusHalf", 0.5f, Composite, 0, {175, 14, 28, 42}, {200, 10, 20, 30}},
        SeamCase{"PlusHalfReflectionOnly", 0.5f, ReflectionOnly, 0, {150, 10, 20, 30}, {200, 10, 20, 30}},
        // d = 1 is past the band: no prior pixel.
        SeamCase{"AtOne", 0.0f, Composite, 0, {200, 10, 20, 30}, {200, 10, 20, 30}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReflectionPassTest, FloatSeamMixesInSinglePrecision) {
    TestImage<PixelFloat> input(1, 1);
    input.fill(PixelFloat{1.0f, 0.5f, -1.0f, 3.0f});
    TestImage<PixelFloat> work(1, 1);
    ConstantSampler<PixelFloat> sampler(PixelFloat{0.5f, 2.0f, 1.0f, 0.0f});
    ReflectionPass(Style(Composite), Straight(0.5f, 100), input.buffer, sampler, work.buffer);
    // d = -0.5: t = 0.25, u = 0.75; the weights 0.125 and 0.75 share 0.875.
    EXPECT_EQ(work.at(0, 0), (PixelFloat{0.875f, 0.714285731f, -0.714285731f, 2.57142854f}));
}

// Where the seam mixes pixels of different alpha, each colour counts as much as its
// alpha: a transparent prior leaves the reflection's colour whole, a cleared pixel the
// layer's. Equal alphas keep the plain mix to the last bit (at d = -0.2 the weighted
// quotient would differ in it).
template <class Pixel> struct WeightedSeamCase {
    const char* name;
    int32_t blendStyle;
    float floorY;  // row 1 lies at d = 1 - floorY
    float falloffComplement;
    bool layerTakesReflectionAlpha;
    Pixel expected;
};

// Per depth: the reflection sampled at full weight, an opaque layer, and the table.
template <class Pixel> struct WeightedSeam;
template <> struct WeightedSeam<Pixel8> {
    static constexpr Pixel8 reflection{160, 250, 120, 30}, layer{255, 40, 200, 90};
    static std::vector<WeightedSeamCase<Pixel8>> Cases() {
        return {{"TransparentPriorReflectionOnly", ReflectionOnly, 1.5f, 0, false, {40, 250, 120, 30}},
                {"TransparentPriorBehindOriginal", BehindOriginal, 1.0f, 0, false, {80, 250, 120, 30}},
                {"OpaqueLayerPriorOnTheLine", Composite, 1.0f, 0, false, {207, 120, 169, 66}},
                {"OpaqueLayerPriorPastTheLine", Composite, 0.5f, 0, false, {183, 177, 147, 50}},
                {"ClearedPixelOverTheLayer", Composite, 1.5f, 1, false, {191, 40, 200, 90}},
                {"EqualAlphasMixPlainly", Composite, 1.2f, 0, true, {160, 123, 168, 66}}};
    }
};
template <> struct WeightedSeam<Pixel16> {
    static constexpr Pixel16 reflection{30001, 32768, 15000, 4000}, layer{32768, 3, 32767, 1};
    static std::vector<WeightedSeamCase<Pixel16>> Cases() {
        return {{"TransparentPriorReflectionOnly", ReflectionOnly, 1.5f, 0, false, {7500, 32768, 15000, 4000}},
                {"TransparentPriorBehindOriginal", BehindOriginal, 1.0f, 0, false, {15000, 32768, 15000, 4000}},
                {"OpaqueLayerPriorOnTheLine", Composite, 1.0f, 0, false, {31384, 15663, 24275, 1912}},
                {"OpaqueLayerPriorPastTheLine", Composite, 0.5f, 0, false, {30692, 24022, 19742, 2932}},
                {"ClearedPixelOverTheLayer", Composite, 1.5f, 1, false, {24576, 3, 32767, 1}},
                {"EqualAlphasMixPlainly", Composite, 1.2f, 0, true, {30001, 13108, 25660, 1600}}};
    }
};
template <> struct WeightedSeam<PixelFloat> {
    static constexpr PixelFloat reflection{0.625f, 1.5f, 0.5f, 0.125f}, layer{1.0f, 0.25f, 0.75f, -0.25f};
    static std::vector<WeightedSeamCase<PixelFloat>> Cases() {
        return {{"TransparentPriorReflectionOnly", ReflectionOnly, 1.5f, 0, false, {0.15625f, 1.5f, 0.5f, 0.125f}},
                {"TransparentPriorBehindOriginal", BehindOriginal, 1.0f, 0, false, {0.3125f, 1.5f, 0.5f, 0.125f}},
                {"OpaqueLayerPriorOnTheLine",
                 Composite,
                 1.0f,
                 0,
                 false,
                 {0.8125f, 0.730769217f, 0.653846145f, -0.105769232f}},
                {"OpaqueLayerPriorPastTheLine",
                 Composite,
                 0.5f,
                 0,
                 false,
                 {0.71875f, 1.06521738f, 0.586956501f, -0.00543478271f}},
                {"ClearedPixelOverTheLayer", Composite, 1.5f, 1, false, {0.75f, 0.25f, 0.75f, -0.25f}},
                {"EqualAlphasMixPlainly", Composite, 1.2f, 0, true, {0.625f, 0.75f, 0.649999976f, -0.100000009f}}};
    }
};

template <class Pixel> class WeightedSeamTest : public ::testing::Test {};
TYPED_TEST_SUITE(WeightedSeamTest, AllPixels);

// A level floor takes the rows' shortcut; a floor tilted by a hair (which leaves the
// one column's d as it is) takes the walk pixel by pixel. Both must mix alike.
TYPED_TEST(WeightedSeamTest, WeighsEachColourByItsAlpha) {
    using Pixel = TypeParam;
    for (const WeightedSeamCase<Pixel>& c : WeightedSeam<Pixel>::Cases()) {
        for (const float normalX : {-0.0f, 1e-30f}) {
            SCOPED_TRACE(std::string(c.name) + (normalX == 0.0f ? ", level floor" : ", tilted floor"));
            Pixel layer = WeightedSeam<Pixel>::layer;
            if (c.layerTakesReflectionAlpha) layer.alpha = WeightedSeam<Pixel>::reflection.alpha;
            TestImage<Pixel> input(1, 4);
            input.fill(layer);
            TestImage<Pixel> work(1, 4);
            ConstantSampler<Pixel> sampler(WeightedSeam<Pixel>::reflection);
            ReflectionGeometry g = Straight(c.floorY, 100);
            g.normalX = normalX;
            ReflectionPass(Style(c.blendStyle, c.falloffComplement), g, input.buffer, sampler, work.buffer);
            EXPECT_EQ(work.at(0, 1), c.expected);
        }
    }
}

struct WeightCase {
    float complement, fadeLength, opacity, d;
    bool sampled;
    float weight;
};

class FadeWeightTest : public ::testing::TestWithParam<WeightCase> {};

// Float samples of alpha 1 write the weight itself. The work pixel lies beside the
// input, so no seam mixing hides it.
TEST_P(FadeWeightTest, WeightFollowsFalloffDistanceAndOpacity) {
    const WeightCase& c = GetParam();
    TestImage<PixelFloat> input(1, 1);
    TestImage<PixelFloat> work(1, 1, 5, 0);
    ReflectionGeometry g = Straight(-c.d, c.fadeLength);
    g.offsetX = 5;
    g.blurReach = 1;
    ConstantSampler<PixelFloat> sampler(PixelFloat{1.0f, 0.5f, 0.25f, 2.0f});
    const ReflectionBounds bounds = ReflectionPass(Style(ReflectionOnly, c.complement, c.opacity), g, input.buffer,
                                                   sampler, work.buffer);
    if (c.sampled) {
        EXPECT_EQ(work.at(0, 0), (PixelFloat{c.weight, 0.5f, 0.25f, 2.0f}));
        EXPECT_EQ(bounds.minRow, 0);
        EXPECT_EQ(bounds.maxColumn, 0);
        EXPECT_EQ(sampler.positions.size(), 1u);
    } else {
        EXPECT_EQ(work.at(0, 0), PixelFloat{});
        EXPECT_TRUE(NothingSampled(bounds, work.buffer));
        EXPECT_TRUE(sampler.positions.empty());
    }
}

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(Falloffs, FadeWeightTest,
                         ::testing::Values(
                             // Falloff 0 (F = 1): nothing is drawn.
                             WeightCase{1, 100, 100, 0, false, 0}, WeightCase{1, 100, 100, 50, false, 0},
                             // Falloff 0.5: 1 - d / L.
                             WeightCase{0.5f, 100, 100, 25, true, 0.75f}, WeightCase{0.5f, 100, 100, 0, true, 1},
                             WeightCase{0.5f, 100, 100, -0.5f, true, 1}, WeightCase{0.5f, 100, 100, 100, false, 0},
                             WeightCase{0.5f, 100, 100, 150, false, 0},
                             // A true division: multiplying by 1 / 7 would give 0.35714281.
                             WeightCase{0.5f, 7, 100, 4.5f, true, 0.3571428656578064f},
                             // Falloff 0.75 (F = 0.25, k1 = 2): full to L / 2, then linear.
                             WeightCase{0.25f, 100, 100, 10, true, 1}, WeightCase{0.25f, 100, 100, 50, true, 1},
                             WeightCase{0.25f, 100, 100, 75, true, 0.5f}, WeightCase{0.25f, 100, 100, 100, false, 0},
                             // Falloff 0.25 (F = 0.75, k2 = 2): zero at d = L / 2.
                             WeightCase{0.75f, 100, 100, 0, true, 1}, WeightCase{0.75f, 100, 100, 25, true, 0.5f},
                             WeightCase{0.75f, 100, 100, 50, false, 0},
                             // Falloff 1 (F = 0): full weight up to L, whatever the sign of d.
                             WeightCase{0, 100, 100, -0.5f, true, 1}, WeightCase{0, 100, 100, 100, true, 1},
                             WeightCase{0, 100, 100, 100.5f, false, 0}, WeightCase{-0.5f, 100, 100, 50, true, 1},
                             // Fade length 0: IEEE quotients decide; 0 / 0 is not a weight.
                             WeightCase{0.5f, 0, 100, -0.5f, true, 1}, WeightCase{0.5f, 0, 100, 0, false, 0},
                             WeightCase{0.5f, 0, 100, 0.5f, false, 0}, WeightCase{0, 0, 100, 0, true, 1},
                             WeightCase{0, 0, 100, -0.5f, true, 1}, WeightCase{0, 0, 100, 0.5f, false, 0},
                             // Opacity scales the weight; none, or less than none, clears.
                             WeightCase{0.5f, 100, 50, 25, true, 0.375f}, WeightCase{0, 100, 50, 10, true, 0.5f},
                             WeightCase{0.5f, 100, 0, 25, false, 0}, WeightCase{0, 100, -10, 5, false, 0},
                             // Settings that are not numbers clear rather than sample.
                             WeightCase{NaN, 100, 100, 5, false, 0}, WeightCase{0.5f, NaN, 100, 5, false, 0},
                             WeightCase{0.5f, 100, NaN, 5, false, 0}));

struct ZeroAlphaCase {
    const char* name;
    int32_t blendStyle;
    float opacity;
    Pixel8 sample, expected;
};

class ZeroAlphaTest : public ::testing::TestWithParam<ZeroAlphaCase> {};

// At 8 bits a reflection whose alpha truncates to 0 leaves the colour channels as
// they were: the seeded layer's under Composite, zero otherwise.
TEST_P(ZeroAlphaTest, FadedToNothingKeepsTheColourUnderIt) {
    const ZeroAlphaCase& c = GetParam();
    TestImage<Pixel8> input(1, 4);
    input.fill(Pixel8{100, 40, 80, 120});
    TestImage<Pixel8> work(1, 4);
    ConstantSampler<Pixel8> sampler(c.sample);
    ReflectionPass(Style(c.blendStyle, 0, c.opacity), Straight(0.5f, 100), input.buffer, sampler, work.buffer);
    EXPECT_EQ(work.at(0, 2), c.expected);  // d = 1.5: inside the layer, past the seam
}

INSTANTIATE_TEST_SUITE_P(Samples, ZeroAlphaTest,
                         ::testing::Values(
                             // Opacity 5: w = 0.05 (just below), 10 x w truncates to 0.
                             ZeroAlphaCase{"FadedComposite", Composite, 5, {10, 1, 2, 3}, {0, 40, 80, 120}},
                             ZeroAlphaCase{"FadedReflectionOnly", ReflectionOnly, 5, {10, 1, 2, 3}, {0, 0, 0, 0}},
                             ZeroAlphaCase{"TransparentSample", Composite, 100, {0, 1, 2, 3}, {0, 40, 80, 120}},
                             // 100 x w is 4.9999995 and truncates to 4; the colour is the sample's, not faded.
                             ZeroAlphaCase{"Faint", Composite, 5, {100, 1, 2, 3}, {4, 1, 2, 3}},
                             ZeroAlphaCase{"Full", Composite, 100, {200, 1, 2, 3}, {200, 1, 2, 3}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReflectionPassTest, ZeroAlphaKeepsColourAtSixteenBitsAndFloat) {
    TestImage<Pixel16> input16(1, 4);
    input16.fill(Pixel16{1000, 30000, 2, 3});
    TestImage<Pixel16> work16(1, 4);
    ConstantSampler<Pixel16> sampler16(Pixel16{19, 7, 7, 7});  // 19 x 0.05 truncates to 0
    ReflectionPass(Style(Composite, 0, 5), Straight(0.5f, 100), input16.buffer, sampler16, work16.buffer);
    EXPECT_EQ(work16.at(0, 2), (Pixel16{0, 30000, 2, 3}));

    TestImage<PixelFloat> inputF(1, 4);
    inputF.fill(PixelFloat{0.5f, 0.25f, 0.75f, 1.5f});
    TestImage<PixelFloat> workF(1, 4);
    ConstantSampler<PixelFloat> zero(PixelFloat{0.0f, 9, 9, 9});
    ReflectionPass(Style(Composite), Straight(0.5f, 100), inputF.buffer, zero, workF.buffer);
    EXPECT_EQ(workF.at(0, 2), (PixelFloat{0.0f, 0.25f, 0.75f, 1.5f}));

    // A NaN alpha is not equal to zero: the colour is the reflection's.
    ConstantSampler<PixelFloat> nan(PixelFloat{NaN, 9, 9, 9});
    ReflectionPass(Style(Composite), Straight(0.5f, 100), inputF.buffer, nan, workF.buffer);
    EXPECT_TRUE(std::isnan(workF.at(0, 2).alpha));
    EXPECT_EQ(workF.at(0, 2).red, 9.0f);
}

TEST(ReflectionPassTest, TintScalesColourButNotAlpha) {
    TestImage<Pixel8> input(1, 1);
    TestImage<Pixel8> work(1, 1, 3, 0);
    ReflectionGeometry g = Straight(-5, 100);
    g.offsetX = 3;
    ConstantSampler<Pixel8> sampler(Pixel8{200, 200, 255, 77});
    ReflectionSettings s = Style(ReflectionOnly);
    s.tintRed = 0;
    s.tintGreen = 128.0f / 255.0f;  // 255 x (128 / 255) rounds back to 128
    s.tintBlue = 0;
    ReflectionPass(s, g, input.buffer, sampler, work.buffer);
    EXPECT_EQ(work.at(0, 0), (Pixel8{200, 0, 128, 0}));

    // Tints out of range, however they arise, stay within the channel.
    s.tintRed = NaN;
    s.tintGreen = std::numeric_limits<float>::infinity();
    s.tintBlue = -1;
    ReflectionPass(s, g, input.buffer, sampler, work.buffer);
    EXPECT_EQ(work.at(0, 0), (Pixel8{200, 0, 255, 0}));
}

// Only Composite puts the layer into the work buffer, and only the part of it that
// falls inside; everything else is cleared, whatever the buffer held.
TEST(ReflectionPassTest, SeedsTheLayerUnderCompositeOnly) {
    TestImage<Pixel8> input(3, 3);
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 3; ++x) input.at(x, y) = Pixel8{255, uint8_t(x), uint8_t(y), 9};
    const struct {
        int32_t offsetX, offsetY, width, height;
    } placements[] = {{-2, -1, 7, 6},     {1, 1, 2, 2},        {0, 0, 2, 2},
                      {-1, -1, 2, 2},     {-1, 2, 5, 5},       {3, 0, 2, 2},
                      {-5, 2, 3, 3},      {Int32Max, 0, 4, 4}, {Int32Min, Int32Min, 4, 4},
                      {0, Int32Max, 4, 4}};
    const int32_t styles[] = {Composite, BehindOriginal, ReflectionOnly, 0, 7};
    for (const auto& p : placements)
        for (const int32_t style : styles) {
            TestImage<Pixel8> work(p.width, p.height, 0, 0, 2);
            ReflectionGeometry g = Straight(1e6f, 100);  // everything on the layer's side
            g.offsetX = p.offsetX;
            g.offsetY = p.offsetY;
            ConstantSampler<Pixel8> sampler(Pixel8{255, 255, 255, 255});
            ReflectionPass(Style(style), g, input.buffer, sampler, work.buffer);
            EXPECT_TRUE(sampler.positions.empty());
            for (int32_t j = 0; j < p.height; ++j)
                for (int32_t i = 0; i < p.width; ++i) {
                    const int64_t x = int64_t{i} + p.offsetX, y = int64_t{j} + p.offsetY;
                    const bool covered = style == Composite && x >= 0 && y >= 0 && x < 3 && y < 3;
                    const Pixel8 expected = covered ? input.at(int32_t(x), int32_t(y)) : Pixel8{};
                    EXPECT_EQ(work.at(i, j), expected) << p.offsetX << "," << p.offsetY << " style " << style;
                }
            EXPECT_TRUE(work.untouchedOutside());
        }
}

// Under Composite the layer's own pixels on the reflection side are replaced by the
// reflection or cleared; only d <= -1 and part of the seam keep them.
TEST(ReflectionPassTest, CompositeLayerOnTheReflectionSideIsReplaced) {
    TestImage<Pixel8> input(1, 5);
    input.fill(Pixel8{255, 50, 50, 50});
    TestImage<Pixel8> work(1, 5);
    ConstantSampler<Pixel8> sampler(Pixel8{255, 1, 1, 1});
    // Floor at row 2; the fade ends at d = 2.
    ReflectionPass(Style(Composite, 0.5f), Straight(2, 2), input.buffer, sampler, work.buffer);
    EXPECT_EQ(work.at(0, 0), (Pixel8{255, 50, 50, 50}));  // d = -2
    EXPECT_EQ(work.at(0, 1), (Pixel8{255, 50, 50, 50}));  // d = -1
    EXPECT_EQ(work.at(0, 2), (Pixel8{255, 25, 25, 25}));  // d = 0: half the reflection
    EXPECT_EQ(work.at(0, 3), (Pixel8{127, 1, 1, 1}));     // d = 1: weight 0.5
    EXPECT_EQ(work.at(0, 4), Pixel8{});                   // d = 2: faded out, cleared
}

// The pass forms the distance's row part once per row; the positions it samples must
// be those of SignedDistance and SamplePosition, bit for bit, at any angle and skew.
TEST(ReflectionPassTest, SamplesWhereTheGeometrySays) {
    TestImage<Pixel8> input(6, 6, 10, 20);
    TestImage<Pixel8> work(10, 12, 8, 17);
    ReflectionSettings s = Style(ReflectionOnly);
    s.angle = 30;
    s.skew = 20;
    s.floorX = 13.3f;
    s.floorY = 24.6f;
    s.distance = 100;
    ReflectionGeometry g = ComputeGeometry(s, input.buffer, work.buffer);
    g.fadeLength = 1e6f;  // every pixel on the reflection side samples
    ConstantSampler<Pixel8> sampler(Pixel8{255, 1, 2, 3});
    ReflectionPass(s, g, input.buffer, sampler, work.buffer);

    std::vector<FixedPoint> expected;
    for (int32_t j = 0; j < 12; ++j)
        for (int32_t i = 0; i < 10; ++i) {
            const int32_t x = i + g.offsetX, y = j + g.offsetY;
            const float d = SignedDistance(g, x, y);
            if (d > -1.0f) expected.push_back(SamplePosition(g, x, y, d));
        }
    ASSERT_EQ(sampler.positions.size(), expected.size());
    ASSERT_GT(expected.size(), 20u);
    ASSERT_LT(expected.size(), 100u);
    for (size_t n = 0; n < expected.size(); ++n) {
        EXPECT_EQ(sampler.positions[n].x, expected[n].x) << n;
        EXPECT_EQ(sampler.positions[n].y, expected[n].y) << n;
    }
}

TEST(ReflectionPassTest, BlockedSkewClearsEveryVisitedPixel) {
    TestImage<Pixel8> input(1, 4);
    input.fill(Pixel8{100, 40, 80, 120});
    TestImage<Pixel8> work(1, 4);
    ReflectionGeometry g = Straight(1.5f, 100);
    g.skewBlocked = true;
    g.blurReach = 5;
    ConstantSampler<Pixel8> sampler(Pixel8{255, 1, 1, 1});
    const ReflectionBounds bounds = ReflectionPass(Style(Composite), g, input.buffer, sampler, work.buffer);
    EXPECT_TRUE(sampler.positions.empty());
    EXPECT_TRUE(NothingSampled(bounds, work.buffer));
    EXPECT_EQ(work.at(0, 0), (Pixel8{100, 40, 80, 120}));  // d = -1.5
    EXPECT_EQ(work.at(0, 1), (Pixel8{75, 40, 80, 120}));   // d = -0.5, seam over cleared
    EXPECT_EQ(work.at(0, 2), (Pixel8{25, 40, 80, 120}));   // d = 0.5, likewise
    EXPECT_EQ(work.at(0, 3), Pixel8{});
}

TEST(ReflectionPassTest, EmptyOrMismatchedBuffersAreSafe) {
    TestImage<Pixel8> input(2, 2);
    input.fill(Pixel8{255, 1, 2, 3});
    ConstantSampler<Pixel8> sampler(Pixel8{255, 9, 9, 9});
    const ReflectionGeometry g = Straight(0.5f, 100);

    // No work pixels: nothing is touched or sampled.
    for (const auto& size : {std::pair{0, 3}, std::pair{3, 0}, std::pair{0, 0}}) {
        TestImage<Pixel8> work(size.first, size.second, 0, 0, 1);
        const ReflectionBounds b = ReflectionPass(Style(Composite), g, input.buffer, sampler, work.buffer);
        EXPECT_TRUE(NothingSampled(b, work.buffer));
        EXPECT_TRUE(work.untouchedOutside());
    }
    PixelBuffer missing;
    missing.width = 4;
    missing.height = 4;
    missing.rowBytes = 16;
    ReflectionPass(Style(Composite), g, input.buffer, sampler, missing);
    EXPECT_TRUE(sampler.positions.empty());

    // An empty input seeds nothing; the reflection is still drawn from the sampler.
    TestImage<Pixel8> empty(0, 0);
    TestImage<Pixel8> work(2, 2);
    ReflectionPass(Style(Composite), Straight(1.5f, 100), empty.buffer, sampler, work.buffer);
    EXPECT_EQ(work.at(0, 0), Pixel8{});
    EXPECT_EQ(work.at(0, 1), (Pixel8{255, 9, 9, 9}));
    EXPECT_TRUE(work.untouchedOutside());

    // Buffers of different depths: the work buffer is cleared and nothing is sampled.
    sampler.positions.clear();
    TestImage<PixelFloat> floatWork(2, 2);
    ReflectionPass(Style(Composite), g, input.buffer, sampler, floatWork.buffer);
    EXPECT_TRUE(sampler.positions.empty());
    EXPECT_EQ(floatWork.at(0, 1), PixelFloat{});
    EXPECT_TRUE(floatWork.untouchedOutside());
}

template <class Pixel> class BadSettingsTest : public ::testing::Test {};
TYPED_TEST_SUITE(BadSettingsTest, AllPixels);

// Settings no slider gives, through the whole geometry and pass: every write stays
// inside the work buffer and every value is defined.
TYPED_TEST(BadSettingsTest, NonFiniteSettingsStayInsideTheBuffers) {
    using Pixel = TypeParam;
    using Channel = decltype(Pixel{}.alpha);
    const float inf = std::numeric_limits<float>::infinity();
    TestImage<Pixel> input(5, 5, 3, 3);
    input.fill(Pixel{Channel(1), Channel(1), Channel(1), Channel(1)});
    BilinearSampler sampler(input.buffer);
    const float values[] = {NaN, inf, -inf, 1e30f, -1e30f};
    for (const float v : values)
        for (int field = 0; field < 7; ++field) {
            RawParameterValues raw;
            raw.floorXFixed = 4 << 16;
            raw.floorYFixed = 6 << 16;
            raw.angleFixed = 17 << 16;
            raw.falloff = 1.0;
            ReflectionSettings s = DecodeSettings(raw);
            float* targets[] = {&s.distance,   &s.falloffComplement, &s.opacity, &s.skew,
                                &s.blurAmount, &s.tintRed,           &s.floorY};
            *targets[field] = v;
            TestImage<Pixel> work(9, 12, 1, 0, 1);
            const ReflectionGeometry g = ComputeGeometry(s, input.buffer, work.buffer);
            const ReflectionBounds b = ReflectionPass(s, g, input.buffer, sampler, work.buffer);
            EXPECT_TRUE(work.untouchedOutside()) << field << " " << v;
            EXPECT_GE(b.minRow, 0);
            EXPECT_LE(b.maxRow, 11);
        }
}

// An opacity beyond 100 % saturates rather than wraps an integer alpha.
TEST(ReflectionPassTest, OversizedWeightSaturatesIntegerAlpha) {
    TestImage<Pixel8> input(1, 1);
    TestImage<Pixel8> work(1, 1, 2, 0);
    ReflectionGeometry g = Straight(-5, 100);
    g.offsetX = 2;
    ConstantSampler<Pixel8> sampler(Pixel8{200, 10, 10, 10});
    ReflectionPass(Style(ReflectionOnly, 0, std::numeric_limits<float>::infinity()), g, input.buffer, sampler,
                   work.buffer);
    EXPECT_EQ(work.at(0, 0), (Pixel8{255, 10, 10, 10}));
    ReflectionPass(Style(ReflectionOnly, 0, 300), g, input.buffer, sampler, work.buffer);
    EXPECT_EQ(work.at(0, 0), (Pixel8{255, 10, 10, 10}));
}

}  // namespace
}  // namespace brevan
