/*
 * Forwards the renderer's handle calls to the host's callbacks; only newHandle tests for missing
 * ones, so the other methods need a handle it returned.
 */
#include "host/HostMemoryHandles.h"

HostMemoryHandles::Handle HostMemoryHandles::newHandle(uint64_t byteCount) {
    // All four are required up front, since a block that could not be locked or disposed of would
    // be useless.
    if (utils_ == nullptr || utils_->host_new_handle == nullptr || utils_->host_lock_handle == nullptr ||
        utils_->host_unlock_handle == nullptr || utils_->host_dispose_handle == nullptr)
        return nullptr;
    return utils_->host_new_handle(byteCount);
}

void* HostMemoryHandles::lockHandle(Handle handle) { return utils_->host_lock_handle(static_cast<PF_Handle>(handle)); }

void HostMemoryHandles::unlockHandle(Handle handle) { utils_->host_unlock_handle(static_cast<PF_Handle>(handle)); }

void HostMemoryHandles::disposeHandle(Handle handle) { utils_->host_dispose_handle(static_cast<PF_Handle>(handle)); }
