// Frame-sized buffers: mapped ones hold what is written to them, come back for the next
// request of their size, and a request that cannot be met is refused, not crashed on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "platform/FrameMemory.h"

namespace brevan::platform {
namespace {

TEST(FrameMemory, BuffersOfEverySizeHoldWhatIsWrittenToThem) {
    for (const size_t bytes :
         {size_t{0}, size_t{1}, FrameMappingBytes - 1, FrameMappingBytes, FrameMappingBytes + 1, size_t{37} << 20}) {
        SCOPED_TRACE(bytes);
        unsigned char* memory = static_cast<unsigned char*>(AllocateFrameMemory(bytes));
        ASSERT_NE(memory, nullptr);
        for (size_t i = 0; i < bytes; i += 4093) memory[i] = static_cast<unsigned char>(i * 7);
        if (bytes > 0) memory[bytes - 1] = 0x5a;
        for (size_t i = 0; i + 1 < bytes; i += 4093) ASSERT_EQ(memory[i], static_cast<unsigned char>(i * 7));
        if (bytes > 0) EXPECT_EQ(memory[bytes - 1], 0x5a);
        FreeFrameMemory(memory, bytes);
    }
}

TEST(FrameMemory, AFreedBufferServesTheNextRequestOfItsSize) {
    const size_t bytes = (size_t{8} << 20) + 12345;
    void* first = AllocateFrameMemory(bytes);
    ASSERT_NE(first, nullptr);
    std::memset(first, 0xab, bytes);
    FreeFrameMemory(first, bytes);
    void* again = AllocateFrameMemory(bytes);
    ASSERT_NE(again, nullptr);
    if (FrameMemoryIsMapped()) EXPECT_EQ(again, first) << "the mapping was not kept";
    FreeFrameMemory(again, bytes);
}

TEST(FrameMemory, ARequestThatCannotBeMetIsRefused) {
    // malloc under AddressSanitizer reports such a request rather than refusing it.
    if (!FrameMemoryIsMapped()) GTEST_SKIP() << "buffers come from malloc here";
    EXPECT_EQ(AllocateFrameMemory(SIZE_MAX), nullptr);
    EXPECT_EQ(AllocateFrameMemory(SIZE_MAX / 2), nullptr);
    FrameBytes bytes;
    EXPECT_THROW(bytes.resize(SIZE_MAX / 4), std::bad_alloc);
}

}  // namespace
}  // namespace brevan::platform
