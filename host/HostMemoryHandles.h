// The renderer's memory service over the host's memory handles.
#pragma once

#include "host/HostInterface.h"
#include "renderer/HostMemory.h"

class HostMemoryHandles : public brevan::HostMemory {
public:
    explicit HostMemoryHandles(const PF_UtilCallbacks* utils) : utils_(utils) {}
    Handle newHandle(uint64_t byteCount) override;
    void* lockHandle(Handle handle) override;
    void unlockHandle(Handle handle) override;
    void disposeHandle(Handle handle) override;

private:
    const PF_UtilCallbacks* utils_;  // may lack callbacks: then no memory can be had
};
