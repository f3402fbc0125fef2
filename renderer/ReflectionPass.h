// The first pass of every frame: clear the work buffer, seed the layer under
// Composite, and draw the faded, tinted reflection across the floor line.
#pragma once

#include <cstdint>

#include "renderer/PixelBuffer.h"
#include "renderer/ReflectionGeometry.h"
#include "renderer/ReflectionSettings.h"
#include "renderer/RowScheduler.h"
#include "renderer/SubpixelSampler.h"

namespace brevan {

// Work-buffer rows and columns of the pixels that took a reflection sample. Kept only
// when the blur will run (blurReach > 0); otherwise, and when nothing was sampled,
// they stay at (height, 0, width, 0), each minimum above its maximum.
struct ReflectionBounds {
    int32_t minRow = 0, maxRow = 0, minColumn = 0, maxColumn = 0;
};

// Rows are cleared and seeded through rows; they are drawn through it too when
// samplerShared says inputSampler may be called from several threads at once, and in
// order on the calling thread otherwise.
ReflectionBounds ReflectionPass(const ReflectionSettings& settings, const ReflectionGeometry& geometry,
                                const PixelBuffer& input, SubpixelSampler& inputSampler, const PixelBuffer& work,
                                const RowScheduler& rows = SerialRows(), bool samplerShared = false);

}  // namespace brevan
