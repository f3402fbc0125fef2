/*
 * Turns sizes and limits into refusal text; nothing here compares them, so the caller must already
 * have found the limit exceeded.
 */
#include "standalone/media/image/LimitTexts.h"

#include <cstdio>

namespace brevan::cli {

std::string DescribeBytes(uint64_t bytes) {
    char text[32];
    if (bytes >= (uint64_t{1} << 30)) {
        std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
    } else if (bytes >= (uint64_t{1} << 20)) {
        // The unit is chosen before rounding, so one byte short of 1 GiB prints as 1024.0 MiB.
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    } else {
        // Rounds up: 1 byte reads as 1 KiB, and only zero as 0 KiB.
        std::snprintf(text, sizeof text, "%llu KiB", static_cast<unsigned long long>((bytes + 1023) / 1024));
    }
    return text;
}

std::string PixelLimitText(int64_t width, int64_t height, uint64_t maxPixels) {
    // Width and height are printed without being multiplied, so huge claimed dimensions cannot
    // overflow here.
    return std::to_string(width) + " x " + std::to_string(height) + " pixels is more than the limit of " +
           std::to_string(maxPixels) + " pixels (--max-pixels)";
}

std::string MemoryLimitText(int64_t width, int64_t height, uint64_t bytes, uint64_t maxBytes) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels need " + DescribeBytes(bytes) +
           ", more than the " + DescribeBytes(maxBytes) + " a frame may use (--max-memory)";
}

}  // namespace brevan::cli
