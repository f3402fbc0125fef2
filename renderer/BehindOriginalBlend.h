// Lays the layer over the finished reflection (Blend Style "Behind Original").
#pragma once

#include <cstdint>

#include "renderer/PixelBuffer.h"
#include "renderer/RowScheduler.h"

namespace brevan {

// Composites each input pixel (x, y) over output pixel (x - offsetX, y - offsetY);
// input pixels whose destination lies outside the output are skipped.
void BlendBehindOriginal(const PixelBuffer& input, const PixelBuffer& output, int32_t offsetX, int32_t offsetY,
                         const RowScheduler& rows = SerialRows());

}  // namespace brevan
