#include "frei0r/FilterRender.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "renderer/BilinearSampler.h"
#include "renderer/OutputExtent.h"
#include "renderer/ReflectionGeometry.h"
#include "renderer/RenderFrame.h"
#include "frei0r/RgbaFrame.h"

namespace brevan::frei0r {

namespace {

uint64_t Area(const Rect& rect) {
    return static_cast<uint64_t>(int64_t{rect.right} - rect.left) *
           static_cast<uint64_t>(int64_t{rect.bottom} - rect.top);
}

bool SameRect(const Rect& a, const Rect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The blocks RenderFrame asks for when it blurs an 8-bit output of this many pixels:
// the work buffer, then the tables' sums (four doubles) and coverage counts.
constexpr uint64_t WorkBytesPerPixel = 4, SumBytesPerPixel = 32, CountBytesPerPixel = 4;

// The rectangle a host renders: the frame plus the room the reflection and its blur
// need. The blur's box sums start at the rendered rectangle's corner and are cut at its
// edges, so rendering over all of it keeps the blur near the frame's edges as in the host.
Rect HostRect(const RawParameterValues& raw, const ReflectionSettings& settings, const Rect& frame) {
    // The integer parts of the 16.16 floor point: arithmetic shifts.
    const Rect result = ComputeOutputExtent(frame, frame, raw.floorXFixed >> 16, raw.floorYFixed >> 16, raw.angleFixed,
                                            settings.skew, settings.blurType, settings.blurAmount)
                            .result;
    return Rect{std::min(result.left, frame.left), std::min(result.top, frame.top), std::max(result.right, frame.right),
                std::max(result.bottom, frame.bottom)};
}

}  // namespace

uint64_t RenderedAreaLimit(uint64_t framePixels) {
    return std::max(RenderedAreaFloor,
                    framePixels > UINT64_MAX / RenderedAreaFactor ? UINT64_MAX : framePixels * RenderedAreaFactor);
}

uint64_t RenderBytes(uint64_t framePixels, uint64_t rectPixels, bool blurs) {
    const uint64_t perPixel = PixelSize(PixelDepth::Depth8) +
                              (blurs ? WorkBytesPerPixel + SumBytesPerPixel + CountBytesPerPixel : 0);
    if (rectPixels > (UINT64_MAX / 2) / perPixel || framePixels > (UINT64_MAX / 2) / 4) return UINT64_MAX;
    return framePixels * PixelSize(PixelDepth::Depth8) + rectPixels * perPixel;
}

std::optional<Rect> ChooseRenderedRect(const Rect& frame, const Rect& hostRect, bool blurs, uint64_t memoryLimit) {
    const uint64_t framePixels = Area(frame);
    if (blurs && Area(hostRect) <= RenderedAreaLimit(framePixels) &&
        RenderBytes(framePixels, Area(hostRect), true) <= memoryLimit) {
        return hostRect;
    }
    if (RenderBytes(framePixels, framePixels, blurs) <= memoryLimit) return frame;
    return std::nullopt;
}

void FilterRender::render(const FilterValues& values, const uint32_t* inframe, uint32_t* outframe,
                          const RowScheduler& rows, uint64_t memoryLimit) {
    const size_t pixelCount = static_cast<size_t>(width_) * static_cast<size_t>(height_);
    const auto passThrough = [&] {
        if (outframe != inframe) std::memmove(outframe, inframe, pixelCount * 4);
    };
    const Rect frame{0, 0, width_, height_};
    PixelBuffer layer;
    layer.width = width_;
    layer.height = height_;
    layer.rowBytes = width_ * PixelSize(PixelDepth::Depth8);
    layer.extentHint = frame;
    layer.depth = PixelDepth::Depth8;

    const RawParameterValues raw = ToRawParameterValues(values, width_, height_);
    const ReflectionSettings settings = DecodeSettings(raw);
    const bool blurs = ComputeGeometry(settings, layer, layer).blurReach >= 1;
    const std::optional<Rect> rect = ChooseRenderedRect(frame, blurs ? HostRect(raw, settings, frame) : frame, blurs,
                                                        memoryLimit);
    if (!rect) return passThrough();

    try {
        if (!layer_) {
            layer_ = std::make_unique_for_overwrite<Pixel8[]>(pixelCount);
            ++allocations_;
        }
    } catch (const std::bad_alloc&) {
        return passThrough();
    }
    ForEachRowBand(rows, 0, height_, width_, [&](int, RowBand band) {
        const size_t first = static_cast<size_t>(band.begin) * static_cast<size_t>(width_);
        UnpackRgba(inframe + first, static_cast<size_t>(band.end - band.begin) * static_cast<size_t>(width_),
                   layer_.get() + first);
    });

    // Where the host's rectangle cannot be had, the frame alone still makes the picture;
    // only the blur near its edges can then differ from the host's.
    bool rendered = false;
    try {
        rendered = renderOver(*rect, settings, blurs, outframe, rows);
    } catch (const std::bad_alloc&) {
    }
    if (!rendered && !SameRect(*rect, frame)) {
        try {
            rendered = renderOver(frame, settings, blurs, outframe, rows);
        } catch (const std::bad_alloc&) {
        }
    }
    if (!rendered) passThrough();
}

bool FilterRender::renderOver(const Rect& rect, const ReflectionSettings& settings, bool blurs, uint32_t* outframe,
                              const RowScheduler& rows) {
    const int64_t width = int64_t{rect.right} - rect.left;
    const int64_t height = int64_t{rect.bottom} - rect.top;
    if (width * PixelSize(PixelDepth::Depth8) > std::numeric_limits<int32_t>::max()) return false;
    const uint64_t count = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (count > std::numeric_limits<size_t>::max() / 64) return false;

    // The output and the renderer's blocks are kept while the next frame's fit them
    // without being more than twice as large.
    if (count > outputCapacity_ || count < outputCapacity_ / 2) {
        output_.reset();
        outputCapacity_ = 0;
        output_ = std::make_unique_for_overwrite<Pixel8[]>(count);
        outputCapacity_ = count;
        ++allocations_;
    }
    if (!memory_.reserve(blurs ? std::vector<uint64_t>{count * WorkBytesPerPixel, count * SumBytesPerPixel,
                                                       count * CountBytesPerPixel}
                               : std::vector<uint64_t>{}))
        return false;

    PixelBuffer layer;
    layer.data = layer_.get();
    layer.width = width_;
    layer.height = height_;
    layer.rowBytes = width_ * PixelSize(PixelDepth::Depth8);
    layer.extentHint = Rect{0, 0, width_, height_};
    layer.depth = PixelDepth::Depth8;
    PixelBuffer output = layer;
    output.data = output_.get();
    output.width = static_cast<int32_t>(width);
    output.height = static_cast<int32_t>(height);
    output.rowBytes = output.width * PixelSize(PixelDepth::Depth8);
    output.originX = rect.left;
    output.originY = rect.top;
    output.extentHint = Rect{0, 0, output.width, output.height};
    BilinearSamplerFactory samplers;
    // The blocks are reserved above, so a shortage here is one the renderer met beyond
    // them; the output may then be unfinished and is not shown.
    if (RenderFrame(layer, output, settings, samplers, memory_, rows) != RenderErrorNone) return false;

    const size_t frameWidth = static_cast<size_t>(width_);
    ForEachRowBand(rows, 0, height_, width_, [&](int, RowBand band) {
        for (int32_t y = band.begin; y < band.end; ++y) {
            const Pixel8* row = PixelAt<Pixel8>(output, -rect.left, y - rect.top);
            PackRgba(row, frameWidth, outframe + static_cast<size_t>(y) * frameWidth);
        }
    });
    return true;
}

}  // namespace brevan::frei0r
