/*
 * Drives the smart-render command of the module through a checking host session, then compares the
 * error, the logged host calls, the counters and the output bytes with what is expected. Plain or
 * Blurred gives the raw parameters and Request turns them, with a layer and an output rectangle,
 * into one request. A fresh session serves a single frame, so its counters and call log describe
 * that frame alone, and faults have to be set on it before smartRender is called. The
 * parameterised suites cover failures in the order a frame can meet them: checkouts, damaged
 * worlds, the work buffer, then the blur tables.
 */
#include <cstring>
#include <functional>
#include <string>

#include "renderer/HostMemory.h"
#include "renderer/BilinearSampler.h"
#include "tests/host/ModuleTestSupport.h"
#include "renderer/ReflectionSettings.h"
#include "renderer/RenderFrame.h"

namespace brevan::hostemu::test {
namespace {

// A 20 x 16 layer, floor at the middle of its bottom edge. Blur Amount 5 reaches 2
// pixels, so the blurred frames take a separate work buffer and two tables.
constexpr int32_t LayerWidth = 20, LayerHeight = 16;
// The floor lies at row 16, so 16 rows are above it and 16 below. The blurred rectangle adds 8
// rows at the bottom, which also fixes the size of the work buffer.
constexpr PF_LRect Output{0, 0, 20, 32};
constexpr PF_LRect BlurredOutput{0, 0, 20, 40};

RawParameterValues Plain() {
    RawParameterValues raw;
    // Floor coordinates are 16.16 fixed point: 10 << 16 is 10.0, half the layer's width, and 16 <<
    // 16 is its bottom edge.
    raw.floorXFixed = 10 << 16;
    raw.floorYFixed = 16 << 16;
    return raw;
}

RawParameterValues Blurred() {
    RawParameterValues raw = Plain();
    raw.blurAmount = 5;
    return raw;
}

SmartRenderRequest Request(const TestLayer& layer, const RawParameterValues& raw, PF_LRect outputRect) {
    SmartRenderRequest request;
    request.input = layer.view;
    request.outputRect = outputRect;
    request.values = ParameterValues::FromRaw(raw);
    // The output starts out filled with 0x99, so a test can tell bytes that were never written
    // from bytes cleared to 0.
    request.outputFill = 0x99;
    return request;
}

// Builds the log expected from checking out parameters 1 to last, each checked in before the next
// is taken. A checkout that fails has nothing to check in: ParamEvents(2, true) gives checkout 1,
// checkin 1, checkout 2.
std::vector<std::string> ParamEvents(int last, bool lastFails) {
    std::vector<std::string> calls;
    for (int index = 1; index <= last; ++index) {
        calls.push_back("checkout_param " + std::to_string(index));
        if (!(lastFails && index == last)) calls.push_back("checkin_param " + std::to_string(index));
    }
    return calls;
}

// The first list is taken by value and extended, so shared constants such as Checkouts stay
// unchanged and calls can be nested.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An empty range counts as true, so the result only says something about buffers that have bytes.
template <class Bytes> bool AllBytes(const Bytes& bytes, unsigned char value) {
    for (unsigned char byte : bytes)
        if (byte != value) return false;
    return true;
}

// One row of the failure table: fault arms the session, and calls is the complete log expected,
// not just its start, so an extra host call fails the test too.
struct EarlyFailure {
    const char* what;
    std::function<void(HostFaults&)> fault;
    PF_Err error;
    std::vector<std::string> calls;
};
// GoogleTest finds PrintTo by argument lookup and shows the row's name in place of its raw bytes.
void PrintTo(const EarlyFailure& c, std::ostream* out) { *out << c.what; }

class SmartRenderEarlyFailure : public testing::TestWithParam<EarlyFailure> {};

// Before the suite handler exists nothing needs releasing: the error comes back at
// once and the output is not written.
TEST_P(SmartRenderEarlyFailure, ReturnsTheErrorHavingTakenNothing) {
    const EarlyFailure& c = GetParam();
    const TestLayer layer = MakeLayer(PixelDepth::Depth16, LayerWidth, LayerHeight);
    CheckingHostSession session(Module());
    c.fault(session.faults());

    // The blurred request is used because it needs a work buffer; without blur no handle is
    // requested and the last two rows of the table would never meet their fault.
    const SmartRenderResult result = session.smartRender(Request(layer, Blurred(), BlurredOutput));

    EXPECT_EQ(result.error, c.error) << c.what;
    EXPECT_EQ(Calls(session.events()), c.calls) << c.what;
    EXPECT_TRUE(AllBytes(result.output.bytes, 0x99)) << c.what;
    ExpectEverythingReleased(session.counters());
}

// A frame that gets past both checkouts starts its log with these two calls, so later failures are
// written as this list joined with what follows.
const std::vector<std::string> Checkouts = {"checkout_layer_pixels 0", "checkout_output 0"};

// The work buffer rows expect 20 x 40 pixels of 8 bytes, 6400 in all. When the allocation fails
// there is no handle to dispose; when the lock fails the handle exists, so it is disposed but not
// unlocked.
INSTANTIATE_TEST_SUITE_P(
    Table, SmartRenderEarlyFailure,
    testing::Values(EarlyFailure{"layer pixels",
                                 [](HostFaults& f) {
                                     // The first number selects which call of that kind fails, the
                                     // second is the error it returns, which the frame must pass
                                     // on unchanged.
                                     f.checkoutLayerPixels = {1, 0x501};
                                 },
                                 0x501,
                                 {"checkout_layer_pixels 0"}},
                    EarlyFailure{"output",
                                 [](HostFaults& f) {
                                     f.checkoutOutput = {1, 0x502};
                                 },
                                 0x502, Checkouts},
                    EarlyFailure{"no input world", [](HostFaults& f) { f.missingInputWorld = true; }, 512, Checkouts},
                    EarlyFailure{"no output world", [](HostFaults& f) { f.missingOutputWorld = true; }, 512, Checkouts},
                    EarlyFailure{"Floor Position",
                                 [](HostFaults& f) {
                                     f.checkoutParam = {1, 0x503};
                                 },
                                 0x503, Join(Checkouts, ParamEvents(1, true))},
                    EarlyFailure{"Opacity",
                                 [](HostFaults& f) {
                                     // The seventh checkout fails after six complete pairs, so the
                                     // log holds 2 + 6 * 2 + 1 = 15 calls.
                                     f.checkoutParam = {7, 0x504};
                                 },
                                 0x504, Join(Checkouts, ParamEvents(7, true))},
                    EarlyFailure{"Blend Style",
                                 [](HostFaults& f) {
                                     f.checkoutParam = {12, 0x505};
                                 },
                                 0x505, Join(Checkouts, ParamEvents(12, true))},
                    EarlyFailure{"work buffer allocation", [](HostFaults& f) { f.newHandle = {1}; }, 4,
                                 Join(Join(Checkouts, ParamEvents(12, false)), {"new_handle 6400"})},
                    EarlyFailure{"work buffer lock", [](HostFaults& f) { f.lockHandle = {1}; }, 4,
                                 Join(Join(Checkouts, ParamEvents(12, false)),
                                      {"new_handle 6400", "lock_handle 1", "dispose_handle 1"})}));

// HeapMemory whose Nth allocation or lock fails, to render the same shortage directly.
class FailingMemory : public HeapMemory {
public:
    // Positions count from 1. The counters are incremented before they are compared, so 0 matches
    // no call and means that kind never fails.
    FailingMemory(int failingNew, int failingLock) : failingNew_(failingNew), failingLock_(failingLock) {}
    Handle newHandle(uint64_t bytes) override {
        // A failing call still counts but never reaches the heap, so it leaves nothing to free.
        return ++news_ == failingNew_ ? nullptr : HeapMemory::newHandle(bytes);
    }
    void* lockHandle(Handle handle) override {
        // The handle stays allocated when its lock fails, and the caller still has to dispose of
        // it.
        return ++locks_ == failingLock_ ? nullptr : HeapMemory::lockHandle(handle);
    }

private:
    // The counts run for the life of the object, so a second frame needs a new one for the
    // positions to mean the same.
    int failingNew_, failingLock_, news_ = 0, locks_ = 0;
};

// Each row sets one of the two positions and leaves the other at 0, so exactly one call fails.
struct TableShortage {
    PixelDepth depth;
    int failingNew, failingLock;  // 2 and 3: the tables; 1 is the work buffer
    int32_t blendStyle = Composite;
};
// A pixel has four channels, so bytes per pixel times 8 / 4 is bits per channel: 8 bytes print as
// 16 bits.
void PrintTo(const TableShortage& c, std::ostream* out) {
    *out << PixelSize(c.depth) * 2 << " bits, failing new_handle " << c.failingNew << ", lock_handle " << c.failingLock
         << ", blend style " << c.blendStyle;
}

class SmartRenderTableShortage : public testing::TestWithParam<TableShortage> {};

// Without its tables the frame ends holding the unblurred copy and reports 4; the table
// handles go first, then the work buffer, then the suites. Behind Original lays no layer
// over the copy: where the layer stands, above the floor, the output stays transparent.
TEST_P(SmartRenderTableShortage, ReturnsOutOfMemoryReleasingTablesWorkBufferThenSuites) {
    const TableShortage& c = GetParam();
    const TestLayer layer = MakeLayer(c.depth, LayerWidth, LayerHeight);
    RawParameterValues raw = Blurred();
    raw.skew = 10;
    raw.blendStyle = c.blendStyle;
    CheckingHostSession session(Module());
    session.faults().newHandle = {c.failingNew};
    session.faults().lockHandle = {c.failingLock};

    const SmartRenderResult result = session.smartRender(Request(layer, raw, BlurredOutput));

    EXPECT_EQ(result.error, PF_Err_OUT_OF_MEMORY);
    ExpectEverythingReleased(session.counters());
    const std::vector<std::string> disposes = CallsNamed(session.events(), "dispose_handle");
    // Stops the test here if nothing was disposed, since back() on an empty list is undefined.
    ASSERT_FALSE(disposes.empty());
    EXPECT_EQ(disposes.back(), "dispose_handle 1") << "the work buffer goes after the tables";
    const std::vector<std::string> calls = Calls(session.events());
    // Only the float depth samples through an acquired suite, so at 8 and 16 bits the work
    // buffer's disposal is the last call of the frame.
    const bool usesSuite = c.depth == PixelDepth::Depth32;
    EXPECT_EQ(calls.back(), usesSuite ? "release_suite 1 PF SamplingFloat Suite" : "dispose_handle 1");

    // The same frame is rendered again by calling RenderFrame directly with the same shortage. The
    // buffer has the size and fill of the session's output, so bytes that neither render writes
    // still compare equal.
    platform::FrameBytes expected(result.output.bytes.size(), 0x99);
    PixelBuffer output = result.output.view();
    // The view keeps the row length and size of the session's output; only its address is
    // redirected, so the result being checked is not overwritten.
    output.data = expected.data();
    FailingMemory memory(c.failingNew, c.failingLock);
    BilinearSamplerFactory samplers;
    EXPECT_EQ(RenderFrame(layer.view, output, DecodeSettings(raw), samplers, memory), RenderErrorOutOfMemory);
    EXPECT_EQ(result.output.bytes, expected);
    // Two blank frames would also compare equal, so this makes sure that something was drawn.
    EXPECT_FALSE(AllBytes(expected, 0)) << "the unblurred copy is there";
    if (c.blendStyle == BehindOriginal) {
        const PixelBuffer rendered = result.output.view();
        // Counts pixel bytes only, 20 * 4 = 80 at 8 bits, and leaves out any padding at the end of
        // a row.
        const size_t rowLength = static_cast<size_t>(LayerWidth * PixelSize(c.depth));
        for (int32_t y = 0; y < LayerHeight; ++y) {
            const unsigned char* row = RowAddress(rendered, y);
            EXPECT_TRUE(AllBytes(std::vector<unsigned char>(row, row + rowLength), 0)) << "row " << y;
        }
    }
}

// Position 3 fails when the first table has already been allocated, so that table must be released
// as well as the work buffer.
INSTANTIATE_TEST_SUITE_P(
    Handles, SmartRenderTableShortage,
    testing::Values(TableShortage{PixelDepth::Depth8, 2, 0}, TableShortage{PixelDepth::Depth8, 3, 0},
                    TableShortage{PixelDepth::Depth16, 0, 2}, TableShortage{PixelDepth::Depth32, 0, 3},
                    TableShortage{PixelDepth::Depth32, 2, 0}, TableShortage{PixelDepth::Depth8, 2, 0, BehindOriginal},
                    TableShortage{PixelDepth::Depth16, 0, 3, BehindOriginal},
                    TableShortage{PixelDepth::Depth32, 3, 0, BehindOriginal}));

TEST(SmartRender, FloatFrameAcquiresTheSamplingSuiteOnceAndReleasesItLast) {
    const TestLayer layer = MakeLayer(PixelDepth::Depth32, LayerWidth, LayerHeight);
    RawParameterValues raw = Blurred();
    raw.skew = 12;  // the skew pass samples through the same suite
    SmartRenderRequest request = Request(layer, raw, BlurredOutput);
    // The three values differ, so a parameter checkout that swaps or drops one of them fails the
    // comparison further down.
    request.time = FrameTime{40, 2, 24};
    CheckingHostSession session(Module());

    const SmartRenderResult result = session.smartRender(request);

    ASSERT_EQ(result.error, PF_Err_NONE);
    ExpectEverythingReleased(session.counters());
    EXPECT_EQ(CallsNamed(session.events(), "acquire_suite"),
              (std::vector<std::string>{"acquire_suite 1 PF SamplingFloat Suite"}));
    const std::vector<std::string> calls = Calls(session.events());
    // Guards the step back of three entries from the end of the log.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"unlock_handle 1", "dispose_handle 1",
                                        "release_suite 1 PF SamplingFloat Suite"}));
    // Two checkouts and twelve parameter pairs make 2 + 12 * 2 = 26 calls, all before the suite or
    // a handle is asked for.
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 26), Join(Checkouts, ParamEvents(12, false)));
    for (const CheckingHostSession::ParamCheckout& checkout : session.paramCheckouts())
        EXPECT_EQ(checkout, (CheckingHostSession::ParamCheckout{checkout.index, 40, 2, 24u}));
    // Samples of the layer come from the reflection itself; samples of any other source come from
    // the skew pass. Both have to go through the float sampler, so the 8-bit and 16-bit counts
    // stay at 0.
    EXPECT_GT(session.counters().samplesOfInput, 0);
    EXPECT_GT(session.counters().samplesOfOther, 0);
    EXPECT_EQ(session.counters().sample8 + session.counters().sample16, 0);
}

