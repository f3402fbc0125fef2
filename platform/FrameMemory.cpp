#include "FrameMemory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace brevan::platform {

namespace {

constexpr size_t HugePageBytes = size_t{2} << 20;

size_t MappedBytes(size_t bytes) { return (bytes + HugePageBytes - 1) / HugePageBytes * HugePageBytes; }

}  // namespace

void* AllocateFrameMemory(size_t bytes) noexcept {
    if (bytes < FrameMappingBytes) return std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (bytes > SIZE_MAX - 2 * HugePageBytes) return nullptr;
    // A huge page needs an aligned address: map one page more and trim both ends.
    const size_t length = MappedBytes(bytes);
    void* mapped = mmap(nullptr, length + HugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + HugePageBytes - 1) / HugePageBytes * HugePageBytes;
    if (aligned > start) munmap(mapped, aligned - start);
    const size_t after = HugePageBytes - (aligned - start);
    if (after > 0) munmap(reinterpret_cast<void*>(aligned + length), after);
    void* memory = reinterpret_cast<void*>(aligned);
    // Only advice: where huge pages are off or none is free, small pages serve.
    madvise(memory, length, MADV_HUGEPAGE);
    return memory;
}

void FreeFrameMemory(void* memory, size_t bytes) noexcept {
    if (memory == nullptr) return;
    if (bytes < FrameMappingBytes) {
        std::free(memory);
        return;
    }
    munmap(memory, MappedBytes(bytes));
}

}  // namespace brevan::platform
