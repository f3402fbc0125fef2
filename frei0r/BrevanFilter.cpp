// The frei0r entry points. Each instance holds its own settings and nothing else is
// kept, so hosts may run instances on several threads at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "BilinearSampler.h"
#include "FilterParameters.h"
#include "Frei0rApi.h"
#include "HostMemory.h"
#include "OutputExtent.h"
#include "ReflectionGeometry.h"
#include "RenderFrame.h"
#include "RgbaFrame.h"

namespace {

using namespace brevan;
using namespace brevan::frei0r;

struct Instance {
    int32_t width;
    int32_t height;
    FilterValues values;
};

// The rectangle rendered, in the frame's pixels. The frame is the layer, and what the
// filter hands back is the frame. Without blur every pixel depends on the layer alone,
// so the frame itself is rendered. The blur's box sums start at the rendered
// rectangle's corner and are cut at its edges, so a blurred frame is rendered over the
// whole rectangle a host would render, which keeps both exactly as in the host.
Rect RenderedRect(const RawParameterValues& raw, const ReflectionSettings& settings, const PixelBuffer& layer) {
    const Rect frame{0, 0, layer.width, layer.height};
    if (ComputeGeometry(settings, layer, layer).blurReach < 1) return frame;
    // The integer parts of the 16.16 floor point: arithmetic shifts.
    const Rect result = ComputeOutputExtent(frame, frame, raw.floorXFixed >> 16, raw.floorYFixed >> 16,
                                            raw.angleFixed, settings.skew, settings.blurType, settings.blurAmount)
                            .result;
    return Rect{std::min(result.left, frame.left), std::min(result.top, frame.top),
                std::max(result.right, frame.right), std::max(result.bottom, frame.bottom)};
}

// Renders layer over rect and keeps the frame's part in outframe. False when the
// rectangle is too large to hold.
bool RenderOver(const Rect& rect, const PixelBuffer& layer, const ReflectionSettings& settings,
                uint32_t* outframe) {
    const int64_t width = static_cast<int64_t>(rect.right) - rect.left;
    const int64_t height = static_cast<int64_t>(rect.bottom) - rect.top;
    if (width * PixelSize(PixelDepth::Depth8) > std::numeric_limits<int32_t>::max()) return false;
    if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > std::numeric_limits<size_t>::max() / 8)
        return false;
    std::vector<Pixel8> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));

    PixelBuffer output = layer;
    output.data = pixels.data();
    output.width = static_cast<int32_t>(width);
    output.height = static_cast<int32_t>(height);
    output.rowBytes = output.width * PixelSize(PixelDepth::Depth8);
    output.originX = rect.left;
    output.originY = rect.top;
    output.extentHint = Rect{0, 0, output.width, output.height};
    BilinearSamplerFactory samplers;
    HeapMemory memory;
    // A frame whose blur could not get its tables is still finished, unblurred; frei0r
    // has no way to report it, so it is shown as it is.
    RenderFrame(layer, output, settings, samplers, memory);

    const size_t frameWidth = static_cast<size_t>(layer.width);
    for (int32_t y = 0; y < layer.height; ++y) {
        const Pixel8* row = PixelAt<Pixel8>(output, -rect.left, y - rect.top);
        PackRgba(row, frameWidth, outframe + static_cast<size_t>(y) * frameWidth);
    }
    return true;
}

void RenderInstance(const Instance& instance, const uint32_t* inframe, uint32_t* outframe) {
    const size_t pixelCount = static_cast<size_t>(instance.width) * static_cast<size_t>(instance.height);
    std::vector<Pixel8> pixels(pixelCount);
    UnpackRgba(inframe, pixelCount, pixels.data());

    PixelBuffer layer;
    layer.data = pixels.data();
    layer.width = instance.width;
    layer.height = instance.height;
    layer.rowBytes = instance.width * PixelSize(PixelDepth::Depth8);
    layer.extentHint = Rect{0, 0, instance.width, instance.height};
    layer.depth = PixelDepth::Depth8;

    const RawParameterValues raw = ToRawParameterValues(instance.values, instance.width, instance.height);
    const ReflectionSettings settings = DecodeSettings(raw);
    const Rect frame{0, 0, instance.width, instance.height};
    const Rect rect = RenderedRect(raw, settings, layer);
    // Where the host's rectangle cannot be had, the frame alone still makes the picture;
    // only the blur near its edges can then differ from the host's.
    bool rendered = false;
    try {
        rendered = RenderOver(rect, layer, settings, outframe);
    } catch (const std::bad_alloc&) {
    }
    if (!rendered) RenderOver(frame, layer, settings, outframe);
}

}  // namespace

// The module is built with hidden visibility; only these are exported (see exports.map).
#pragma GCC visibility push(default)
extern "C" {

int f0r_init() { return 1; }

void f0r_deinit() {}

void f0r_get_plugin_info(f0r_plugin_info_t* info) {
    if (info == nullptr) return;
    info->name = "Brevan";
    info->author = "Sorvane";
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    info->color_model = F0R_COLOR_MODEL_RGBA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = 1;
    info->minor_version = 0;
    info->num_params = FilterParamCount;
    info->explanation =
        "Simulate reflections with realistic falloff. The reflection is drawn inside the frame: "
        "pad the frame first to make room for it.";
}

void f0r_get_param_info(f0r_param_info_t* info, int param_index) { DescribeFilterParam(param_index, info); }

f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
    // Rows are addressed with 32-bit byte counts.
    constexpr unsigned int maxSide = std::numeric_limits<int32_t>::max() / 4;
    if (width == 0 || height == 0 || width > maxSide || height > maxSide) return nullptr;
    if (static_cast<uint64_t>(width) * height > std::numeric_limits<size_t>::max() / sizeof(Pixel8)) return nullptr;
    return new (std::nothrow)
        Instance{static_cast<int32_t>(width), static_cast<int32_t>(height), DefaultFilterValues()};
}

void f0r_destruct(f0r_instance_t instance) { delete static_cast<Instance*>(instance); }

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
    if (instance == nullptr) return;
    SetFilterValue(static_cast<Instance*>(instance)->values, param_index, param);
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
    if (instance == nullptr) return;
    GetFilterValue(static_cast<const Instance*>(instance)->values, param_index, param);
}

void f0r_update(f0r_instance_t instance, double /*time*/, const uint32_t* inframe, uint32_t* outframe) {
    if (instance == nullptr || inframe == nullptr || outframe == nullptr) return;
    const auto& self = *static_cast<const Instance*>(instance);
    try {
        RenderInstance(self, inframe, outframe);
    } catch (const std::bad_alloc&) {
        // No room to render: the frame passes through unchanged.
        if (outframe != inframe)
            std::memmove(outframe, inframe, static_cast<size_t>(self.width) * static_cast<size_t>(self.height) * 4);
    }
}

}  // extern "C"
#pragma GCC visibility pop
