// Result codes of the renderer. They are the host's own error numbers, so a
// binding can hand them back unchanged.
#pragma once

#include <cstdint>

namespace brevan {

using RenderError = int32_t;

constexpr RenderError RenderErrorNone = 0;
constexpr RenderError RenderErrorOutOfMemory = 4;              // PF_Err_OUT_OF_MEMORY
constexpr RenderError RenderErrorInternalStructDamaged = 512;  // PF_Err_INTERNAL_STRUCT_DAMAGED

}  // namespace brevan
