// Frames a host should never send, through the built module: worlds whose rows would
// be read across channel boundaries, empty outputs with blur, and the emulated host's
// guard bytes, which show a stray write around a world or a handle block.
#include <cstring>
#include <functional>
#include <string>

#include "tests/host/ModuleTestSupport.h"

namespace brevan::hostemu::test {
namespace {

constexpr int32_t LayerWidth = 20, LayerHeight = 16;
constexpr PF_LRect Output{0, 0, 20, 32};
constexpr size_t Guard = 32;
constexpr unsigned char Fill = 0x99;

// Floor at the middle of the layer's bottom edge; with blur, a separate work buffer and
// two table blocks are taken from the host.
ParameterValues Values(bool blur) {
    RawParameterValues raw;
    raw.floorXFixed = Fixed(10);
    raw.floorYFixed = Fixed(16);
    raw.blurAmount = blur ? 5 : 0;
    raw.skew = 20;
    raw.blendStyle = BehindOriginal;
    return ParameterValues::FromRaw(raw);
}

SmartRenderRequest Request(const TestLayer& layer, bool blur, PF_LRect outputRect = Output) {
    SmartRenderRequest request;
    request.input = layer.view;
    request.outputRect = outputRect;
    request.values = Values(blur);
    request.outputFill = Fill;
    return request;
}

template <class Bytes>
bool AllBytes(const Bytes& bytes, unsigned char value) {
    return std::all_of(bytes.begin(), bytes.end(), [value](unsigned char b) { return b == value; });
}

struct UnalignedRows {
    const char* what;
    PixelDepth depth;
    int32_t inputPadding, outputPadding;
};
void PrintTo(const UnalignedRows& c, std::ostream* out) { *out << c.what; }

class UnalignedWorld : public testing::TestWithParam<UnalignedRows> {};

// 16-bit and float channels are read and written whole, so a row that starts between
// two channel boundaries cannot be used: the frame is refused before any pixel or
// parameter is touched.
TEST_P(UnalignedWorld, IsRefusedAsDamaged) {
    const UnalignedRows& c = GetParam();
    const TestLayer layer = MakeLayer(c.depth, LayerWidth, LayerHeight);
    SmartRenderRequest request = Request(layer, true);
    request.inputRowPadding = c.inputPadding;
    request.outputRowPadding = c.outputPadding;
    CheckingHostSession session(Module());

    const SmartRenderResult result = session.smartRender(request);

    EXPECT_EQ(result.error, PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_EQ(session.counters().checkoutParam, 0);
    EXPECT_EQ(session.counters().sample16 + session.counters().sampleFloat, 0);
    EXPECT_TRUE(AllBytes(result.output.bytes, Fill));
    ExpectEverythingReleased(session.counters());
}

INSTANTIATE_TEST_SUITE_P(Table, UnalignedWorld,
                         testing::Values(UnalignedRows{"16-bit input rows one byte long", PixelDepth::Depth16, 1, 0},
                                         UnalignedRows{"16-bit output rows one byte long", PixelDepth::Depth16, 0, 3},
                                         UnalignedRows{"float input rows two bytes long", PixelDepth::Depth32, 2, 0},
                                         UnalignedRows{"float output rows one byte long", PixelDepth::Depth32, 0, 5}));

// Rows padded by whole channels are fine at every depth, and bytes are enough at 8 bits.
TEST(PaddedWorld, RowsPaddedByWholeChannelsRenderAndKeepTheirPadding) {
    for (const auto& [depth, padding] : {std::pair{PixelDepth::Depth8, 3}, std::pair{PixelDepth::Depth16, 6},
                                         std::pair{PixelDepth::Depth32, 12}}) {
        SCOPED_TRACE(PixelSize(depth));
        const TestLayer layer = MakeLayer(depth, LayerWidth, LayerHeight);
        SmartRenderRequest request = Request(layer, true);
        request.inputRowPadding = padding;
        request.outputRowPadding = padding;
        CheckingHostSession session(Module());
        session.setGuardBytes(Guard);

        const SmartRenderResult result = session.smartRender(request);

        EXPECT_EQ(result.error, PF_Err_NONE);
        const size_t rowLength = static_cast<size_t>(Output.right) * PixelSize(depth);
        for (int32_t row = 0; row < result.output.height; ++row) {
            const auto begin = result.output.bytes.begin() + row * result.output.rowBytes;
            EXPECT_TRUE(std::all_of(begin + rowLength, begin + result.output.rowBytes,
                                    [](unsigned char b) { return b == Fill; }))
                << "row " << row << " padding written";
        }
        EXPECT_EQ(session.counters().guardBytesDamaged, 0);
        EXPECT_EQ(session.counters().inputWorldWritten, 0);
        ExpectEverythingReleased(session.counters());
    }
}

// An output without a column (or without a row) has no pixels, nor any address; the
// blur still takes and gives back its blocks and the frame is done.
TEST(EmptyOutput, WithBlurTakesNothingItDoesNotGiveBack) {
    for (const PF_LRect rect : {PF_LRect{0, 0, 0, 40}, PF_LRect{0, 0, 20, 0}, PF_LRect{5, 5, 5, 5}}) {
        for (const PixelDepth depth : {PixelDepth::Depth8, PixelDepth::Depth16, PixelDepth::Depth32}) {
            SCOPED_TRACE(std::to_string(rect.right) + " x " + std::to_string(rect.bottom));
            const TestLayer layer = MakeLayer(depth, LayerWidth, LayerHeight);
            CheckingHostSession session(Module());
            session.setGuardBytes(Guard);

            const SmartRenderResult result = session.smartRender(Request(layer, true, rect));

            EXPECT_EQ(result.error, PF_Err_NONE);
            EXPECT_TRUE(result.output.bytes.empty());
            EXPECT_EQ(session.counters().guardBytesDamaged, 0);
            ExpectEverythingReleased(session.counters());
        }
    }
}

// The emulated host's guards themselves: bytes changed just outside a world are found
// after the command, and a plug-in that writes into the input world is caught.
TEST(HostGuards, FindAStrayWriteJustOutsideEitherWorld) {
    const TestLayer layer = MakeLayer(PixelDepth::Depth8, LayerWidth, LayerHeight);
    const std::function<void(PF_EffectWorld&, PF_EffectWorld&)> strays[] = {
        [](PF_EffectWorld& in, PF_EffectWorld&) { static_cast<unsigned char*>(in.data)[-1] = 0; },
        [](PF_EffectWorld&, PF_EffectWorld& out) {
            static_cast<unsigned char*>(out.data)[static_cast<size_t>(out.rowbytes) * out.height] = 0;
        },
        [](PF_EffectWorld&, PF_EffectWorld& out) { static_cast<unsigned char*>(out.data)[-static_cast<int>(Guard)] ^= 1; },
    };
    for (const auto& stray : strays) {
        SmartRenderRequest request = Request(layer, false);
        request.alterWorlds = stray;
        CheckingHostSession session(Module());
        session.setGuardBytes(Guard);

        const SmartRenderResult result = session.smartRender(request);

        EXPECT_EQ(result.error, PF_Err_NONE);
        EXPECT_EQ(session.counters().guardBytesDamaged, 1);
        EXPECT_EQ(session.counters().inputWorldWritten, 0);
    }
}

TEST(HostGuards, CatchARenderIntoTheInputWorld) {
    const TestLayer layer = MakeLayer(PixelDepth::Depth8, LayerWidth, LayerHeight);
    SmartRenderRequest request = Request(layer, false, PF_LRect{0, 0, LayerWidth, LayerHeight});
    // A host that hands out one world as both input and output.
    request.alterWorlds = [](PF_EffectWorld& in, PF_EffectWorld& out) {
        const A_long originX = out.origin_x, originY = out.origin_y;
        out = in;
        out.origin_x = originX;
        out.origin_y = originY;
    };
    CheckingHostSession session(Module());
    session.setGuardBytes(Guard);

    const SmartRenderResult result = session.smartRender(request);

    EXPECT_EQ(result.error, PF_Err_NONE);
    EXPECT_EQ(session.counters().inputWorldWritten, 1);
    EXPECT_EQ(session.counters().guardBytesDamaged, 0);
}

// Without guards the worlds are exactly their pixels, as they always were.
TEST(HostGuards, AreOffUnlessAsked) {
    const TestLayer layer = MakeLayer(PixelDepth::Depth8, LayerWidth, LayerHeight);
    SmartRenderRequest request = Request(layer, true);
    const void* outputData = nullptr;
    request.alterWorlds = [&](PF_EffectWorld&, PF_EffectWorld& out) { outputData = out.data; };
    CheckingHostSession session(Module());

    const SmartRenderResult result = session.smartRender(request);

    EXPECT_EQ(result.error, PF_Err_NONE);
    EXPECT_EQ(result.output.bytes.size(), static_cast<size_t>(Output.right) * Output.bottom * 4);
    EXPECT_EQ(session.outputWorldData(), outputData);
    EXPECT_EQ(session.counters().guardBytesDamaged, 0);
}

}  // namespace
}  // namespace brevan::hostemu::test
