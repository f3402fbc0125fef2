/*
 * Renders frames through the loaded module and compares them byte for byte with a second rendering
 * that should match. Looks supplies six parameter sets, and Cases crosses them with the three
 * pixel depths. In the main test the second rendering is DirectFrame, which calls RenderFrame
 * without a host; the threading, reuse and animation tests compare sessions with one another.
 * Pre-render has to come before smart render, because the rectangle it answers sizes the output.
 */
#include <string>
#include <thread>
#include <vector>

#include "renderer/BilinearSampler.h"
#include "renderer/HostMemory.h"
#include "tests/host/ModuleTestSupport.h"
#include "renderer/OutputExtent.h"
#include "renderer/ReflectionSettings.h"
#include "renderer/RenderFrame.h"

namespace brevan::hostemu::test {
namespace {

constexpr int32_t LayerWidth = 24, LayerHeight = 18;

struct Look {
    const char* what;
    RawParameterValues raw;
};

// The floor lies inside the layer at a fractional position: 12.25 and 17.5 become 802816 and
// 1146880 in 16.16 fixed point, and >> 16 gives 12 and 17. Members not set here keep the defaults
// of RawParameterValues.
RawParameterValues Base() {
    RawParameterValues raw;
    raw.floorXFixed = Fixed(12.25);
    raw.floorYFixed = Fixed(17.5);
    raw.falloff = 0.3;
    raw.tint = Pixel8{255, 230, 200, 120};
    raw.opacity = 80;
    return raw;
}

// The order matters, since Cases picks its padded case by index 3, the directional blur with skew.
// The looks start from Base, but "behind original" starts from the falloff blur and so carries
// that blur too.
std::vector<Look> Looks() {
    std::vector<Look> looks;
    looks.push_back({"plain", Base()});
    RawParameterValues skewed = Base();
    skewed.skew = 15;
    skewed.angleFixed = Fixed(-12.5);
    looks.push_back({"skewed", skewed});
    RawParameterValues falloffBlur = Base();
    falloffBlur.blurType = Falloff;
    falloffBlur.blurAmount = 4;
    falloffBlur.blurOffset = 20;
    looks.push_back({"falloff blur", falloffBlur});
    RawParameterValues skewedBlur = Base();
    skewedBlur.skew = -25;
    skewedBlur.blurAmount = 6;
    skewedBlur.blurFalloff = 0.8;
    looks.push_back({"directional blur with skew", skewedBlur});
    RawParameterValues behind = falloffBlur;
    behind.blendStyle = BehindOriginal;
    behind.angleFixed = Fixed(30);
    looks.push_back({"behind original", behind});
    RawParameterValues alone = Base();
    alone.blendStyle = ReflectionOnly;
    alone.distance = 60;
    looks.push_back({"reflection only", alone});
    return looks;
}

struct FrameCase {
    PixelDepth depth;
    Look look;
    int32_t rowPadding;
};
// A pixel has four channels, so bytes times 8 divided by 4 is bytes times 2: a 16-byte pixel
// prints as 32 bits.
void PrintTo(const FrameCase& c, std::ostream* out) {
    *out << PixelSize(c.depth) * 2 << " bits, " << c.look.what << ", row padding " << c.rowPadding;
}

// GoogleTest wants unique names made of letters, digits and underscores. Spaces therefore become
// underscores, and the suffix tells Depth16_directional_blur_with_skew_padded from the unpadded
// case.
std::string Name(const testing::TestParamInfo<FrameCase>& info) {
    std::string name = std::string(info.param.depth == PixelDepth::Depth8    ? "Depth8_"
                                   : info.param.depth == PixelDepth::Depth16 ? "Depth16_"
                                                                             : "Depth32_") +
                       info.param.look.what + (info.param.rowPadding != 0 ? "_padded" : "");
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

// Three depths times six looks plus one padded case make 19. The 24 bytes of padding equal three
// 16-bit pixels, so code that takes the row length from the width would go astray.
std::vector<FrameCase> Cases() {
    std::vector<FrameCase> cases;
    for (const PixelDepth depth : {PixelDepth::Depth8, PixelDepth::Depth16, PixelDepth::Depth32})
        for (const Look& look : Looks()) cases.push_back({depth, look, 0});
    cases.push_back({PixelDepth::Depth16, Looks()[3], 24});
    return cases;
}

// The renderer's own frame: the same input, rectangles and settings, the reference
// sampler and plain heap memory.
platform::FrameBytes DirectFrame(const PixelBuffer& input, const PF_LRect& rect, const RawParameterValues& raw,
                                 int32_t rowPadding) {
    // The buffer covers rect in layer coordinates, so its origin may be negative, while extentHint
    // counts from the buffer's own corner. Padding and the 0x99 fill match those of the module's
    // output, so bytes that neither rendering writes compare equal as well.
    PixelBuffer output;
    output.width = rect.right - rect.left;
    output.height = rect.bottom - rect.top;
    output.rowBytes = output.width * PixelSize(input.depth) + rowPadding;
    output.originX = rect.left;
    output.originY = rect.top;
    output.extentHint = Rect{0, 0, output.width, output.height};
    output.depth = input.depth;
    platform::FrameBytes bytes(static_cast<size_t>(output.rowBytes) * static_cast<size_t>(output.height), 0x99);
    output.data = bytes.data();
    BilinearSamplerFactory samplers;
    HeapMemory memory;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns bytes.
    EXPECT_EQ(RenderFrame(input, output, DecodeSettings(raw), samplers, memory), RenderErrorNone);
    return bytes;
}

class FrameThroughModule : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameThroughModule, EqualsTheRenderersOwnFrameByteForByte) {
    const FrameCase& c = GetParam();
    const RawParameterValues& raw = c.look.raw;
    const TestLayer layer = MakeLayer(c.depth, LayerWidth, LayerHeight, c.rowPadding);
    CheckingHostSession session(Module());

