#include "renderer/SummedAreaTables.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

namespace brevan {

namespace {

constexpr uint64_t kSumBytesPerEntry = 4 * sizeof(double);
constexpr uint64_t kCountBytesPerEntry = sizeof(int32_t);

// The per-channel weight is a multiplication by this constant, not a division by the
// full scale: the two differ in the last bit for 8 bits.
template <class Channel> struct TableScale;
template <> struct TableScale<uint8_t> {
    static constexpr double fullScale = 255.0;
    static constexpr double reciprocal = 0.00392156862745098;
};
template <> struct TableScale<uint16_t> {
    static constexpr double fullScale = 32768.0;
    static constexpr double reciprocal = 3.0517578125e-05;
};
template <> struct TableScale<float> {
    static constexpr double fullScale = 1.0;
    static constexpr double reciprocal = 1.0;
};

// A float alpha of -0.0 is not covered; one that is not a number is.
template <class Channel> inline bool Covered(Channel alpha) { return alpha != Channel{0}; }

inline int64_t ClampIndex(int64_t index, int32_t size) {
    if (index < 0) return 0;
    if (index >= size) return size - 1;
    return index;
}

// Entry index of a corner, clamped into the table.
inline uint64_t CornerIndex(const SummedAreaTables& tables, int64_t row, int64_t column) {
    return static_cast<uint64_t>(ClampIndex(row, tables.height)) * static_cast<uint64_t>(tables.width) +
           static_cast<uint64_t>(ClampIndex(column, tables.width));
}

// The entries of rows [rowBegin, rowEnd) and columns [columnBegin, columnEnd). Each
// entry needs those to its left, above and above-left already filled. The double sums
// are formed in exactly this order, since their rounding reaches every window; every
// entry is written, so the blocks need no clearing first. The entry to the left and
// the one above-left are kept from the column before rather than read back, so one
// column's sums do not wait for the last one's to reach memory.
template <class Channel>
void FillBlock(const PixelBuffer& work, SummedAreaTables& tables, int32_t rowBegin, int32_t rowEnd,
               int32_t columnBegin, int32_t columnEnd) {
    using Pixel = typename ChannelTraits<Channel>::Pixel;
    constexpr double reciprocal = TableScale<Channel>::reciprocal;
    const uint64_t width = static_cast<uint64_t>(tables.width);
    for (int32_t r = rowBegin; r < rowEnd; ++r) {
        const Pixel* const pixels = PixelAt<const Pixel>(work, 0, r);
        double* const sums = tables.channelSums + static_cast<uint64_t>(r) * width * 4;
        const double* const sumsAbove = r > 0 ? sums - width * 4 : nullptr;
        // Counts wrap as 32-bit integers; unsigned arithmetic keeps that defined.
        uint32_t* const counts = reinterpret_cast<uint32_t*>(tables.coverageCounts) + static_cast<uint64_t>(r) * width;
        const uint32_t* const countsAbove = r > 0 ? counts - width : nullptr;
        double left[4] = {0, 0, 0, 0}, aboveLeft[4] = {0, 0, 0, 0};
        uint32_t leftCount = 0, aboveLeftCount = 0;
        if (columnBegin > 0) {
            const uint64_t before = static_cast<uint64_t>(columnBegin) - 1;
            for (int k = 0; k < 4; ++k) left[k] = sums[before * 4 + k];
            leftCount = counts[before];
            if (r > 0) {
                for (int k = 0; k < 4; ++k) aboveLeft[k] = sumsAbove[before * 4 + k];
                aboveLeftCount = countsAbove[before];
            }
        }
        for (uint64_t c = static_cast<uint64_t>(columnBegin); c < static_cast<uint64_t>(columnEnd); ++c) {
            const Pixel& pixel = pixels[c];
            const bool covered = Covered(pixel.alpha);
            const double v[4] = {
                covered ? static_cast<double>(pixel.alpha) * reciprocal : 0.0,
                covered ? static_cast<double>(pixel.red) * reciprocal : 0.0,
                covered ? static_cast<double>(pixel.green) * reciprocal : 0.0,
                covered ? static_cast<double>(pixel.blue) * reciprocal : 0.0,
            };
            const uint32_t cov = covered ? 1u : 0u;
            double above[4] = {0, 0, 0, 0};
            uint32_t aboveCount = 0;
            if (r > 0) {
                for (int k = 0; k < 4; ++k) above[k] = sumsAbove[c * 4 + k];
                aboveCount = countsAbove[c];
            }
            double entry[4];
            uint32_t count;
            if (r == 0 && c == 0) {
                for (int k = 0; k < 4; ++k) entry[k] = v[k];
                count = cov;
            } else if (r == 0) {
                for (int k = 0; k < 4; ++k) entry[k] = v[k] + left[k];
                count = cov + leftCount;
            } else if (c == 0) {
                for (int k = 0; k < 4; ++k) entry[k] = v[k] + above[k];
                count = cov + aboveCount;
            } else {
                for (int k = 0; k < 4; ++k) entry[k] = ((v[k] + left[k]) + above[k]) - aboveLeft[k];
                count = cov + leftCount + aboveCount - aboveLeftCount;
            }
            for (int k = 0; k < 4; ++k) {
                sums[c * 4 + k] = entry[k];
                left[k] = entry[k];
                aboveLeft[k] = above[k];
            }
            counts[c] = count;
            leftCount = count;
            aboveLeftCount = aboveCount;
        }
    }
}

template <class Channel>
void FillBlockOf(const PixelBuffer& work, SummedAreaTables& tables, int32_t rowBegin, int32_t rowEnd,
                 int32_t columnBegin, int32_t columnEnd) {
    FillBlock<Channel>(work, tables, rowBegin, rowEnd, columnBegin, columnEnd);
}

constexpr int32_t MinStripColumns = 64;
constexpr int32_t BandRows = 8;

}  // namespace

int TableStrips(int32_t width, int32_t height, const RowScheduler& rows, int maxStrips) {
    // A task fills a strip from top to bottom.
    const int64_t byPixels = int64_t{width} * height / std::max<int64_t>(1, rows.minimumPixelsPerTask());
    return static_cast<int>(std::clamp<int64_t>(
        std::min<int64_t>(width / MinStripColumns, std::max<int64_t>(byPixels, 1)), 1, std::max(1, maxStrips)));
}

// The tables are cut into column strips and bands of rows: block (band b, strip k) is
// filled once strip k - 1 has finished band b and strip k band b - 1, so every entry is
// formed from the same operands as in one row-by-row sweep. A caller takes a strip that
// can go on (the one it filled last if it can), holds it while it can (its rows stay in
// the cache) and lets it go when the strip to its left has not got far enough. A strip
// is held only by a caller that is filling it, and the leftmost unfinished strip can
// always go on.
TableFiller::TableFiller(const PixelBuffer& work, SummedAreaTables& tables, int strips)
    : work_(work), tables_(tables), strips_(std::max(1, strips)),
      bands_(static_cast<int>((int64_t{tables.height} + BandRows - 1) / BandRows)),
      stripState_(static_cast<size_t>(strips_)) {
    DispatchDepth(work.depth, [&](auto channel) { fill_ = &FillBlockOf<decltype(channel)>; });
}

int32_t TableFiller::stripStart(int k) const {
    return static_cast<int32_t>(int64_t{tables_.width} * k / strips_);
}

bool TableFiller::fillSome(int& strip, int64_t rowLimit) {
    // Bands that start above rowLimit, at least one.
    const int limit = rowLimit >= tables_.height
                          ? bands_
                          : static_cast<int>(std::max<int64_t>(1, (std::max<int64_t>(rowLimit, 0) + BandRows - 1) / BandRows));
    // The strip this caller filled last goes first: its rows are still in this cache.
    for (int n = -1; n < strips_; ++n) {
        const int k = n < 0 ? strip : n;
        if (k < 0 || k >= strips_ || (n >= 0 && k == strip)) continue;
        std::atomic<int>& done = stripState_[static_cast<size_t>(k)].bandsDone;
        // Bands strip k may fill now: those strip k - 1 has finished.
        auto reachable = [&] {
            return k == 0 ? limit
                          : std::min(limit, stripState_[static_cast<size_t>(k - 1)].bandsDone.load(std::memory_order_acquire));
        };
        int band = done.load(std::memory_order_acquire);
        if (band == bands_ || reachable() <= band) continue;
        bool expected = false;
        if (!stripState_[static_cast<size_t>(k)].held.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
            continue;
        band = done.load(std::memory_order_acquire);
        bool filled = false;
        while (band < bands_ && reachable() > band) {
            fill_(work_, tables_, band * BandRows, std::min(tables_.height, (band + 1) * BandRows), stripStart(k),
                  stripStart(k + 1));
            done.store(++band, std::memory_order_release);
            filled = true;
        }
        stripState_[static_cast<size_t>(k)].held.store(false, std::memory_order_release);
        if (filled) {
            strip = k;
            return true;
        }
    }
    return false;
}

int32_t TableFiller::rowsFilled() const {
    int fewest = bands_;
    for (const Strip& strip : stripState_) fewest = std::min(fewest, strip.bandsDone.load(std::memory_order_acquire));
    return static_cast<int32_t>(std::min<int64_t>(tables_.height, int64_t{fewest} * BandRows));
}

bool TableFiller::finished() const { return rowsFilled() >= tables_.height; }

void FillSummedAreaTables(const PixelBuffer& work, SummedAreaTables& tables, const RowScheduler& rows) {
    const int strips = TableStrips(tables.width, tables.height, rows, rows.workerCount());
    TableFiller filler(work, tables, strips);
    rows.run(strips, [&](int) {
        int strip = -1;
        while (!filler.finished()) {
            if (!filler.fillSome(strip)) WaitBriefly();
        }
    });
}

namespace {

}  // namespace

RenderError AllocateSummedAreaTables(const PixelBuffer& work, HostMemory& memory, SummedAreaTables* tables) {
    *tables = SummedAreaTables{};
    const int32_t width = work.width > 0 ? work.width : 0;
    const int32_t height = work.height > 0 ? work.height : 0;
    const uint64_t entries = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    // A size that does not fit 64 bits (or the address space, where size_t is smaller) cannot be had.
    if (entries > std::numeric_limits<uint64_t>::max() / kSumBytesPerEntry ||  // NOLINT(misc-redundant-expression)
        entries > std::numeric_limits<size_t>::max() / kSumBytesPerEntry) {
        return RenderErrorOutOfMemory;
    }
    const uint64_t sumBytes = entries * kSumBytesPerEntry;
    const uint64_t countBytes = entries * kCountBytesPerEntry;

    // Both blocks are asked for before either answer is looked at.
    HostMemory::Handle sumsHandle = memory.newHandle(sumBytes);
    void* sumsAddress = sumsHandle != nullptr ? memory.lockHandle(sumsHandle) : nullptr;
    HostMemory::Handle countsHandle = memory.newHandle(countBytes);
    void* countsAddress = countsHandle != nullptr ? memory.lockHandle(countsHandle) : nullptr;
    if (sumsAddress == nullptr || countsAddress == nullptr) {
        if (countsHandle != nullptr) {
            if (countsAddress != nullptr) memory.unlockHandle(countsHandle);
            memory.disposeHandle(countsHandle);
        }
        if (sumsHandle != nullptr) {
            if (sumsAddress != nullptr) memory.unlockHandle(sumsHandle);
            memory.disposeHandle(sumsHandle);
        }
        return RenderErrorOutOfMemory;
    }

    tables->width = width;
    tables->height = height;
    tables->memory = &memory;
    tables->sumsHandle = sumsHandle;
    tables->channelSums = static_cast<double*>(sumsAddress);
    tables->countsHandle = countsHandle;
    tables->coverageCounts = static_cast<int32_t*>(countsAddress);

    DispatchDepth(work.depth, [&](auto channel) { tables->fullScale = TableScale<decltype(channel)>::fullScale; });
    return RenderErrorNone;
}

RenderError BuildSummedAreaTables(const PixelBuffer& work, HostMemory& memory, SummedAreaTables* tables,
                                  const RowScheduler& rows) {
    const RenderError error = AllocateSummedAreaTables(work, memory, tables);
    if (error != RenderErrorNone) return error;
    FillSummedAreaTables(work, *tables, rows);
    return RenderErrorNone;
}

double WindowSum(const SummedAreaTables& tables, int channel, int32_t top, int32_t bottom, int32_t left,
                 int32_t right) {
    if (tables.width <= 0 || tables.height <= 0 || channel < 0 || channel > 3) return 0.0;
    const double* const s = tables.channelSums + channel;
    const int64_t above = int64_t{top} - 1, before = int64_t{left} - 1;
    return ((s[CornerIndex(tables, bottom, right) * 4] + s[CornerIndex(tables, above, before) * 4]) -
            s[CornerIndex(tables, bottom, before) * 4]) -
           s[CornerIndex(tables, above, right) * 4];
}

uint32_t WindowCount(const SummedAreaTables& tables, int32_t top, int32_t bottom, int32_t left, int32_t right) {
    if (tables.width <= 0 || tables.height <= 0) return 0;
    const uint32_t* const n = reinterpret_cast<const uint32_t*>(tables.coverageCounts);
    const int64_t above = int64_t{top} - 1, before = int64_t{left} - 1;
    return n[CornerIndex(tables, bottom, right)] + n[CornerIndex(tables, above, before)] -
           n[CornerIndex(tables, bottom, before)] - n[CornerIndex(tables, above, right)];
}

void ReleaseSummedAreaTables(SummedAreaTables& tables) {
    if (tables.memory != nullptr) {
        if (tables.countsHandle != nullptr) {
            tables.memory->unlockHandle(tables.countsHandle);
            tables.memory->disposeHandle(tables.countsHandle);
        }
        if (tables.sumsHandle != nullptr) {
            tables.memory->unlockHandle(tables.sumsHandle);
            tables.memory->disposeHandle(tables.sumsHandle);
        }
    }
    tables = SummedAreaTables{};
}

}  // namespace brevan
