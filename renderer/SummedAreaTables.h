// Per-channel sums and coverage counts of the work buffer, for constant-time window
// reads by the blur.
#pragma once

#include <cstdint>

#include "HostMemory.h"
#include "PixelBuffer.h"
#include "RenderError.h"
#include "RowScheduler.h"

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

// Window sums over inclusive rows top..bottom and columns left..right; each corner
// is clamped into the table before it is read.
double WindowSum(const SummedAreaTables& tables, int channel, int32_t top, int32_t bottom, int32_t left,
                 int32_t right);
uint32_t WindowCount(const SummedAreaTables& tables, int32_t top, int32_t bottom, int32_t left,
                     int32_t right);

// Unlocks and disposes of the counts, then the sums.
void ReleaseSummedAreaTables(SummedAreaTables& tables);

}  // namespace brevan
