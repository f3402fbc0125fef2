// Smooths a skewed reflection along the floor line, in place.
#pragma once

#include "renderer/PixelBuffer.h"
#include "renderer/ReflectionGeometry.h"
#include "renderer/RowScheduler.h"
#include "renderer/SubpixelSampler.h"

namespace brevan {

// Replaces every work pixel on the reflection side (d >= 0) by the alpha-weighted
// mean of three taps along the floor line, read through workSampler, which is bound
// to the work buffer itself. Runs in place: the visiting order is part of the result,
// so rows go through rows only where no tap can read another row and samplerShared
// says workSampler may be called from several threads; otherwise in order on the
// calling thread.
void SmoothSkewedReflection(const PixelBuffer& work, float skew, const ReflectionGeometry& geometry,
                            SubpixelSampler& workSampler, const RowScheduler& rows = SerialRows(),
                            bool samplerShared = false);

// Whether SmoothSkewedRows may be called on any rows in any order, and from several
// threads at once: only when no tap can read another row, and samplerShared.
bool SkewRowsIndependent(const PixelBuffer& work, float skew, bool samplerShared);

// Smooths rows [rows.begin, rows.end) of the pass, top to bottom.
void SmoothSkewedRows(const PixelBuffer& work, float skew, const ReflectionGeometry& geometry,
                      SubpixelSampler& workSampler, RowBand rows);

}  // namespace brevan
