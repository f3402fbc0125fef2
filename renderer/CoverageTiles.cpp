/*
 * Turns the alpha of the work buffer into a table of tile counts in two stages. First the workers
 * flag, one byte per tile, the tiles that hold a covered pixel; then a single thread sums the
 * flags, since each row of sums builds on the one above. build replaces the size, stride and sums
 * together, so it must have returned before mayHoldCovered is asked.
 */
#include "renderer/CoverageTiles.h"

#include <algorithm>

#include "renderer/SummedAreaTables.h"

namespace brevan {

namespace {

// Marks in occupied (a row of tiles) the tiles of pixel rows [begin, end) that hold a
// covered pixel.
template <class Channel> void MarkTileRow(const PixelBuffer& work, int32_t begin, int32_t end, uint8_t* occupied) {
    using Pixel = typename ChannelTraits<Channel>::Pixel;
    constexpr int32_t tile = int32_t{1} << CoverageTiles::TileShift;
    for (int32_t y = begin; y < end; ++y) {
        const Pixel* row = PixelAt<const Pixel>(work, 0, y);
        for (int32_t x0 = 0, t = 0; x0 < work.width; x0 += tile, ++t) {
            // A tile flagged by an earlier pixel row is settled, so its remaining rows are not
            // read.
            if (occupied[t] != 0) continue;
            const int32_t x1 = std::min(work.width, x0 + tile);
            bool any = false;
            for (int32_t x = x0; x < x1; ++x) any |= CoveredAlpha(row[x].alpha);
            occupied[t] = any ? 1 : 0;
        }
    }
}

}  // namespace

void CoverageTiles::build(const PixelBuffer& work, const RowScheduler& rows, RowBand read) {
    width_ = std::max(0, work.width);
    height_ = std::max(0, work.height);
    constexpr int32_t tile = int32_t{1} << TileShift;
    // Rounded up: 17 columns make (17 + 15) / 16 = 2 tiles, the second one pixel wide.
    const int32_t tilesWide = (width_ + tile - 1) / tile, tilesHigh = (height_ + tile - 1) / tile;
    stride_ = int64_t{tilesWide} + 1;
    // The tile rows that hold a row read; the others are marked, never looked at.
    const int32_t firstRead = std::clamp(read.begin, 0, height_), endRead = std::clamp(read.end, firstRead, height_);
    // Widened to whole tile rows: reading rows [20, 40) scans tile rows 1 and 2, pixel rows 16 to
    // 47.
    const int32_t firstTile = firstRead / tile, endTile = (endRead + tile - 1) / tile;
    std::vector<uint8_t> occupied(static_cast<size_t>(tilesWide) * static_cast<size_t>(tilesHigh), 1);
    std::fill(occupied.begin() + static_cast<ptrdiff_t>(firstTile) * tilesWide,
              occupied.begin() + static_cast<ptrdiff_t>(endTile) * tilesWide, uint8_t{0});
    if (work.data != nullptr && tilesWide > 0) {
        // Bands are whole tile rows, so no two workers write the same flag.
        ForEachRowBand(rows, firstTile, endTile, int64_t{width_} * tile, [&](int, RowBand band) {
            DispatchDepth(work.depth, [&](auto channel) {
                for (int32_t t = band.begin; t < band.end; ++t)
                    MarkTileRow<decltype(channel)>(work, t * tile, std::min(height_, (t + 1) * tile),
                                                   &occupied[static_cast<size_t>(t) * tilesWide]);
            });
        });
    }
    // Row 0 and column 0 stay zero, so windows touching the top or left edge need no special case.
    sums_.assign(static_cast<size_t>(stride_) * (static_cast<size_t>(tilesHigh) + 1), 0);
    for (int32_t i = 0; i < tilesHigh; ++i) {
        uint32_t rowSum = 0;
        for (int32_t j = 0; j < tilesWide; ++j) {
            rowSum += occupied[static_cast<size_t>(i) * tilesWide + j];
            sums_[static_cast<size_t>((i + 1) * stride_ + j + 1)] = sums_[static_cast<size_t>(i * stride_ + j + 1)] +
                                                                    rowSum;
        }
    }
}

}  // namespace brevan
