// The service that lends the renderer its large temporary blocks.
#pragma once

#include <cstdint>

namespace brevan {

// Mirrors the host's memory handles one to one. Blocks are not cleared; a block is
// used only while locked, and whoever obtains a handle unlocks and disposes of it.
class HostMemory {
public:
    using Handle = void*;
    virtual ~HostMemory() = default;
    virtual Handle newHandle(uint64_t byteCount) = 0;  // nullptr when it cannot be had
    virtual void* lockHandle(Handle handle) = 0;       // nullptr when it cannot be locked
    virtual void unlockHandle(Handle handle) = 0;
    virtual void disposeHandle(Handle handle) = 0;
};

// A block held for one scope: allocated and locked together, unlocked and disposed
// of on every path out.
class LockedBlock {
public:
    LockedBlock(HostMemory& memory, uint64_t byteCount);
    ~LockedBlock();
    LockedBlock(const LockedBlock&) = delete;
    LockedBlock& operator=(const LockedBlock&) = delete;

    // Both the handle and its address were obtained.
    bool ok() const { return address_ != nullptr; }
    void* address() const { return address_; }

private:
    HostMemory& memory_;
    HostMemory::Handle handle_ = nullptr;
    void* address_ = nullptr;
};

// Plain heap blocks, for hosts that have no memory service of their own.
class HeapMemory : public HostMemory {
public:
    Handle newHandle(uint64_t byteCount) override;
    void* lockHandle(Handle handle) override;
    void unlockHandle(Handle handle) override;
    void disposeHandle(Handle handle) override;
};

}  // namespace brevan