    PreRenderRequest pre;
    pre.layerWidth = LayerWidth;
    pre.layerHeight = LayerHeight;
    // A 2 by 2 piece is asked for, yet the answer is expected to be the extent of the whole 24 by
    // 18 layer.
    pre.request.rect = PF_LRect{3, 4, 5, 6};
    pre.values = ParameterValues::FromRaw(raw);
    const PreRenderResult rects = session.preRender(pre);
    ASSERT_EQ(rects.error, PF_Err_NONE);
    const Rect whole{0, 0, LayerWidth, LayerHeight};
    const OutputExtent extent = ComputeOutputExtent(whole, whole, raw.floorXFixed >> 16, raw.floorYFixed >> 16,
                                                    raw.angleFixed, static_cast<float>(raw.skew), raw.blurType,
                                                    static_cast<float>(raw.blurAmount));
    const PF_LRect rect = rects.output.result_rect;
    EXPECT_EQ(rect, (PF_LRect{extent.result.left, extent.result.top, extent.result.right, extent.result.bottom}));

    SmartRenderRequest render;
    render.input = layer.view;
    render.outputRect = rect;
    render.values = pre.values;
    render.inputRowPadding = c.rowPadding;
    render.outputRowPadding = c.rowPadding;
    render.outputFill = 0x99;
    const SmartRenderResult frame = session.smartRender(render);

    ASSERT_EQ(frame.error, PF_Err_NONE);
    ExpectEverythingReleased(session.counters());
    const platform::FrameBytes expected = DirectFrame(layer.view, rect, raw, c.rowPadding);
    ASSERT_EQ(frame.output.bytes.size(), expected.size());
    EXPECT_EQ(frame.output.bytes, expected);

