// The first pass of every frame: clear the work buffer, seed the layer under
// Composite, and draw the faded, tinted reflection across the floor line.
#pragma once

#include <cstdint>
#include <functional>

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

// What runs on rows of the work buffer as soon as they are drawn.
using DrawnRows = std::function<void(RowBand rows)>;

// Rows are cleared and seeded through rows; they are drawn through it too when
// samplerShared says inputSampler may be called from several threads at once, and in
// order on the calling thread otherwise. then, when given, is called on every row once
// it is drawn: a few rows at a time on the worker that drew them, while they are in
// its cache, in any order; or, where the rows are drawn in order on the calling
// thread, on all of them at once after the last.
ReflectionBounds ReflectionPass(const ReflectionSettings& settings, const ReflectionGeometry& geometry,
                                const PixelBuffer& input, SubpixelSampler& inputSampler, const PixelBuffer& work,
                                const RowScheduler& rows = SerialRows(), bool samplerShared = false,
                                const DrawnRows& then = nullptr);

}  // namespace brevan
