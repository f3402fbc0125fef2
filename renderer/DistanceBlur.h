// Blurs the reflection more the farther it lies from the floor line.
#pragma once

#include "renderer/HostMemory.h"
#include "renderer/PixelBuffer.h"
#include "renderer/ReflectionGeometry.h"
#include "renderer/ReflectionPass.h"
#include "renderer/ReflectionSettings.h"
#include "renderer/RenderError.h"
#include "renderer/RowScheduler.h"

namespace brevan {

// The tables the blur reads its windows from: the cheapest that give the same bytes
// (only the rows near the ones being blurred, and at 16 bits whole sums where every
// window's fits 32 bits), or every row in doubles, the form the others are held to.
enum class BlurTables { Cheapest, EveryRowInDoubles };

// Copies work into output, then rewrites the output pixels the blur reaches, rows on
// the workers of rows. Returns RenderErrorOutOfMemory when the tables cannot be had
// (the output then holds the copy).
RenderError BlurReflection(const PixelBuffer& work, const PixelBuffer& output, const ReflectionSettings& settings,
                           const ReflectionGeometry& geometry, const ReflectionBounds& bounds, HostMemory& memory,
                           const RowScheduler& rows = SerialRows(), BlurTables tables = BlurTables::Cheapest);

}  // namespace brevan