TEST(SmartRender, WithoutBlurNoHandleIsTakenAndTheSkewPassRunsOnlyForNonZeroSkew) {
    const TestLayer layer = MakeLayer(PixelDepth::Depth8, LayerWidth, LayerHeight);
    // 0.1 is a small skew that is still not zero, which shows that the pass is skipped on exactly
    // 0 and not on a rounded value.
    for (const double skew : {0.0, 0.1}) {
        SCOPED_TRACE(skew);
        RawParameterValues raw = Plain();
        raw.skew = skew;
        SmartRenderRequest request = Request(layer, raw, Output);
        // Padding makes the row length differ from width times pixel size, so a source record
        // built from the width alone would not match below.
        request.outputRowPadding = 12;
        CheckingHostSession session(Module());

        const SmartRenderResult result = session.smartRender(request);

        ASSERT_EQ(result.error, PF_Err_NONE);
        ExpectEverythingReleased(session.counters());
        EXPECT_EQ(session.counters().newHandle, 0);
        EXPECT_EQ(session.counters().suitesAcquired, 0);
        EXPECT_GT(session.counters().sample8, 0);
        if (skew == 0.0) {
            EXPECT_EQ(session.counters().samplesOfOther, 0);
            continue;
        }
        // The skew pass reads the output itself through a record of exactly its
        // address, row length and size.
        ASSERT_GT(session.counters().samplesOfOther, 0);
        ASSERT_TRUE(session.otherSampleSource().has_value());
        PF_EffectWorld expected;
        // memcmp also compares padding bytes and the fields not set here, so the whole record is
        // cleared first. The renderer's record must therefore be zero everywhere else.
        std::memset(&expected, 0, sizeof expected);
        expected.data = const_cast<void*>(session.outputWorldData());
        // 80 bytes of pixels and 12 of padding give rows of 92 bytes.
        expected.rowbytes = 20 * 4 + 12;
        expected.width = 20;
        expected.height = 32;
        EXPECT_EQ(std::memcmp(&*session.otherSampleSource(), &expected, sizeof expected), 0);
    }
}

