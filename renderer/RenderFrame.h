// One whole frame: the passes in their fixed order, written once for every host.
#pragma once

#include "renderer/HostMemory.h"
#include "renderer/PixelBuffer.h"
#include "renderer/ReflectionSettings.h"
#include "renderer/RenderError.h"
#include "renderer/RowScheduler.h"
#include "renderer/SubpixelSampler.h"

namespace brevan {

// Renders settings applied to input into output (both of one depth; output placed by
// its origin in the layer's coordinates). The work buffer is a separate block from
// memory exactly when the blur runs. Returns RenderErrorOutOfMemory when a block
// cannot be had (when it is one of the blur's tables, the output holds the unblurred
// copy and no later pass runs), or the error of a sampler that could not reach its
// source. The passes
// spread their rows over the workers of rows (those that sample only when samplers
// says its samplers may be shared between threads); the bytes are the same on any
// scheduler.
RenderError RenderFrame(const PixelBuffer& input, const PixelBuffer& output, const ReflectionSettings& settings,
                        SamplerFactory& samplers, HostMemory& memory, const RowScheduler& rows = SerialRows());

}  // namespace brevan
