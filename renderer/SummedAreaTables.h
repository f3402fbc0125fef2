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

struct SummedAreaTables {
    int32_t width = 0, height = 0;
    HostMemory* memory = nullptr;
    HostMemory::Handle sumsHandle = nullptr;
    double* channelSums = nullptr;  // width * height entries of alpha, red, green, blue
    HostMemory::Handle countsHandle = nullptr;
    int32_t* coverageCounts = nullptr;  // width * height covered-pixel counts
    double fullScale = 1.0;
};

// Obtains both blocks through memory and fills them from work, on the workers of rows;
// RenderErrorOutOfMemory (with nothing left allocated) when either cannot be had.
RenderError BuildSummedAreaTables(const PixelBuffer& work, HostMemory& memory, SummedAreaTables* tables,
                                  const RowScheduler& rows = SerialRows());

// The two steps of BuildSummedAreaTables: the blocks, not yet filled, and their filling.
RenderError AllocateSummedAreaTables(const PixelBuffer& work, HostMemory& memory, SummedAreaTables* tables);
void FillSummedAreaTables(const PixelBuffer& work, SummedAreaTables& tables, const RowScheduler& rows);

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
    // or through the bands that start above rowLimit).
    bool fillSome(int& strip, int64_t rowLimit = INT64_MAX);
    // Rows [0, rowsFilled()) are filled in every column.
    int32_t rowsFilled() const;
    bool finished() const;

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
    void (*fill_)(const PixelBuffer&, SummedAreaTables&, int32_t, int32_t, int32_t, int32_t) = nullptr;
};

// Window sums over inclusive rows top..bottom and columns left..right; each corner
// is clamped into the table before it is read.
double WindowSum(const SummedAreaTables& tables, int channel, int32_t top, int32_t bottom, int32_t left,
                 int32_t right);
uint32_t WindowCount(const SummedAreaTables& tables, int32_t top, int32_t bottom, int32_t left,
                     int32_t right);

// Unlocks and disposes of the counts, then the sums.
void ReleaseSummedAreaTables(SummedAreaTables& tables);

}  // namespace brevan
