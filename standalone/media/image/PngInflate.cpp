/*
 * Decodes PNG rows in two stages over one buffer. inflate checks the sizes, unpacks the stream and
 * vets the filter type bytes, and sets the members only once all that has succeeded. row then
 * undoes one row's filter inside the buffer and returns a pointer into it. Up, Average and Paeth
 * add the final bytes of the row above, so the order of calls matters.
 */
#include "standalone/media/image/PngInflate.h"

#include <libdeflate.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace brevan::cli {

namespace {

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Undoes a PNG filter on one row in place: above is the row before, unfiltered (null
// for the first row). The filter types were checked when the rows were inflated.
void UnfilterPngRow(int filterType, unsigned char* row, const unsigned char* above, size_t rowBytes,
                    size_t pixelBytes) {
    switch (filterType) {
        case 1:  // Sub
            // Left to right, since row[i - pixelBytes] must already hold its final value; the
            // first pixel has no left neighbour and stays as stored.
            for (size_t i = pixelBytes; i < rowBytes; ++i)
                row[i] = static_cast<unsigned char>(row[i] + row[i - pixelBytes]);
            return;
        case 2:  // Up
            if (above != nullptr)
                for (size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<unsigned char>(row[i] + above[i]);
            return;
        case 3:  // Average
            for (size_t i = 0; i < rowBytes; ++i) {
                const unsigned left = i >= pixelBytes ? row[i - pixelBytes] : 0u;
                const unsigned up = above != nullptr ? above[i] : 0u;
                // The sum is wider than a byte: 255 and 254 average to 254, and only the addition
                // to row[i] wraps modulo 256.
                row[i] = static_cast<unsigned char>(row[i] + ((left + up) >> 1));
            }
            return;
        case 4:  // Paeth
            for (size_t i = 0; i < rowBytes; ++i) {
                const int a = i >= pixelBytes ? row[i - pixelBytes] : 0;
                const int b = above != nullptr ? above[i] : 0;
                const int c = above != nullptr && i >= pixelBytes ? above[i - pixelBytes] : 0;
                const int p = a + b - c;
                const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                // Ties go to a, then b. With a = 10, b = 30, c = 12, p is 28 and the distances are
                // 18, 2 and 16, so b is chosen.
                const int predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                row[i] = static_cast<unsigned char>(row[i] + predictor);
            }
            return;
        default: return;  // None
    }
}

}  // namespace

bool InflatedPngRows::inflate(const unsigned char* stream, size_t size, int64_t height, size_t rowBytes,
                              size_t pixelBytes) {
    if (height <= 0 || rowBytes == 0 || pixelBytes == 0 || size == 0) return false;
    const uint64_t expected = BytesFor(height, rowBytes);
    // A product that wrapped in 64 bits would not divide back to height.
    if (expected / (static_cast<uint64_t>(rowBytes) + 1) != static_cast<uint64_t>(height) || expected > SIZE_MAX)
        return false;

    std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(libdeflate_alloc_decompressor());
    if (!decompressor) return false;
    platform::FrameBytes filtered;
    try {
        filtered.resize(static_cast<size_t>(expected));
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_t produced = 0;
    // Given somewhere to put the count, libdeflate also reports success for a stream that ends
    // early, hence the comparison of produced.
    if (libdeflate_zlib_decompress(decompressor.get(), stream, size, filtered.data(), filtered.size(), &produced) !=
            LIBDEFLATE_SUCCESS ||
        produced != filtered.size())
        return false;
    for (int64_t y = 0; y < height; ++y)
        if (filtered[static_cast<size_t>(y) * (rowBytes + 1)] > 4) return false;

    filtered_ = std::move(filtered);
    rowBytes_ = rowBytes;
    pixelBytes_ = pixelBytes;
    return true;
}

const unsigned char* InflatedPngRows::row(int64_t y) {
    unsigned char* line = filtered_.data() + static_cast<size_t>(y) * (rowBytes_ + 1);
    // With rowBytes_ 4, row 1 starts at offset 5 and above at 1, just past row 0's filter byte.
    const unsigned char* above = y > 0 ? line - rowBytes_ : nullptr;
    UnfilterPngRow(line[0], line + 1, above, rowBytes_, pixelBytes_);
    return line + 1;
}

}  // namespace brevan::cli
