// The words of the tool's refusals for sizes over its limits, shared by the readers in
// the tool and those in the modules, which compile this file into themselves.
#pragma once

#include <cstdint>
#include <string>

namespace brevan::cli {

// "512 KiB", "3.2 MiB", "1.5 GiB".
std::string DescribeBytes(uint64_t bytes);

// "W x H pixels is more than the limit of N pixels (--max-pixels)".
std::string PixelLimitText(int64_t width, int64_t height, uint64_t maxPixels);
// "W x H pixels need X, more than the Y a frame may use (--max-memory)".
std::string MemoryLimitText(int64_t width, int64_t height, uint64_t bytes, uint64_t maxBytes);

}  // namespace brevan::cli
