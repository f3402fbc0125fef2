/*
 * Supplies the memory behind handles and pixel worlds, with room for guard bytes on both sides of
 * the content. A block is allocated, adopted into the held list under a handle, found again by
 * that handle and taken out when its owner lets go. The pool hands back spare blocks of a fitting
 * size and drops those that a whole render left untaken. Worlds are laid out in a caller's buffer,
 * so they stay valid only while that buffer is neither resized nor freed.
 */
#include "standalone/hostemu/HostMemory.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace brevan::hostemu {

std::unique_ptr<Block> AllocateBlock(A_u_longlong size, size_t guard) {
    // Subtracting on the limit's side keeps a huge size from wrapping around when the guards are
    // added.
    if (size > static_cast<A_u_longlong>(std::numeric_limits<std::ptrdiff_t>::max()) - 2 * guard) return nullptr;
    auto block = std::make_unique<Block>();
    // An empty request still gets one byte of capacity; adopt records the requested size
    // separately.
    block->capacity = size == 0 ? 1 : size;
    block->guard = guard;
    try {
        block->bytes.resize(static_cast<size_t>(block->capacity) + 2 * guard);
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
    return block;
}

PF_Handle HeldBlocks::adopt(std::unique_ptr<Block> block, A_u_longlong size) {
    block->master = block->bytes.data() + block->guard;
    block->size = size;
    block->locks = 0;
    block->id = nextId_++;
    // The handle is the address of the master field inside the heap block, so moving the owning
    // pointer into the list leaves it valid.
    PF_Handle handle = reinterpret_cast<PF_Handle>(&block->master);
    blocks_.push_back(std::move(block));
    return handle;
}

Block* HeldBlocks::find(PF_Handle handle) const {
    for (const auto& block : blocks_)
        if (&block->master == reinterpret_cast<void**>(handle)) return block.get();
    return nullptr;
}

// The block must be one this list holds, such as a result of find that isn't null.
std::unique_ptr<Block> HeldBlocks::take(Block* block) {
    const auto found = std::find_if(blocks_.begin(), blocks_.end(),
                                    [block](const std::unique_ptr<Block>& b) { return b.get() == block; });
    std::unique_ptr<Block> taken = std::move(*found);
    blocks_.erase(found);
    return taken;
}

std::unique_ptr<Block> BlockPool::take(A_u_longlong size) {
    auto best = pool_.end();
    for (auto it = pool_.begin(); it != pool_.end(); ++it) {
        const Block& b = *it->block;
        // For size 100, capacities 100 to 201 qualify; the smallest wins, so large blocks aren't
        // spent on small requests.
        if (b.capacity < size || b.capacity / 2 > size) continue;
        if (best == pool_.end() || b.capacity < best->block->capacity) best = it;
    }
    if (best == pool_.end()) return nullptr;
    std::unique_ptr<Block> block = std::move(best->block);
    pool_.erase(best);
    return block;
}

void BlockPool::renderStarts() {
    for (Pooled& pooled : pool_) pooled.untaken = true;
}

void BlockPool::renderEnded() {
    // Taking a block removes its entry, mark included, so an entry still marked went unused since
    // renderStarts.
    std::erase_if(pool_, [](const Pooled& pooled) { return pooled.untaken; });
}

int64_t WorldRowBytes(int32_t width, int32_t pixelSize, int32_t padding) {
    return static_cast<int64_t>(std::max(width, 0)) * pixelSize + std::max(padding, 0);
}

void DescribeWorld(PF_EffectWorld& world, int32_t width, int32_t height, int64_t rowBytes) {
    // This clears the data pointer too, so MakeWorld sets it afterwards.
    std::memset(&world, 0, sizeof world);
    world.rowbytes = static_cast<A_long>(rowBytes);
    world.width = width;
    world.height = height;
    world.extent_hint = PF_LRect{0, 0, width, height};
    world.pix_aspect_ratio = PF_RationalScale{1, 1};
}

void MakeWorld(PF_EffectWorld& world, platform::FrameBytes& pixels, int32_t width, int32_t height, int32_t pixelSize,
               int32_t padding, size_t guard, std::optional<unsigned char> fill) {
    width = std::max(width, 0);
    height = std::max(height, 0);
    const int64_t rowBytes = WorldRowBytes(width, pixelSize, padding);
    const size_t size = static_cast<size_t>(rowBytes * height);
    if (fill) {
        // The fill covers the guards as well, so a guard pattern has to be written after this
        // call.
        pixels.assign(size + 2 * guard, *fill);
    } else {
        pixels.resize(size + 2 * guard);
    }
    DescribeWorld(world, width, height, rowBytes);
    world.data = size == 0 ? nullptr : pixels.data() + guard;
}

void CopyLayer(PF_EffectWorld& world, platform::FrameBytes& pixels, const PixelBuffer& layer, int32_t padding,
               size_t guard) {
    const int32_t pixelSize = PixelSize(layer.depth);
    MakeWorld(world, pixels, layer.width, layer.height, pixelSize, padding, guard, static_cast<unsigned char>(0));
    // Only pixels are copied, row by row because the strides can differ; the padding keeps its
    // zeros.
    const size_t rowLength = static_cast<size_t>(world.width) * static_cast<size_t>(pixelSize);
    for (int32_t row = 0; row < world.height && rowLength > 0; ++row)
        std::memcpy(pixels.data() + guard + static_cast<size_t>(row) * static_cast<size_t>(world.rowbytes),
                    RowAddress(layer, row), rowLength);
}

A_short BitsPerChannel(PixelDepth depth) {
    return depth == PixelDepth::Depth8 ? 8 : depth == PixelDepth::Depth16 ? 16 : 32;
}

}  // namespace brevan::hostemu