    // Not a frame of nothing: part of the layer and its reflection are drawn.
    int drawn = 0;
    // Equality alone would also hold for two blank frames. Bytes of 0 and bytes still at the 0x99
    // fill do not count as drawn.
    for (size_t i = 0; i < expected.size(); ++i) drawn += expected[i] != 0 && expected[i] != 0x99;
    EXPECT_GT(drawn, 100);
}

INSTANTIATE_TEST_SUITE_P(Looks, FrameThroughModule, testing::ValuesIn(Cases()), Name);

// Frames on several threads at once, each in its own session, come out as they do
// one at a time.
TEST(FrameThroughModuleConcurrency, SessionsOnSeveralThreadsShareNothing) {
    const std::vector<Look> looks = Looks();
    const TestLayer layer = MakeLayer(PixelDepth::Depth32, LayerWidth, LayerHeight);
    auto render = [&](const Look& look) {
        CheckingHostSession session(Module());
        FrameRequest request;
        request.input = layer.view;
        request.values = ParameterValues::FromRaw(look.raw);
        FrameResult result = session.renderFrame(request);
        ExpectEverythingReleased(session.counters());
        return result;
    };
    std::vector<FrameResult> alone;
    for (const Look& look : looks) alone.push_back(render(look));

    // The vector has its full size before the threads start, so each thread writes its own element
    // and nothing moves in memory. The index is captured by value because the loop changes it; the
    // rest is captured by reference, so the joins must come before together is read.
    std::vector<FrameResult> together(looks.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < looks.size(); ++i) threads.emplace_back([&, i] { together[i] = render(looks[i]); });
    for (std::thread& thread : threads) thread.join();

    for (size_t i = 0; i < looks.size(); ++i) {
        SCOPED_TRACE(looks[i].what);
        EXPECT_EQ(together[i].error, PF_Err_NONE);
        EXPECT_EQ(together[i].resultRect, alone[i].resultRect);
        EXPECT_EQ(together[i].output.bytes, alone[i].output.bytes);
    }
}

// The host's own session, as the tool runs it, reuses its blocks, its output storage
// and samplers, and reads the caller's input pixels in place, from frame to frame: each
// frame still comes out as a fresh checking session renders it, whatever the frames
// before it left behind, and the layer is not written. Each layer comes twice in a
// row, the second time upside down in other memory.
TEST(FrameThroughModuleReuse, FramesOfOneSessionThatDoesNotCheckEqualFreshSessions) {
    HostSession lean(Module());
    const std::vector<Look> looks = Looks();
    std::vector<TestLayer> layers;  // all kept, so no two share an address
    for (const PixelDepth depth : {PixelDepth::Depth8, PixelDepth::Depth16, PixelDepth::Depth32}) {
        for (size_t l = 0; l < looks.size(); ++l) {
            // Wider and narrower layers in turn, some with padded rows.
            const int32_t width = LayerWidth + static_cast<int32_t>(l % 3) * 5;
            const TestLayer upright = MakeLayer(depth, width, LayerHeight, l % 2 == 1 ? 12 : 0);
            TestLayer flipped = MakeLayer(depth, width, LayerHeight, l % 2 == 1 ? 12 : 0);
            // Row 0 of the flipped layer takes row 17 of the upright one, padding included.
            // Dimensions stay the same, so anything wrongly kept from the upright frame would
            // still fit by size and show up in the picture.
            for (int32_t y = 0; y < LayerHeight; ++y)
                std::copy_n(RowAddress(upright.view, LayerHeight - 1 - y), upright.view.rowBytes,
                            RowAddress(flipped.view, y));
            // The cast gives both entries the type const TestLayer*; without it the braced list
            // has no single type to deduce.
            for (const TestLayer* layer : {&upright, static_cast<const TestLayer*>(&flipped)}) {
                SCOPED_TRACE(std::string(looks[l].what) + ", " + std::to_string(PixelSize(depth) * 2) + " bits" +
                             (layer == &flipped ? ", upside down" : ""));
                const std::vector<unsigned char> layerBefore = layer->bytes;
                FrameRequest request;
                request.input = layer->view;
                request.values = ParameterValues::FromRaw(looks[l].raw);
                CheckingHostSession checking(Module());
                const FrameResult expected = checking.renderFrame(request);
                ASSERT_EQ(expected.error, PF_Err_NONE);
                FrameResult frame = lean.renderFrame(request);
                ASSERT_EQ(frame.error, PF_Err_NONE);
                EXPECT_EQ(frame.resultRect, expected.resultRect);
                EXPECT_EQ(frame.output.bytes, expected.output.bytes);
                EXPECT_EQ(layer->bytes, layerBefore);
                EXPECT_EQ(lean.handlesHeld(), 0);
                EXPECT_EQ(lean.locksHeld(), 0);
                // Handing the output back lets a later frame start on used storage. It comes last
                // because the bytes are moved away.
                lean.recycle(std::move(frame.output));
            }
            layers.push_back(upright);
            layers.push_back(std::move(flipped));
        }
    }
}

// Values that change over time reach both phases at the time the host asks for.
TEST(FrameThroughModuleTime, ParameterSourceGivesEachCheckoutItsTimesValue) {
    const TestLayer layer = MakeLayer(PixelDepth::Depth8, LayerWidth, LayerHeight);
    FrameRequest animated;
    animated.input = layer.view;
    animated.time = FrameTime{3, 1, 10};
    animated.values = ParameterValues::FromRaw(Base());
    animated.source = [](PF_ParamIndex index, A_long what_time, A_long, A_u_long time_scale, PF_ParamDef& value) {
        // The product is a double from the start, so no integer division cuts it: 10.0 * 3 / 10 is
        // 3.0, the skew given to the still frame. Other parameters keep their values from Base.
        if (index == 5) value.u.fs_d.value = 10.0 * what_time / time_scale;  // Skew: 3 degrees at 0.3 s
    };
    RawParameterValues still = Base();
    still.skew = 3.0;
    FrameRequest fixed;
    fixed.input = layer.view;
    fixed.values = ParameterValues::FromRaw(still);

    CheckingHostSession a(Module()), b(Module());
    const FrameResult moving = a.renderFrame(animated);
    const FrameResult held = b.renderFrame(fixed);
    ASSERT_EQ(moving.error, PF_Err_NONE);
    // The rectangle depends on what pre-render read, the bytes on what the render read.
    EXPECT_EQ(moving.resultRect, held.resultRect);
    EXPECT_EQ(moving.output.bytes, held.output.bytes);

    // The control: if the skew were ignored, moving and held would still match, so a frame without
    // it has to differ.
    FrameRequest unskewed = fixed;
    unskewed.values = ParameterValues::FromRaw(Base());
    CheckingHostSession c(Module());
    EXPECT_NE(c.renderFrame(unskewed).output.bytes, moving.output.bytes) << "the skew reached the render";
}

}  // namespace
}  // namespace brevan::hostemu::test
