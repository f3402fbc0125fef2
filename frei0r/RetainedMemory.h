// The renderer's blocks kept in the filter instance between frames: a frame of the same
// size asks for the same blocks and gets them back without going to the allocator, so
// their pages are not faulted in again on every frame.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "renderer/HostMemory.h"

namespace brevan::frei0r {

class RetainedMemory : public HostMemory {
public:
    RetainedMemory() = default;
    ~RetainedMemory() override;
    RetainedMemory(const RetainedMemory&) = delete;
    RetainedMemory& operator=(const RetainedMemory&) = delete;

    // Holds blocks of these sizes ready for the next frame: a held block serves a size
    // it fits without being more than twice as large; the others are let go and the
    // missing ones allocated. False, with nothing held, when one cannot be had.
    bool reserve(const std::vector<uint64_t>& sizes);
    // Lets every block go.
    void release();

    // A held block not lent out that fits (the smallest), else a new one, kept after
    // it is disposed of.
    Handle newHandle(uint64_t byteCount) override;
    void* lockHandle(Handle handle) override { return handle; }
    void unlockHandle(Handle) override {}
    void disposeHandle(Handle handle) override;

    // Blocks obtained from the allocator so far.
    uint64_t allocations() const { return allocations_; }

private:
    struct Block {
        void* address;
        uint64_t size;
        bool lent;
    };
    std::mutex mutex_;
    std::vector<Block> blocks_;
    uint64_t allocations_ = 0;
};

}  // namespace brevan::frei0r
