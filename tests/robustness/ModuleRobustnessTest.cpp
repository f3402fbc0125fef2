// Frames a host should never send, through the built module: worlds whose rows would
// be read across channel boundaries, empty outputs with blur, and the emulated host's
// guard bytes, which show a stray write around a world or a handle block. And the
// handle blocks the host's own session reuses, which a checking session gives fresh.
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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

template <class Bytes> bool AllBytes(const Bytes& bytes, unsigned char value) {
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
    for (const auto& [depth, padding] :
         {std::pair{PixelDepth::Depth8, 3}, std::pair{PixelDepth::Depth16, 6}, std::pair{PixelDepth::Depth32, 12}}) {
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
        [](PF_EffectWorld&, PF_EffectWorld& out) {
            static_cast<unsigned char*>(out.data)[-static_cast<int>(Guard)] ^= 1;
        },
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

// Does action once inside the smart render, as the plug-in checks out its first
// parameter: what the plug-in itself could do through the session's callbacks.
ParameterSource Inside(HostSession& session, std::function<void(const PF_UtilCallbacks&)> action) {
    return [&session, action = std::move(action), done = false](PF_ParamIndex, A_long, A_long, A_u_long,
                                                                PF_ParamDef&) mutable {
        if (!std::exchange(done, true)) action(*session.inData().utils);
    };
}

struct BlockStray {
    const char* what;
    int32_t at;    // the byte changed, from the start of a 16-byte block
    bool dispose;  // or leave the block allocated
    int damaged;
};
void PrintTo(const BlockStray& c, std::ostream* out) { *out << c.what; }

class BlockGuards : public testing::TestWithParam<BlockStray> {};

// A byte changed just outside a handle block is found when the block is disposed of,
// or after the command when it is left allocated; the block's own bytes are free.
TEST_P(BlockGuards, FindAStrayWriteJustOutsideAHandleBlock) {
    const BlockStray& c = GetParam();
    const TestLayer layer = MakeLayer(PixelDepth::Depth8, LayerWidth, LayerHeight);
    CheckingHostSession session(Module());
    session.setGuardBytes(Guard);
    SmartRenderRequest request = Request(layer, false);  // unblurred: the frame takes no block of its own
    request.source = Inside(session, [&c](const PF_UtilCallbacks& utils) {
        const PF_Handle handle = utils.host_new_handle(16);
        static_cast<unsigned char*>(utils.host_lock_handle(handle))[c.at] ^= 0xFF;
        utils.host_unlock_handle(handle);
        if (c.dispose) utils.host_dispose_handle(handle);
    });

    const SmartRenderResult result = session.smartRender(request);

    EXPECT_EQ(result.error, PF_Err_NONE);
    EXPECT_EQ(session.counters().guardBytesDamaged, c.damaged);
    EXPECT_EQ(session.counters().handlesAlive, c.dispose ? 0 : 1);
    EXPECT_EQ(session.counters().inputWorldWritten, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, BlockGuards,
                         testing::Values(BlockStray{"after the end, disposed of", 16, true, 1},
                                         BlockStray{"before the start, disposed of", -1, true, 1},
                                         BlockStray{"after the end, left allocated", 16, false, 1},
                                         BlockStray{"before the start, left allocated", -1, false, 1},
                                         BlockStray{"the last byte, disposed of", 15, true, 0},
                                         BlockStray{"the first byte, left allocated", 0, false, 0}));

// What a 64-byte block holds when it is handed out, in each of two frames of one
// session; each frame writes its block over with 0x5A and disposes of it.
std::vector<std::vector<unsigned char>> BlocksOfTwoFrames(HostSession& session, const TestLayer& layer) {
    std::vector<std::vector<unsigned char>> seen;
    for (int frame = 0; frame < 2; ++frame) {
        SmartRenderRequest request = Request(layer, false);
        request.source = Inside(session, [&seen](const PF_UtilCallbacks& utils) {
            const PF_Handle handle = utils.host_new_handle(64);
            auto* bytes = static_cast<unsigned char*>(utils.host_lock_handle(handle));
            seen.emplace_back(bytes, bytes + 64);
            std::memset(bytes, 0x5A, 64);
            utils.host_unlock_handle(handle);
            utils.host_dispose_handle(handle);
        });
        EXPECT_EQ(session.smartRender(request).error, PF_Err_NONE);
    }
    return seen;
}

// The host's session keeps its memory from frame to frame and clears nothing: the next
// frame's block is the last one, as it was left. A checking session hands every block
// out fresh and never zero, so that a plug-in relying on zeroes, or on what a block
// held before, fails under the tests.
TEST(HandleBlocks, TheHostReusesThemAsLeftWhereACheckingSessionGivesThemFresh) {
    const TestLayer layer = MakeLayer(PixelDepth::Depth8, LayerWidth, LayerHeight);
    HostSession host(Module());
    const std::vector<std::vector<unsigned char>> reused = BlocksOfTwoFrames(host, layer);
    ASSERT_EQ(reused.size(), 2u);
    EXPECT_TRUE(AllBytes(reused[1], 0x5A));
    EXPECT_EQ(host.handlesHeld(), 0);

    CheckingHostSession checking(Module());
    const std::vector<std::vector<unsigned char>> fresh = BlocksOfTwoFrames(checking, layer);
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_FALSE(AllBytes(fresh[0], 0));
    EXPECT_EQ(fresh[1], fresh[0]);
    ExpectEverythingReleased(checking.counters());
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
