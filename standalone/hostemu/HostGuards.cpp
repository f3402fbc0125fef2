/*
 * Writes and verifies a fixed byte pattern on both sides of a buffer's content, and tests memory
 * for zeros, keeping no state between calls.
 */
#include "standalone/hostemu/HostGuards.h"

#include <algorithm>
#include <cstring>

namespace brevan::hostemu {

namespace {

constexpr unsigned char GuardFill = 0xFD;

}  // namespace

void FillGuards(unsigned char* storage, size_t guard, size_t size) {
    if (guard == 0) return;
    std::memset(storage, GuardFill, guard);
    std::memset(storage + guard + size, GuardFill, guard);
}

// With guard 0 both ranges are empty and count as intact, matching FillGuards, which then writes
// nothing.
bool GuardsIntact(const unsigned char* storage, size_t guard, size_t size) {
    const auto intact = [](const unsigned char* from, size_t count) {
        return std::all_of(from, from + count, [](unsigned char b) { return b == GuardFill; });
    };
    return intact(storage, guard) && intact(storage + guard + size, guard);
}

// Checked on every sample, so compared a block at a time rather than byte by byte.
bool AllZero(const void* data, size_t size) {
    static const unsigned char zeros[256] = {};
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // The last block may be short: 600 bytes are compared as 256, 256 and 88.
        const size_t part = std::min(size, sizeof zeros);
        if (std::memcmp(bytes, zeros, part) != 0) return false;
        bytes += part;
        size -= part;
    }
    return true;
}

}  // namespace brevan::hostemu
