/*
 * Ties a block's allocation and lock to one scope, and serves blocks from malloc and free, the
 * handle being the address itself.
 */
#include "renderer/HostMemory.h"

#include <cstdlib>
#include <new>

namespace brevan {

LockedBlock::LockedBlock(HostMemory& memory, uint64_t byteCount) : memory_(memory) {
    handle_ = memory_.newHandle(byteCount);
    if (handle_ != nullptr) address_ = memory_.lockHandle(handle_);
}

LockedBlock::~LockedBlock() {
    if (handle_ == nullptr) return;
    // A handle whose lock failed is disposed of without an unlock.
    if (address_ != nullptr) memory_.unlockHandle(handle_);
    memory_.disposeHandle(handle_);
}

HostMemory::Handle HeapMemory::newHandle(uint64_t byteCount) {
    // A 32-bit size_t would cut a larger count down to a smaller block.
    if (byteCount > SIZE_MAX) return nullptr;
    // A zero-byte request still yields a distinct handle, as malloc(0) may not.
    return std::malloc(byteCount == 0 ? 1 : static_cast<size_t>(byteCount));
}

void* HeapMemory::lockHandle(Handle handle) { return handle; }

void HeapMemory::unlockHandle(Handle) {}

void HeapMemory::disposeHandle(Handle handle) { std::free(handle); }

}  // namespace brevan
