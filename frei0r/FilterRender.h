// One frame of the filter: the frame is the layer and the canvas, rendered over the
// rectangle a compositing host would render when the blur needs it, with every buffer
// kept for the next frame.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "frei0r/FilterParameters.h"
#include "renderer/PixelBuffer.h"
#include "frei0r/RetainedMemory.h"
#include "renderer/RowScheduler.h"

namespace brevan::frei0r {

// The most pixels the filter renders over for a frame: four times the frame's own, or
// 2^22 (a 2048 x 2048 square) for a smaller frame. Past it the blur is cut at the
// frame's edges instead.
constexpr uint64_t RenderedAreaFactor = 4;
constexpr uint64_t RenderedAreaFloor = uint64_t{1} << 22;
uint64_t RenderedAreaLimit(uint64_t framePixels);

// Bytes a frame of framePixels rendered over rectPixels holds: its copy of the frame,
// the output and, when it blurs, the work buffer and the blur's tables.
uint64_t RenderBytes(uint64_t framePixels, uint64_t rectPixels, bool blurs);

// The rectangle to render over: the host's when it blurs, holds at most
// RenderedAreaLimit pixels and fits memoryLimit with the rest;
// else the frame itself when that fits; else nothing, and the frame passes through.
std::optional<Rect> ChooseRenderedRect(const Rect& frame, const Rect& hostRect, bool blurs, uint64_t memoryLimit);

class FilterRender {
public:
    FilterRender(int32_t width, int32_t height) : width_(width), height_(height) {}

    // Renders values on inframe into outframe (which may be inframe), the rows on the
    // workers of rows: the same bytes on any scheduler. A frame needing more than
    // memoryLimit bytes, or whose buffers cannot be had, is rendered over the frame
    // alone, or passes through unchanged.
    void render(const FilterValues& values, const uint32_t* inframe, uint32_t* outframe, const RowScheduler& rows,
                uint64_t memoryLimit);

    // Blocks and buffers obtained from the allocator so far.
    uint64_t allocations() const { return allocations_ + memory_.allocations(); }

private:
    // False, with outframe untouched, when the buffers cannot be had.
    bool renderOver(const Rect& rect, const ReflectionSettings& settings, bool blurs, uint32_t* outframe,
                    const RowScheduler& rows);

    int32_t width_, height_;
    std::unique_ptr<Pixel8[]> layer_;
    std::unique_ptr<Pixel8[]> output_;
    uint64_t outputCapacity_ = 0;
    uint64_t allocations_ = 0;
    RetainedMemory memory_;
};

}  // namespace brevan::frei0r