TEST(SmartRender, BlurredSkewReadsThePackedWorkBuffer) {
    const TestLayer layer = MakeLayer(PixelDepth::Depth16, LayerWidth, LayerHeight);
    RawParameterValues raw = Blurred();
    raw.skew = -20;
    SmartRenderRequest request = Request(layer, raw, BlurredOutput);
    // With this padding the output's rows take 176 bytes while the work buffer's take 160, so the
    // row length shows which of the two was sampled.
    request.outputRowPadding = 16;
    CheckingHostSession session(Module());

    ASSERT_EQ(session.smartRender(request).error, PF_Err_NONE);
    ASSERT_TRUE(session.otherSampleSource().has_value());
    const PF_EffectWorld& work = *session.otherSampleSource();
    EXPECT_NE(work.data, session.outputWorldData());
    EXPECT_EQ(work.rowbytes, 20 * 8);
    EXPECT_EQ(work.width, 20);
    EXPECT_EQ(work.height, 40);
    // Fields that do not describe the pixels are left at zero; these two stand for the rest.
    EXPECT_EQ(work.origin_x, 0);
    EXPECT_EQ(work.extent_hint.right, 0);
}

TEST(SmartRender, RefusedFloatSuiteEndsTheFrameWithoutSamplingThroughIt) {
    // Both paths are tried because the blurred one may hold handles, and those must be given back
    // when the suite is refused.
    for (const bool blur : {false, true}) {
        SCOPED_TRACE(blur);
        const TestLayer layer = MakeLayer(PixelDepth::Depth32, LayerWidth, LayerHeight);
        CheckingHostSession session(Module());
        session.faults().refusedSuites = {"PF SamplingFloat Suite"};

        const SmartRenderResult result = session.smartRender(
            Request(layer, blur ? Blurred() : Plain(), blur ? BlurredOutput : Output));

        EXPECT_EQ(result.error, PF_Err_INVALID_CALLBACK);
        EXPECT_EQ(session.counters().sampleFloat, 0);
        EXPECT_EQ(CallsNamed(session.events(), "acquire_suite").size(), 1u) << "asked once, not per sample";
        // A suite that was never acquired must not be released.
        EXPECT_TRUE(CallsNamed(session.events(), "release_suite").empty());
        ExpectEverythingReleased(session.counters());
    }
}

