// The emulated host's memory: the relocatable blocks behind the plug-in's handles, and
// the worlds of a smart render.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/HostInterface.h"
#include "platform/FrameMemory.h"
#include "renderer/PixelBuffer.h"

namespace brevan::hostemu {

// A relocatable block: the handle is the address of master, which points guard bytes
// into bytes (a checking session keeps guard bytes before and after the block).
struct Block {
    void* master = nullptr;
    platform::FrameBytes bytes;
    uint64_t size = 0;
    uint64_t capacity = 0;  // of bytes, guards aside: a reused block may be larger than asked
    size_t guard = 0;
    int64_t id = 0;
    int locks = 0;
};

// A block of size bytes (one when size is 0) with guard bytes of room before and after,
// none of them cleared; null when the memory cannot be had.
std::unique_ptr<Block> AllocateBlock(A_u_longlong size, size_t guard);

// The blocks the plug-in holds, as handles numbered 1, 2, ... in the order they were
// handed out.
class HeldBlocks {
public:
    // Hands block out as a handle of size bytes, unlocked.
    PF_Handle adopt(std::unique_ptr<Block> block, A_u_longlong size);
    // The block of a handle, or null when the handle is none of ours.
    Block* find(PF_Handle handle) const;
    // Takes block back from the plug-in.
    std::unique_ptr<Block> take(Block* block);
    const std::vector<std::unique_ptr<Block>>& all() const { return blocks_; }

private:
    std::vector<std::unique_ptr<Block>> blocks_;
    int64_t nextId_ = 1;
};

// Blocks disposed of, for the next smart render to take again, as a host keeps its
// memory from frame to frame; those a smart render leaves untaken are freed when it
// returns.
class BlockPool {
public:
    void put(std::unique_ptr<Block> block) { pool_.push_back(Pooled{std::move(block), false}); }
    // The smallest block that holds size bytes, not more than twice as large; null when
    // there is none.
    std::unique_ptr<Block> take(A_u_longlong size);
    // Called as a smart render starts and when it returns.
    void renderStarts();
    void renderEnded();
    void clear() { pool_.clear(); }

private:
    struct Pooled {
        std::unique_ptr<Block> block;
        bool untaken = false;  // in the pool since before the running smart render
    };
    std::vector<Pooled> pool_;
};

// The bytes of a world row: width pixels and padding bytes (either taken as 0 when
// negative).
int64_t WorldRowBytes(int32_t width, int32_t pixelSize, int32_t padding);

// A world record of rows rowBytes long, without pixels.
void DescribeWorld(PF_EffectWorld& world, int32_t width, int32_t height, int64_t rowBytes);

// A world over pixels, guard bytes into them, with guard bytes of room after it. With a
// fill, every byte of pixels is set to it; without, pixels keeps what it held (bytes it
// grows by are not cleared).
void MakeWorld(PF_EffectWorld& world, platform::FrameBytes& pixels, int32_t width, int32_t height, int32_t pixelSize,
               int32_t padding, size_t guard, std::optional<unsigned char> fill);

// A world of its own holding a copy of the layer's rows, its row padding zero.
void CopyLayer(PF_EffectWorld& world, platform::FrameBytes& pixels, const PixelBuffer& layer, int32_t padding,
               size_t guard);

A_short BitsPerChannel(PixelDepth depth);

}  // namespace brevan::hostemu
