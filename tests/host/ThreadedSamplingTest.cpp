// A host that says its samplers may be called from any thread gets the frame it would
// get with every sample on the command's thread, byte for byte, and sees the same
// calls of its own interface; a host that says nothing keeps every sample there.
#include <set>
#include <string>
#include <vector>

#include "tests/host/ModuleTestSupport.h"
#include "renderer/ReflectionSettings.h"

namespace brevan::hostemu::test {
namespace {

constexpr int32_t LayerWidth = 320, LayerHeight = 160;  // frames large enough to be split
const std::set<std::string> RefuseThreadedSampling = {"Brevan Threaded Sampling Suite"};

struct Look {
    const char* what;
    RawParameterValues raw;
};

std::vector<Look> Looks() {
    RawParameterValues base;
    base.floorXFixed = Fixed(160);
    base.floorYFixed = Fixed(159.5);
    base.falloff = 0.4;
    std::vector<Look> looks;
    looks.push_back({"plain", base});
    RawParameterValues skewed = base;
    skewed.skew = 20;
    looks.push_back({"skew within range", skewed});
    RawParameterValues wideTaps = base;
    wideTaps.skew = 100;  // taps one pixel apart: the skew pass keeps its order
    looks.push_back({"skew with wide taps", wideTaps});
    RawParameterValues blurred = base;
    blurred.angleFixed = Fixed(30);
    blurred.skew = -15;
    blurred.blurType = Falloff;
    blurred.blurAmount = 5;
    looks.push_back({"angle, skew and falloff blur", blurred});
    RawParameterValues behind = base;
    behind.blurAmount = 8;
    behind.blendStyle = BehindOriginal;
    looks.push_back({"directional blur behind original", behind});
    return looks;
}

struct Rendered {
    FrameResult frame;
    HostCounters counters;
    std::vector<std::string> calls;
};

Rendered RenderThroughModule(const TestLayer& layer, const RawParameterValues& raw, bool offerThreadedSampling) {
    CheckingHostSession session(Module());
    if (!offerThreadedSampling) session.faults().refusedSuites = RefuseThreadedSampling;
    FrameRequest request;
    request.input = layer.view;
    request.values = ParameterValues::FromRaw(raw);
    Rendered r;
    r.frame = session.renderFrame(request);
    r.counters = session.counters();
    r.calls = Calls(session.events());
    return r;
}

TEST(ThreadedSampling, GivesTheFrameAndTheHostCallsOfSamplingOnTheCommandThread) {
    for (const PixelDepth depth : {PixelDepth::Depth8, PixelDepth::Depth16, PixelDepth::Depth32}) {
        const TestLayer layer = MakeLayer(depth, LayerWidth, LayerHeight);
        for (const Look& look : Looks()) {
            SCOPED_TRACE(std::to_string(PixelSize(depth) * 2) + " bits, " + look.what);
            const Rendered serial = RenderThroughModule(layer, look.raw, false);
            const Rendered shared = RenderThroughModule(layer, look.raw, true);

            ASSERT_EQ(serial.frame.error, PF_Err_NONE);
            ASSERT_EQ(shared.frame.error, PF_Err_NONE);
            EXPECT_TRUE(shared.frame.output.bytes == serial.frame.output.bytes);
            // The extension leaves no trace in the host's own interface.
            EXPECT_EQ(shared.calls, serial.calls);
            ExpectEverythingReleased(serial.counters);
            ExpectEverythingReleased(shared.counters);
            EXPECT_EQ(shared.counters.extensionSuitesHeld, 0);
            EXPECT_EQ(shared.counters.samplesFromAnyThreadGranted, 1);
            EXPECT_EQ(shared.counters.sample8 + shared.counters.sample16 + shared.counters.sampleFloat,
                      serial.counters.sample8 + serial.counters.sample16 + serial.counters.sampleFloat);
            // Told nothing, the plug-in samples on the command's thread only.
            EXPECT_EQ(serial.counters.samplesFromAnyThreadGranted, 0);
            EXPECT_EQ(serial.counters.samplesOffCommandThread, 0);
        }
    }
}

}  // namespace
}  // namespace brevan::hostemu::test
