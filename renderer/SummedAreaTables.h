// Per-channel sums and coverage counts of the work buffer, for constant-time window
// reads by the blur.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "renderer/HostMemory.h"
#include "renderer/PixelBuffer.h"
#include "renderer/RenderError.h"
#include "renderer/RowScheduler.h"

namespace brevan {

// How a caller that reads only some of the tables at a time may have them held.
struct TableLayout {
    // Sums in whole channel units modulo 2^32 instead of doubles: for 16 bits, where
    // every double sum is a whole number of 1/32768 and so exact (see WholeSumsServe).
    bool wholeSums = false;
    // Rows that the filling goes round, for a reader that needs only rows near the ones
    // filled last; 0, or at least the height, holds every row.
    int32_t rowsHeld = 0;
};

struct SummedAreaTables {
    int32_t width = 0, height = 0;
    // Row r lies in slot r % rowsHeld: every row in its own slot, or a window of rows
    // that the filling reuses. rowOffsets[r] is the offset of that slot's first entry.
    int32_t rowsHeld = 0;
    std::vector<uint64_t> rowOffsets;
    HostMemory* memory = nullptr;
    HostMemory::Handle sumsHandle = nullptr;
    // rowsHeld * width entries of alpha, red, green, blue in one of two forms: doubles,
    // or whole channel units modulo 2^32 (the other pointer is null).
    double* channelSums = nullptr;
    uint32_t* wholeSums = nullptr;
    HostMemory::Handle countsHandle = nullptr;
    int32_t* coverageCounts = nullptr;  // rowsHeld * width covered-pixel counts
    double fullScale = 1.0;
};

// The offset of row's first entry (row within the table).
inline uint64_t RowOffset(const SummedAreaTables& tables, int64_t row) {
    return tables.rowOffsets[static_cast<size_t>(row)];
}

// Whether a pixel of this alpha is covered: counted, and its channels summed. A float
// alpha of -0.0 is not covered; one that is not a number is.
template <class Channel> inline bool CoveredAlpha(Channel alpha) { return alpha != Channel{0}; }

// What one unit of a 16-bit channel adds to the double sums: 1/32768, exactly.
constexpr double WholeSumUnit = 3.0517578125e-05;

// A window's sum of one channel from the entry offsets of its corners (row offset plus
// column): ((S(bottom, right) + S(top - 1, left - 1)) - S(bottom, left - 1)) - S(top - 1, right).
struct DoubleSums {
    const double* sums;
    double operator()(uint64_t above, uint64_t below, uint64_t left, uint64_t right, int k) const {
        return ((sums[(below + right) * 4 + k] + sums[(above + left) * 4 + k]) - sums[(below + left) * 4 + k]) -
               sums[(above + right) * 4 + k];
    }
};
// The same from whole sums: the window's whole sum fits 32 bits, so the wrapped
// differences give it exactly, and times 1/32768 it is the doubles' exact sum.
struct WholeSums {
    const uint32_t* sums;
    double operator()(uint64_t above, uint64_t below, uint64_t left, uint64_t right, int k) const {
        const uint32_t whole = ((sums[(below + right) * 4 + k] + sums[(above + left) * 4 + k]) -
                                sums[(below + left) * 4 + k]) -
                               sums[(above + right) * 4 + k];
        return static_cast<double>(whole) * WholeSumUnit;
    }
};

// 255, 32768 or 1.0: what a window's average is multiplied by to return to channel units.
double TableFullScale(PixelDepth depth);

// Whether whole sums give the doubles' window sums bit for bit for a work buffer of
// this depth and size, read in windows of at most windowPixels pixels: 16 bits only,
// the double sums exact (every sum of two entries below 2^53 units), and every window's
// sum below 2^32 units.
bool WholeSumsServe(PixelDepth depth, int32_t width, int32_t height, double windowPixels);

// Obtains both blocks through memory and fills them from work, on the workers of rows;
// RenderErrorOutOfMemory (with nothing left allocated) when either cannot be had.
RenderError BuildSummedAreaTables(const PixelBuffer& work, HostMemory& memory, SummedAreaTables* tables,
                                  const RowScheduler& rows = SerialRows());

// The two steps of BuildSummedAreaTables: the blocks, not yet filled, and their filling.
RenderError AllocateSummedAreaTables(const PixelBuffer& work, HostMemory& memory, SummedAreaTables* tables,
                                     TableLayout layout = {});
void FillSummedAreaTables(const PixelBuffer& work, SummedAreaTables& tables, const RowScheduler& rows);

// Touches every page of both blocks, spread over the workers of rows, so that fresh
// memory is faulted in by all of them at once rather than by whichever strip of the
// filling first writes each page while the strips to its right wait for it.
void ReadyTablePages(const SummedAreaTables& tables, const RowScheduler& rows);

// How many column strips tables of this size are filled in by at most maxStrips tasks.
int TableStrips(int32_t width, int32_t height, const RowScheduler& rows, int maxStrips);

// Fills tables a block at a time for whichever callers take part, so that work which
// needs only the rows filled so far can go on beside it. Every entry gets the value of
// the row-by-row sweep.
class TableFiller {
public:
    TableFiller(const PixelBuffer& work, SummedAreaTables& tables, int strips);
    TableFiller(const TableFiller&) = delete;
    TableFiller& operator=(const TableFiller&) = delete;

    // Fills what a strip can fill now, preferring strip (the caller's last; -1 at
    // first), and sets strip to the one filled; false when no strip can go on at the
    // moment (each is finished, held by another caller, waiting for the one to its left,
    // through the bands that start above rowLimit, or at rows beyond writableRows,
    // whose slots still hold rows a reader needs). Every band filled and every strip let
    // go advances progress().
    bool fillSome(int& strip, int64_t rowLimit = INT64_MAX, int64_t writableRows = INT64_MAX);
    // Rows [0, rowsFilled()) are filled in every column.
    int32_t rowsFilled() const;
    bool finished() const;
    // For callers that wait for the filling to go on.
    ProgressSignal& progress() { return progress_; }

private:
    int32_t stripStart(int strip) const;

    const PixelBuffer& work_;
    SummedAreaTables& tables_;
    int strips_, bands_;
    // One cache line per strip: callers that only look do not slow the one that fills.
    struct alignas(64) Strip {
        std::atomic<int> bandsDone{0};
        std::atomic<bool> held{false};
    };
    std::vector<Strip> stripState_;
    ProgressSignal progress_;
    void (*fill_)(const PixelBuffer&, SummedAreaTables&, int32_t, int32_t, int32_t, int32_t) = nullptr;
};

// Rows of the tables' filling that one step of a strip fills: a reader's rows are
// filled in steps of this many.
constexpr int32_t TableBandRows = 32;

// Window sums over inclusive rows top..bottom and columns left..right; each corner
// is clamped into the table before it is read.
double WindowSum(const SummedAreaTables& tables, int channel, int32_t top, int32_t bottom, int32_t left, int32_t right);
uint32_t WindowCount(const SummedAreaTables& tables, int32_t top, int32_t bottom, int32_t left, int32_t right);

// Unlocks and disposes of the counts, then the sums.
void ReleaseSummedAreaTables(SummedAreaTables& tables);

}  // namespace brevan
