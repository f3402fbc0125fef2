/*
 * Keeps malloc'd blocks in one list between frames, so that repeated requests are met without a
 * new allocation. Before a frame, reserve reshapes the list to the sizes expected; newHandle then
 * lends blocks out of it and disposeHandle marks them free again. Memory goes back to the
 * allocator only in reserve, release and the destructor, and one mutex guards the list throughout.
 */
#include "frei0r/RetainedMemory.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>

namespace brevan::frei0r {

namespace {

void* Allocate(uint64_t byteCount) {
    if (byteCount > SIZE_MAX) return nullptr;
    // malloc(0) may return null, which callers would take for a failure.
    return std::malloc(byteCount == 0 ? 1 : static_cast<size_t>(byteCount));
}

}  // namespace

RetainedMemory::~RetainedMemory() { release(); }

void RetainedMemory::release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const Block& block : blocks_) std::free(block.address);
    blocks_.clear();
}

// No handle may be in use across this call: it ignores the lent flags and frees blocks or marks
// them free.
bool RetainedMemory::reserve(const std::vector<uint64_t>& sizes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Largest first, each taking the smallest held block that serves it.
    std::vector<uint64_t> wanted = sizes;
    std::sort(wanted.begin(), wanted.end(), std::greater<>());
    // Room for every entry first, so nothing below throws with a block in hand.
    std::vector<Block> kept;
    std::vector<uint64_t> missing;
    kept.reserve(wanted.size());
    missing.reserve(wanted.size());
    for (const uint64_t size : wanted) {
        auto best = blocks_.end();
        for (auto block = blocks_.begin(); block != blocks_.end(); ++block) {
            // A held block of 100 bytes serves sizes 50 to 100; for 49, 100 / 2 = 50 is already
            // too large.
            if (block->size >= size && block->size / 2 <= size && (best == blocks_.end() || block->size < best->size))
                best = block;
        }
        if (best == blocks_.end()) {
            missing.push_back(size);
            continue;
        }
        kept.push_back(Block{best->address, best->size, false});
        blocks_.erase(best);
    }
    // What serves nothing goes before anything new is asked for.
    for (const Block& block : blocks_) std::free(block.address);
    // The move carries over kept's capacity, so the push_back below never reallocates.
    blocks_ = std::move(kept);
    for (const uint64_t size : missing) {
        void* address = Allocate(size);
        if (address == nullptr) {
            for (const Block& block : blocks_) std::free(block.address);
            blocks_.clear();
            return false;
        }
        ++allocations_;
        blocks_.push_back(Block{address, size, false});
    }
    return true;
}

HostMemory::Handle RetainedMemory::newHandle(uint64_t byteCount) {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto best = blocks_.end();
    for (auto block = blocks_.begin(); block != blocks_.end(); ++block) {
        // Unlike reserve, this sets no upper bound: a tiny request may take a huge block.
        if (!block->lent && block->size >= byteCount && (best == blocks_.end() || block->size < best->size))
            best = block;
    }
    if (best != blocks_.end()) {
        best->lent = true;
        return best->address;
    }
    void* address = Allocate(byteCount);
    if (address == nullptr) return nullptr;
    // The renderer takes no exceptions: a block that cannot be listed is refused.
    try {
        blocks_.push_back(Block{address, byteCount, true});
    } catch (const std::bad_alloc&) {
        std::free(address);
        return nullptr;
    }
    ++allocations_;
    return address;
}

void RetainedMemory::disposeHandle(Handle handle) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (Block& block : blocks_) {
        // The block stays listed for the next newHandle; an unknown handle changes nothing.
        if (block.address == handle) block.lent = false;
    }
}

}  // namespace brevan::frei0r
