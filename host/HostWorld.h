// Host worlds as the renderer's pixel views.
#pragma once

#include "host/HostInterface.h"
#include "renderer/PixelBuffer.h"

// Views world as a PixelBuffer of depth, field by field; no pixel is copied. A world
// whose layout could make the renderer read or write outside it (negative sizes, rows
// shorter than width pixels, no pixels behind a non-empty size) or across a channel
// (rows or pixels not aligned to the channel's size) is refused with
// PF_Err_INTERNAL_STRUCT_DAMAGED.
PF_Err ViewWorld(const PF_EffectWorld& world, brevan::PixelDepth depth, brevan::PixelBuffer* view);
