// Which tiles of the work buffer hold a covered pixel, summed over the tiles, so that a
// window that can hold none is known from four reads of a small table instead of four
// scattered reads of the large ones. Most windows of a tilted reflection's span lie
// beside the reflection.
#pragma once

#include <cstdint>
#include <vector>

#include "renderer/PixelBuffer.h"
#include "renderer/RowScheduler.h"

namespace brevan {

class CoverageTiles {
public:
    static constexpr int TileShift = 4;  // tiles of 16 x 16 pixels

    // Looks at the alpha of every pixel of rows [read.begin, read.end), the rows the
    // windows asked about reach, tile rows on the workers of rows; tiles wholly outside
    // them count as holding a covered pixel. The counts below are 32 bits: for buffers
    // of fewer than 2^32 tiles.
    void build(const PixelBuffer& work, const RowScheduler& rows, RowBand read);

    // False only when no pixel of rows top..bottom and columns left..right (inclusive,
    // each cut to the buffer) is covered; true also for some windows that hold none,
    // whose tiles do.
    bool mayHoldCovered(int64_t top, int64_t bottom, int64_t left, int64_t right) const {
        if (width_ == 0 || height_ == 0) return false;
        const int64_t tileTop = TileOf(top, height_), tileBottom = TileOf(bottom, height_) + 1;
        const int64_t tileLeft = TileOf(left, width_), tileRight = TileOf(right, width_) + 1;
        const uint32_t* above = &sums_[static_cast<size_t>(tileTop * stride_)];
        const uint32_t* below = &sums_[static_cast<size_t>(tileBottom * stride_)];
        return below[tileRight] - below[tileLeft] - above[tileRight] + above[tileLeft] != 0;
    }

private:
    // The tile of index once cut into 0 .. size - 1.
    static int64_t TileOf(int64_t index, int32_t size) {
        if (index < 0) return 0;
        if (index >= size) index = size - 1;
        return index >> TileShift;
    }

    int32_t width_ = 0, height_ = 0;
    int64_t stride_ = 1;
    // (tiles high + 1) x (tiles wide + 1): entry (i, j) counts the tiles with a covered
    // pixel among those above row i and left of column j of tiles.
    std::vector<uint32_t> sums_ = std::vector<uint32_t>(1, 0);
};

}  // namespace brevan
