// Shared by the tests that drive the built plug-in module through the emulated host.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "standalone/hostemu/CheckingHostSession.h"
#include "renderer/PixelBuffer.h"

// Host rectangles compared and printed by value (found by lookup on the host's type).
inline bool operator==(const PF_LRect& a, const PF_LRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
inline void PrintTo(const PF_LRect& r, std::ostream* out) {
    *out << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ")";
}

namespace brevan::hostemu::test {

// The module under test, loaded once for the whole executable.
inline const PluginModule& Module() {
    static const std::unique_ptr<PluginModule> module = [] {
        std::string error;
        std::unique_ptr<PluginModule> loaded = PluginModule::Load(BREVAN_MODULE_PATH, &error);
        if (!loaded) {
            std::fprintf(stderr, "cannot load %s: %s\n", BREVAN_MODULE_PATH, error.c_str());
            std::abort();
        }
        return loaded;
    }();
    return *module;
}

// "checkout_param 1", "acquire_suite 1 PF SamplingFloat Suite": easy to compare as a list.
inline std::vector<std::string> Calls(const std::vector<HostEvent>& events) {
    std::vector<std::string> calls;
    for (const HostEvent& event : events) {
        std::string call = event.call + " " + std::to_string(event.value);
        if (!event.name.empty()) call += " " + event.name;
        calls.push_back(call);
    }
    return calls;
}

// The calls of one kind, in order.
inline std::vector<std::string> CallsNamed(const std::vector<HostEvent>& events, const std::string& name) {
    std::vector<HostEvent> picked;
    for (const HostEvent& event : events)
        if (event.call == name) picked.push_back(event);
    return Calls(picked);
}

// Everything the command took is given back, and it used the host as it should.
inline void ExpectEverythingReleased(const HostCounters& c) {
    EXPECT_EQ(c.paramsCheckedOut, 0) << "parameters left checked out";
    EXPECT_EQ(c.handlesAlive, 0) << "handles left allocated";
    EXPECT_EQ(c.locksHeld, 0) << "handles left locked";
    EXPECT_EQ(c.suitesHeld, 0) << "suites left acquired";
    EXPECT_EQ(c.checkinLayerPixels, 0) << "layer pixels are left to the host";
    EXPECT_EQ(c.checkoutParamNotZeroed, 0);
    EXPECT_EQ(c.sampleBlockNotZeroed, 0);
    EXPECT_EQ(c.sampleBadSource, 0);
    EXPECT_EQ(c.unexpectedCalls, 0);
    EXPECT_EQ(c.textTruncated, 0);
}

// A layer with a pattern of varied alpha (some fully transparent pixels) and colour,
// so that fades, tints, blurs and blends all change bytes.
struct TestLayer {
    std::vector<unsigned char> bytes;
    PixelBuffer view;
};

inline TestLayer MakeLayer(PixelDepth depth, int32_t width, int32_t height, int32_t rowPadding = 0) {
    TestLayer layer;
    const int32_t pixelSize = PixelSize(depth);
    const int32_t rowBytes = width * pixelSize + rowPadding;
    layer.bytes.assign(static_cast<size_t>(rowBytes) * static_cast<size_t>(height), 0xEE);
    layer.view.data = layer.bytes.data();
    layer.view.width = width;
    layer.view.height = height;
    layer.view.rowBytes = rowBytes;
    layer.view.extentHint = Rect{0, 0, width, height};
    layer.view.depth = depth;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const int seed = (x * 7 + y * 13) % 17;
            const float channels[4] = {seed % 6 == 0 ? 0.0f : 0.25f + 0.05f * static_cast<float>(seed % 16),
                                       static_cast<float>(x) / static_cast<float>(width),
                                       static_cast<float>(y) / static_cast<float>(height),
                                       static_cast<float>(seed) / 16.0f};
            unsigned char* pixel = RowAddress(layer.view, y) + x * pixelSize;
            for (int c = 0; c < 4; ++c) {
                const float f = std::min(channels[c], 1.0f);
                if (depth == PixelDepth::Depth8) {
                    pixel[c] = static_cast<uint8_t>(std::lround(f * 255.0f));
                } else if (depth == PixelDepth::Depth16) {
                    reinterpret_cast<uint16_t*>(pixel)[c] = static_cast<uint16_t>(std::lround(f * 32768.0f));
                } else {
                    // Float is not clamped: some colour above full scale.
                    reinterpret_cast<float*>(pixel)[c] = c == 1 ? channels[c] * 1.5f : channels[c];
                }
            }
        }
    }
    return layer;
}

inline A_long Fixed(double value) { return static_cast<A_long>(std::lround(value * 65536.0)); }

}  // namespace brevan::hostemu::test
