#include "platform/FrameMemory.h"

#include "platform/AddressSanitizer.h"
#include "platform/MachineMemory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace brevan::platform {

namespace {

constexpr size_t HugePageBytes = size_t{2} << 20;

#ifdef BREVAN_ADDRESS_SANITIZER
constexpr bool Mapped = false;
#else
constexpr bool Mapped = true;
#endif
// Freed mappings kept for the next request of their size: the frames of a sequence ask
// for the same sizes again, and a mapping taken back costs neither the system calls,
// which stop every other thread's page faults, nor the zeroing of its pages. Up to
// 64 MiB of frame-sized ones, and apart from those a few of the largest (a 1080p
// frame's blur tables are 133 MiB), which frames rendered at once pass on to each
// other: a thirty-second of the machine's memory, at most 512 MiB.
constexpr size_t LargeMappingBytes = size_t{32} << 20;
constexpr size_t KeptFrameBytes = size_t{64} << 20;
size_t KeptLargeBytes() {
    static const size_t kept = static_cast<size_t>(std::min<uint64_t>(uint64_t{512} << 20, MachineMemory() / 32));
    return kept;
}

size_t MappedBytes(size_t bytes) { return (bytes + HugePageBytes - 1) / HugePageBytes * HugePageBytes; }

struct KeptMappings {
    std::mutex mutex;
    std::vector<std::pair<void*, size_t>> mappings;  // address, length
    size_t frameBytes = 0, largeBytes = 0;
};
KeptMappings& Kept() {
    static KeptMappings* kept = new KeptMappings;  // never destroyed: frees may come during exit
    return *kept;
}

void* TakeKept(size_t length) {
    KeptMappings& kept = Kept();
    std::lock_guard<std::mutex> lock(kept.mutex);
    const auto found = std::find_if(kept.mappings.rbegin(), kept.mappings.rend(),
                                    [&](const std::pair<void*, size_t>& m) { return m.second == length; });
    if (found == kept.mappings.rend()) return nullptr;
    void* memory = found->first;
    (length >= LargeMappingBytes ? kept.largeBytes : kept.frameBytes) -= length;
    kept.mappings.erase(std::next(found).base());
    return memory;
}

bool Keep(void* memory, size_t length) {
    KeptMappings& kept = Kept();
    std::lock_guard<std::mutex> lock(kept.mutex);
    const bool large = length >= LargeMappingBytes;
    size_t& bytes = large ? kept.largeBytes : kept.frameBytes;
    if (bytes + length > (large ? KeptLargeBytes() : KeptFrameBytes)) return false;
    kept.mappings.emplace_back(memory, length);
    bytes += length;
    return true;
}

}  // namespace

bool FrameMemoryIsMapped() noexcept { return Mapped; }

void* AllocateFrameMemory(size_t bytes) noexcept {
    if (!Mapped || bytes < FrameMappingBytes) return std::malloc(bytes == 0 ? 1 : bytes);
    if (bytes > SIZE_MAX - 2 * HugePageBytes) return nullptr;
    const size_t length = MappedBytes(bytes);
    if (void* kept = TakeKept(length)) return kept;
    // A huge page needs an aligned address: map one page more and trim both ends.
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
    if (!Mapped || bytes < FrameMappingBytes) {
        std::free(memory);
        return;
    }
    const size_t length = MappedBytes(bytes);
    if (!Keep(memory, length)) munmap(memory, length);
}

}  // namespace brevan::platform
