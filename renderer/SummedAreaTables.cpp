#include "renderer/SummedAreaTables.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace brevan {

namespace {

constexpr uint64_t kSumBytesPerEntry = 4 * sizeof(double);
constexpr uint64_t kWholeSumBytesPerEntry = 4 * sizeof(uint32_t);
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
    static constexpr double reciprocal = WholeSumUnit;
};
template <> struct TableScale<float> {
    static constexpr double fullScale = 1.0;
    static constexpr double reciprocal = 1.0;
};

inline int64_t ClampIndex(int64_t index, int32_t size) {
    if (index < 0) return 0;
    if (index >= size) return size - 1;
    return index;
}

// What a covered pixel's channel adds to the sums: its value times the reciprocal of
// the full scale, or for whole sums the channel itself.
template <class Sum, class Channel> inline Sum Contribution(Channel value) {
    if constexpr (std::is_same_v<Sum, double>) {
        return static_cast<double>(value) * TableScale<Channel>::reciprocal;
    } else {
        return static_cast<Sum>(value);
    }
}

template <class Sum> Sum* SumsOf(SummedAreaTables& tables) {
    if constexpr (std::is_same_v<Sum, double>) {
        return tables.channelSums;
    } else {
        return tables.wholeSums;
    }
}

// The entries of rows [rowBegin, rowEnd) and columns [columnBegin, columnEnd). Each
// entry needs those to its left, above and above-left already filled. The double sums
// are formed in exactly this order, since their rounding reaches every window; whole
// sums wrap modulo 2^32 like the counts. Every entry is written, so the blocks need no
// clearing first. The entry to the left and the one above-left are kept from the
// column before rather than read back, so one column's sums do not wait for the last
// one's to reach memory.
template <class Channel, class Sum>
void FillBlock(const PixelBuffer& work, SummedAreaTables& tables, int32_t rowBegin, int32_t rowEnd, int32_t columnBegin,
               int32_t columnEnd) {
    using Pixel = typename ChannelTraits<Channel>::Pixel;
    Sum* const allSums = SumsOf<Sum>(tables);
    // Counts wrap as 32-bit integers; unsigned arithmetic keeps that defined.
    uint32_t* const allCounts = reinterpret_cast<uint32_t*>(tables.coverageCounts);
    for (int32_t r = rowBegin; r < rowEnd; ++r) {
        const Pixel* const pixels = PixelAt<const Pixel>(work, 0, r);
        Sum* const sums = allSums + RowOffset(tables, r) * 4;
        const Sum* const sumsAbove = r > 0 ? allSums + RowOffset(tables, r - 1) * 4 : nullptr;
        uint32_t* const counts = allCounts + RowOffset(tables, r);
        const uint32_t* const countsAbove = r > 0 ? allCounts + RowOffset(tables, r - 1) : nullptr;
        Sum left[4] = {0, 0, 0, 0}, aboveLeft[4] = {0, 0, 0, 0};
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
            const bool covered = CoveredAlpha(pixel.alpha);
            const Sum v[4] = {
                covered ? Contribution<Sum>(pixel.alpha) : Sum{0},
                covered ? Contribution<Sum>(pixel.red) : Sum{0},
                covered ? Contribution<Sum>(pixel.green) : Sum{0},
                covered ? Contribution<Sum>(pixel.blue) : Sum{0},
            };
            const uint32_t cov = covered ? 1u : 0u;
            Sum above[4] = {0, 0, 0, 0};
            uint32_t aboveCount = 0;
            if (r > 0) {
                for (int k = 0; k < 4; ++k) above[k] = sumsAbove[c * 4 + k];
                aboveCount = countsAbove[c];
            }
            Sum entry[4];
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

constexpr int32_t MinStripColumns = 512;
constexpr int32_t BandRows = TableBandRows;

// The entry offsets of a window's corners, each clamped into the table.
struct WindowCorners {
    uint64_t above, below, left, right;
};
WindowCorners CornersOf(const SummedAreaTables& tables, int32_t top, int32_t bottom, int32_t left, int32_t right) {
    return WindowCorners{RowOffset(tables, ClampIndex(int64_t{top} - 1, tables.height)),
                         RowOffset(tables, ClampIndex(bottom, tables.height)),
                         static_cast<uint64_t>(ClampIndex(int64_t{left} - 1, tables.width)),
                         static_cast<uint64_t>(ClampIndex(right, tables.width))};
}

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
// always go on but for the limits its callers set.
TableFiller::TableFiller(const PixelBuffer& work, SummedAreaTables& tables, int strips)
    : work_(work), tables_(tables), strips_(std::max(1, strips)),
      bands_(static_cast<int>((int64_t{tables.height} + BandRows - 1) / BandRows)),
      stripState_(static_cast<size_t>(strips_)) {
    if (tables.wholeSums != nullptr) {
        fill_ = &FillBlock<uint16_t, uint32_t>;  // whole sums are only ever of 16 bits
    } else {
        DispatchDepth(work.depth, [&](auto channel) { fill_ = &FillBlock<decltype(channel), double>; });
    }
}

int32_t TableFiller::stripStart(int k) const { return static_cast<int32_t>(int64_t{tables_.width} * k / strips_); }

bool TableFiller::fillSome(int& strip, int64_t rowLimit, int64_t writableRows) {
    // In a window of rows a strip overwrites the slots of rows the slowest strip may
    // still read: the row above its band, in its own columns and the last one of the
    // strip to its left.
    if (tables_.rowsHeld < tables_.height)
        writableRows = std::min<int64_t>(writableRows, int64_t{rowsFilled()} - 1 + tables_.rowsHeld);
    // Bands that start above rowLimit, at least one, and that end within writableRows.
    const int ahead = rowLimit >= tables_.height
                          ? bands_
                          : static_cast<int>(
                                std::max<int64_t>(1, (std::max<int64_t>(rowLimit, 0) + BandRows - 1) / BandRows));
    const int writable = writableRows >= tables_.height
                             ? bands_
                             : static_cast<int>(std::max<int64_t>(writableRows, 0) / BandRows);
    const int limit = std::min(ahead, writable);
    // The strip this caller filled last goes first: its rows are still in this cache.
    for (int n = -1; n < strips_; ++n) {
        const int k = n < 0 ? strip : n;
        if (k < 0 || k >= strips_ || (n >= 0 && k == strip)) continue;
        std::atomic<int>& done = stripState_[static_cast<size_t>(k)].bandsDone;
        // Bands strip k may fill now: those strip k - 1 has finished.
        auto reachable = [&] {
            return k == 0 ? limit
                          : std::min(limit,
                                     stripState_[static_cast<size_t>(k - 1)].bandsDone.load(std::memory_order_acquire));
        };
        int band = done.load(std::memory_order_acquire);
        if (band == bands_ || reachable() <= band) continue;
        bool expected = false;
        if (!stripState_[static_cast<size_t>(k)].held.compare_exchange_strong(expected, true,
                                                                              std::memory_order_acq_rel))
            continue;
        band = done.load(std::memory_order_acquire);
        bool filled = false;
        while (band < bands_ && reachable() > band) {
            fill_(work_, tables_, band * BandRows, std::min(tables_.height, (band + 1) * BandRows), stripStart(k),
                  stripStart(k + 1));
            done.store(++band, std::memory_order_release);
            // The last band of the last strip ends the filling: every waiter looks again.
            if (band == bands_ && k == strips_ - 1) {
                progress_.advanceEveryone();
            } else {
                progress_.advance();
            }
            filled = true;
        }
        stripState_[static_cast<size_t>(k)].held.store(false, std::memory_order_release);
        // A caller that found this strip held may take it now.
        progress_.advance();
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
    ReadyTablePages(tables, rows);
    const int strips = TableStrips(tables.width, tables.height, rows, rows.workerCount());
    TableFiller filler(work, tables, strips);
    // A task that finds no strip to go on sleeps until a band is filled or a strip let go.
    // A task that fails (out of memory) may leave a strip unfinished: the others end too.
    std::atomic<bool> failed{false};
    rows.run(strips, [&](int) {
        int strip = -1;
        try {
            for (;;) {
                const uint32_t seen = filler.progress().observe();
                if (filler.finished() || failed.load(std::memory_order_acquire)) return;
                if (!filler.fillSome(strip)) filler.progress().waitPast(seen);
            }
        } catch (...) {
            failed.store(true, std::memory_order_release);
            filler.progress().advanceEveryone();
            throw;
        }
    });
}

void ReadyTablePages(const SummedAreaTables& tables, const RowScheduler& rows) {
    constexpr uint64_t PageBytes = 4096;
    // Less than this the filling faults in quickly enough itself.
    constexpr uint64_t SpreadBytes = uint64_t{4} << 20;
    unsigned char* const sums = tables.channelSums != nullptr ? reinterpret_cast<unsigned char*>(tables.channelSums)
                                                              : reinterpret_cast<unsigned char*>(tables.wholeSums);
    unsigned char* const counts = reinterpret_cast<unsigned char*>(tables.coverageCounts);
    const uint64_t entries = static_cast<uint64_t>(tables.width) * static_cast<uint64_t>(tables.rowsHeld);
    const uint64_t sumBytes = entries * (tables.channelSums != nullptr ? kSumBytesPerEntry : kWholeSumBytesPerEntry);
    const uint64_t countBytes = entries * kCountBytesPerEntry;
    const int workers = std::max(1, rows.workerCount());
    if (workers == 1 || sums == nullptr || counts == nullptr || sumBytes + countBytes < SpreadBytes) return;
    const int tasks = static_cast<int>(
        std::min<uint64_t>(static_cast<uint64_t>(workers), (sumBytes + countBytes) / (SpreadBytes / 4)));
    rows.run(tasks, [&](int task) {
        // A share of each block, so every task touches pages of both.
        for (const auto& [bytes, size] : {std::pair{sums, sumBytes}, std::pair{counts, countBytes}}) {
            const uint64_t pages = (size + PageBytes - 1) / PageBytes;
            const uint64_t first = pages * static_cast<uint64_t>(task) / static_cast<uint64_t>(tasks);
            const uint64_t last = pages * (static_cast<uint64_t>(task) + 1) / static_cast<uint64_t>(tasks);
            // The filling writes every byte it reads, so what is written here does not matter.
            for (uint64_t page = first; page < last; ++page)
                static_cast<volatile unsigned char*>(bytes)[page * PageBytes] = 0;
        }
    });
}

double TableFullScale(PixelDepth depth) {
    double fullScale = 1.0;
    DispatchDepth(depth, [&](auto channel) { fullScale = TableScale<decltype(channel)>::fullScale; });
    return fullScale;
}

bool WholeSumsServe(PixelDepth depth, int32_t width, int32_t height, double windowPixels) {
    if (depth != PixelDepth::Depth16 || width <= 0 || height <= 0) return false;
    constexpr double Largest = 65535.0;
    const double pixels = static_cast<double>(width) * static_cast<double>(height);
    // A window is cut to the buffer before it is read; a NaN bound serves nothing.
    if (!(windowPixels >= 0.0)) return false;
    const double window = std::min(windowPixels, pixels);
    return 2.0 * Largest * pixels < 0x1p53 && Largest * window < 0x1p32;
}

RenderError AllocateSummedAreaTables(const PixelBuffer& work, HostMemory& memory, SummedAreaTables* tables,
                                     TableLayout layout) {
    *tables = SummedAreaTables{};
    const int32_t width = work.width > 0 ? work.width : 0;
    const int32_t height = work.height > 0 ? work.height : 0;
    const bool whole = layout.wholeSums && work.depth == PixelDepth::Depth16;
    // The filling needs two of its bands at the least: the one above and its own.
    const int32_t asked = layout.rowsHeld > 0 ? std::max(layout.rowsHeld, 2 * BandRows) : 0;
    const bool rolling = asked > 0 && asked < height;
    const int32_t rowsHeld = rolling ? asked : height;
    const uint64_t entries = static_cast<uint64_t>(width) * static_cast<uint64_t>(rowsHeld);
    const uint64_t sumBytesPerEntry = whole ? kWholeSumBytesPerEntry : kSumBytesPerEntry;
    // A size that does not fit 64 bits (or the address space) cannot be had.
    // Both limits are the same on a 64-bit build; kept for one where size_t is smaller.
    // NOLINTNEXTLINE(misc-redundant-expression)
    if (entries > std::numeric_limits<uint64_t>::max() / sumBytesPerEntry ||
        entries > std::numeric_limits<size_t>::max() / sumBytesPerEntry) {
        return RenderErrorOutOfMemory;
    }
    const uint64_t sumBytes = entries * sumBytesPerEntry;
    const uint64_t countBytes = entries * kCountBytesPerEntry;
    // Each row's slot, on the heap: a height that cannot have them cannot have the tables.
    std::vector<uint64_t> rowOffsets;
    try {
        rowOffsets.resize(static_cast<size_t>(height));
    } catch (const std::bad_alloc&) {
        return RenderErrorOutOfMemory;
    }
    for (int32_t r = 0; r < height; ++r)
        rowOffsets[static_cast<size_t>(r)] = static_cast<uint64_t>(r % rowsHeld) * static_cast<uint64_t>(width);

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
    tables->rowsHeld = rowsHeld;
    tables->rowOffsets = std::move(rowOffsets);
    tables->memory = &memory;
    tables->sumsHandle = sumsHandle;
    if (whole) {
        tables->wholeSums = static_cast<uint32_t*>(sumsAddress);
    } else {
        tables->channelSums = static_cast<double*>(sumsAddress);
    }
    tables->countsHandle = countsHandle;
    tables->coverageCounts = static_cast<int32_t*>(countsAddress);

    tables->fullScale = TableFullScale(work.depth);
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
    const WindowCorners k = CornersOf(tables, top, bottom, left, right);
    if (tables.wholeSums != nullptr) return WholeSums{tables.wholeSums}(k.above, k.below, k.left, k.right, channel);
    return DoubleSums{tables.channelSums}(k.above, k.below, k.left, k.right, channel);
}

uint32_t WindowCount(const SummedAreaTables& tables, int32_t top, int32_t bottom, int32_t left, int32_t right) {
    if (tables.width <= 0 || tables.height <= 0) return 0;
    const uint32_t* const n = reinterpret_cast<const uint32_t*>(tables.coverageCounts);
    const WindowCorners k = CornersOf(tables, top, bottom, left, right);
    return n[k.below + k.right] + n[k.above + k.left] - n[k.below + k.left] - n[k.above + k.right];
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
