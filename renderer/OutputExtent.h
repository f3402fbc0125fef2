// How large a frame's output is, known before any pixel is drawn.
#pragma once

#include <cstdint>

#include "renderer/PixelBuffer.h"

namespace brevan {

struct OutputExtent {
    Rect result{};
    Rect maxResult{};
};

// floorX and floorY are the integer parts of the 16.16 floor point (arithmetic
// shift right by 16); angleFixed is the 16.16 Reflection Angle.
OutputExtent ComputeOutputExtent(const Rect& inputResult, const Rect& inputMaxResult, int32_t floorX, int32_t floorY,
                                 int32_t angleFixed, float skew, int32_t blurType, float blurAmount);

}  // namespace brevan
