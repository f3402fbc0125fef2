// What the sub-pixel samplers of both hosts share.
#pragma once

#include <optional>

#include "host/HostInterface.h"
#include "renderer/PixelBuffer.h"

namespace brevan::hostemu {

// A world's pixels as a view of depth, or nothing when its size, rows or data cannot
// hold them.
std::optional<PixelBuffer> WorldView(const PF_EffectWorld& world, PixelDepth depth);

}  // namespace brevan::hostemu
