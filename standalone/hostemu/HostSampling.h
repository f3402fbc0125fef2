// What the sub-pixel samplers of both hosts share.
#pragma once

#include <cstdint>
#include <optional>

#include "host/HostInterface.h"
#include "renderer/PixelBuffer.h"

namespace brevan::hostemu {

// A world's pixels as a view of depth, or nothing when its size, rows or data cannot
// hold them. Inline: the samplers make one at every sample.
inline std::optional<PixelBuffer> WorldView(const PF_EffectWorld& world, PixelDepth depth) {
    const int64_t rowLength = static_cast<int64_t>(world.width) * PixelSize(depth);
    if (world.width < 0 || world.height < 0 || world.rowbytes < rowLength ||
        (world.data == nullptr && world.width > 0 && world.height > 0))
        return std::nullopt;
    PixelBuffer view;
    view.data = world.data;
    view.width = world.width;
    view.height = world.height;
    view.rowBytes = world.rowbytes;
    view.depth = depth;
    return view;
}

}  // namespace brevan::hostemu
