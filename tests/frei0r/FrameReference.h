// RGBA frames for the filter's tests, and what a host shows for them: the renderer
// driven directly, serially, with the pixels converted byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "renderer/BilinearSampler.h"
#include "renderer/HostMemory.h"
#include "renderer/OutputExtent.h"
#include "renderer/RenderFrame.h"

namespace brevan::frei0r::test {

using RgbaFrame = std::vector<uint32_t>;

inline uint8_t* Bytes(RgbaFrame& frame) { return reinterpret_cast<uint8_t*>(frame.data()); }
inline const uint8_t* Bytes(const RgbaFrame& frame) { return reinterpret_cast<const uint8_t*>(frame.data()); }

// The upper half holds a picture (every fourth column half transparent), the lower half
// is transparent room for the reflection, as after padding.
inline RgbaFrame UpperHalfPicture(int width, int height) {
    RgbaFrame frame(static_cast<size_t>(width) * height, 0);
    uint8_t* bytes = Bytes(frame);
    for (int y = 0; y < height / 2; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = bytes + (static_cast<size_t>(y) * width + x) * 4;
            p[0] = static_cast<uint8_t>(8 * x);
            p[1] = static_cast<uint8_t>(10 * y);
            p[2] = static_cast<uint8_t>(200 - 5 * x);
            p[3] = x % 4 == 3 ? 128 : 255;
        }
    }
    return frame;
}

// What a host shows of the effect on a layer the size of the frame: the renderer's
// output over the whole rectangle the host would render (or over the frame alone),
// cut to the layer.
inline RgbaFrame HostRenderReference(const RgbaFrame& rgba, int width, int height, const RawParameterValues& raw,
                                     bool overHostRect = true) {
    std::vector<Pixel8> in(rgba.size());
    const uint8_t* bytes = Bytes(rgba);
    for (size_t i = 0; i < rgba.size(); ++i) {
        in[i] = Pixel8{bytes[4 * i + 3], bytes[4 * i], bytes[4 * i + 1], bytes[4 * i + 2]};
    }
    PixelBuffer input;
    input.data = in.data();
    input.width = width;
    input.height = height;
    input.rowBytes = width * 4;
    input.extentHint = Rect{0, 0, width, height};

    const ReflectionSettings settings = DecodeSettings(raw);
    const Rect layer{0, 0, width, height};
    Rect result = layer;
    if (overHostRect) {
        result = ComputeOutputExtent(layer, layer, raw.floorXFixed >> 16, raw.floorYFixed >> 16, raw.angleFixed,
                                     settings.skew, settings.blurType, settings.blurAmount)
                     .result;
        EXPECT_TRUE(result.left <= 0 && result.top <= 0 && result.right >= width && result.bottom >= height);
    }
    std::vector<Pixel8> out(static_cast<size_t>(result.right - result.left) * (result.bottom - result.top));
    PixelBuffer output = input;
    output.data = out.data();
    output.width = result.right - result.left;
    output.height = result.bottom - result.top;
    output.rowBytes = output.width * 4;
    output.originX = result.left;
    output.originY = result.top;
    output.extentHint = Rect{0, 0, output.width, output.height};
    BilinearSamplerFactory samplers;
    HeapMemory memory;
    EXPECT_EQ(RenderFrame(input, output, settings, samplers, memory), RenderErrorNone);

    RgbaFrame frame(rgba.size());
    uint8_t* frameBytes = Bytes(frame);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Pixel8& p = *PixelAt<Pixel8>(output, x - result.left, y - result.top);
            uint8_t* q = frameBytes + (static_cast<size_t>(y) * width + x) * 4;
            q[0] = p.red;
            q[1] = p.green;
            q[2] = p.blue;
            q[3] = p.alpha;
        }
    }
    return frame;
}

// First differing pixel, for a readable failure.
inline std::string FirstDifference(const RgbaFrame& actual, const RgbaFrame& expected, int width) {
    if (actual.size() != expected.size()) return "frames of different sizes";
    for (size_t i = 0; i < actual.size(); ++i) {
        if (actual[i] != expected[i]) {
            const uint8_t* a = Bytes(actual) + 4 * i;
            const uint8_t* e = Bytes(expected) + 4 * i;
            char text[160];
            std::snprintf(text, sizeof text, "pixel (%zu, %zu): rgba %d %d %d %d, expected %d %d %d %d", i % width,
                          i / width, a[0], a[1], a[2], a[3], e[0], e[1], e[2], e[3]);
            return text;
        }
    }
    return "none";
}

}  // namespace brevan::frei0r::test
