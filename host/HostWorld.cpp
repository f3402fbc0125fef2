/*
 * Turns a host world into a pixel view, but only once its size, row length and alignment have been
 * checked.
 */
#include "host/HostWorld.h"

#include <cstdint>

PF_Err ViewWorld(const PF_EffectWorld& world, brevan::PixelDepth depth, brevan::PixelBuffer* view) {
    if (world.width < 0 || world.height < 0 || world.rowbytes < 0) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    // 64 bits keep a huge width from overflowing the product.
    const int64_t rowLength = static_cast<int64_t>(world.width) * brevan::PixelSize(depth);
    if (world.rowbytes < rowLength) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    if (world.data == nullptr && world.width > 0 && world.height > 0) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    // Pixels are read and written a whole channel at a time, so every row has to start
    // on a channel boundary.
    const int32_t channelSize = brevan::PixelSize(depth) / 4;
    // With 8-byte pixels a channel is 2 bytes: a width of 100 needs 800 bytes, and a rowbytes of
    // 801 is long enough but refused here.
    if (world.rowbytes % channelSize != 0 || reinterpret_cast<uintptr_t>(world.data) % channelSize != 0)
        return PF_Err_INTERNAL_STRUCT_DAMAGED;

    // Reached only when every check has passed, so a refusal leaves *view untouched.
    view->data = world.data;
    view->width = world.width;
    view->height = world.height;
    view->rowBytes = world.rowbytes;
    view->originX = world.origin_x;
    view->originY = world.origin_y;
    view->extentHint = brevan::Rect{world.extent_hint.left, world.extent_hint.top, world.extent_hint.right,
                                    world.extent_hint.bottom};
    view->depth = depth;
    return PF_Err_NONE;
}