// damage edits the two worlds before the plug-in sees them, while bitdepth changes what the
// command is told about their pixels.
struct DamagedWorld {
    const char* what;
    std::function<void(PF_EffectWorld& input, PF_EffectWorld& output)> damage;
    A_short bitdepth;
};
void PrintTo(const DamagedWorld& c, std::ostream* out) { *out << c.what; }

class SmartRenderDamagedWorld : public testing::TestWithParam<DamagedWorld> {};

// A world whose layout would make the renderer read or write outside it is refused
// before any parameter, handle or pixel is touched.
TEST_P(SmartRenderDamagedWorld, IsRefusedAsDamaged) {
    const DamagedWorld& c = GetParam();
    const TestLayer layer = MakeLayer(PixelDepth::Depth8, LayerWidth, LayerHeight);
    SmartRenderRequest request = Request(layer, Blurred(), BlurredOutput);
    request.alterWorlds = c.damage;
    request.bitdepth = c.bitdepth;
    CheckingHostSession session(Module());

    const SmartRenderResult result = session.smartRender(request);

    EXPECT_EQ(result.error, PF_Err_INTERNAL_STRUCT_DAMAGED) << c.what;
    // The worlds have to be checked out before they can be examined, so those two calls are
    // expected and nothing after them.
    EXPECT_EQ(Calls(session.events()), Checkouts) << c.what;
    EXPECT_EQ(session.counters().sample8, 0);
    EXPECT_TRUE(AllBytes(result.output.bytes, 0x99)) << c.what;
}

