// A PNG's image data inflated in one call and unfiltered a row at a time. libpng
// inflates through zlib a row at a time; libdeflate inflating the whole stream at once
// is two to three times as fast, which is most of the time a PNG frame takes to read.
// Only for what it surely reads as libpng would: anything else is left to libpng.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/FrameMemory.h"

namespace brevan::cli {

class InflatedPngRows {
public:
    // stream: the data of the image's IDAT chunks, joined. True when it is one zlib stream
    // of exactly height rows of rowBytes bytes, each after a known filter type byte;
    // false, keeping nothing, for anything else, which libpng then reads and names.
    bool inflate(const unsigned char* stream, size_t size, int64_t height, size_t rowBytes, size_t pixelBytes);

    // Row y, unfiltered: the rows are taken in order, each once, from row 0.
    const unsigned char* row(int64_t y);

    // The bytes held for the rows.
    static uint64_t BytesFor(int64_t height, size_t rowBytes) {
        return static_cast<uint64_t>(height) * (static_cast<uint64_t>(rowBytes) + 1);
    }

private:
    platform::FrameBytes filtered_;  // each row: its filter type byte, then its bytes
    size_t rowBytes_ = 0, pixelBytes_ = 0;
};

}  // namespace brevan::cli
