// Memory for frame-sized buffers: worlds, host memory blocks, decoded layers. A frame
// touches hundreds of megabytes of fresh memory once; in small pages that is one fault
// per 4 KiB, taken under the process's memory lock by every thread at once, and as
// many again to give it back. Large requests are mapped on their own and asked to be
// backed by huge pages, which cuts both by a factor of 512; freed ones are kept a
// while for the next frame.
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace brevan::platform {

// Requests from this size on are mapped on their own.
constexpr size_t FrameMappingBytes = size_t{2} << 20;

// Whether large requests are mapped as above: not under AddressSanitizer, where every
// request goes to malloc, which it watches.
bool FrameMemoryIsMapped() noexcept;

// bytes of memory, not cleared; nullptr when they cannot be had.
void* AllocateFrameMemory(size_t bytes) noexcept;
// What AllocateFrameMemory(bytes) gave, with the same bytes.
void FreeFrameMemory(void* memory, size_t bytes) noexcept;

// An allocator over AllocateFrameMemory that leaves new elements default-initialised:
// a buffer grown by resize() is not written on one thread first, so its pages are
// first touched by the workers that fill it.
template <class T> struct FrameAllocator {
    using value_type = T;
    FrameAllocator() = default;
    template <class U> FrameAllocator(const FrameAllocator<U>&) noexcept {}

    T* allocate(size_t count) {
        if (count > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        void* memory = AllocateFrameMemory(count * sizeof(T));
        if (memory == nullptr) throw std::bad_alloc();
        return static_cast<T*>(memory);
    }
    void deallocate(T* memory, size_t count) noexcept { FreeFrameMemory(memory, count * sizeof(T)); }

    template <class U> void construct(U* at) noexcept(noexcept(::new (static_cast<void*>(at)) U)) {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Arguments> void construct(U* at, Arguments&&... arguments) {
        ::new (static_cast<void*>(at)) U(std::forward<Arguments>(arguments)...);
    }

    template <class U> bool operator==(const FrameAllocator<U>&) const noexcept { return true; }
};

// Bytes of a frame: resize() leaves new bytes as they are, not cleared.
using FrameBytes = std::vector<unsigned char, FrameAllocator<unsigned char>>;

}  // namespace brevan::platform