// Rows must hold width times pixel size. At 20 pixels of 4 bytes, 79 is one byte short, a width of
// 21 needs 84, and reading as 16-bit needs 160. The last three rows leave the worlds intact and
// are refused for the bit depth alone.
INSTANTIATE_TEST_SUITE_P(
    Table, SmartRenderDamagedWorld,
    testing::Values(
        DamagedWorld{"input without pixels", [](PF_EffectWorld& in, PF_EffectWorld&) { in.data = nullptr; }, 0},
        DamagedWorld{"output without pixels", [](PF_EffectWorld&, PF_EffectWorld& out) { out.data = nullptr; }, 0},
        DamagedWorld{"negative input width", [](PF_EffectWorld& in, PF_EffectWorld&) { in.width = -1; }, 0},
        DamagedWorld{"negative output height", [](PF_EffectWorld&, PF_EffectWorld& out) { out.height = -40; }, 0},
        DamagedWorld{"short input rows", [](PF_EffectWorld& in, PF_EffectWorld&) { in.rowbytes = 20 * 4 - 1; }, 0},
        DamagedWorld{"short output rows", [](PF_EffectWorld&, PF_EffectWorld& out) { out.rowbytes = 4; }, 0},
        DamagedWorld{"negative rows", [](PF_EffectWorld& in, PF_EffectWorld&) { in.rowbytes = -80; }, 0},
        DamagedWorld{"input wider than its rows", [](PF_EffectWorld& in, PF_EffectWorld&) { in.width = 21; }, 0},
        DamagedWorld{"8-bit rows read as 16-bit", [](PF_EffectWorld&, PF_EffectWorld&) {}, 16},
        DamagedWorld{"unknown bit depth", [](PF_EffectWorld&, PF_EffectWorld&) {}, 12},
        DamagedWorld{"negative bit depth", [](PF_EffectWorld&, PF_EffectWorld&) {}, -8}));

// A null address is refused for a layer that has pixels, but a 0 x 0 layer has none to read, so
// here it is accepted and the frame succeeds.
TEST(SmartRender, EmptyLayerWithoutPixelsRendersATransparentFrame) {
    const TestLayer layer = MakeLayer(PixelDepth::Depth8, 0, 0);
    SmartRenderRequest request = Request(layer, Plain(), PF_LRect{0, 0, 6, 4});
    request.alterWorlds = [](PF_EffectWorld& in, PF_EffectWorld&) { in.data = nullptr; };
    CheckingHostSession session(Module());

    const SmartRenderResult result = session.smartRender(request);

    EXPECT_EQ(result.error, PF_Err_NONE);
    // The buffer began as 0x99, so zeros throughout prove that the frame was cleared and not
    // merely skipped.
    EXPECT_TRUE(AllBytes(result.output.bytes, 0));
    ExpectEverythingReleased(session.counters());
}

}  // namespace
}  // namespace brevan::hostemu::test
