// The blur's values fixed for the frame and its plan: the bands of rows its tasks take,
// the rows of the tables each reads, and how many rows the tables hold at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "renderer/PixelBuffer.h"
#include "renderer/ReflectionGeometry.h"
#include "renderer/ReflectionPass.h"
#include "renderer/ReflectionSettings.h"
#include "renderer/RowScheduler.h"
#include "renderer/SummedAreaTables.h"

namespace brevan {

// Everything the blur needs that depends only on the frame.
struct BlurFrame {
    int32_t width = 0, height = 0;
    float radius = 0;  // R
    int32_t rowStart = 0, rowEnd = 0, columnStart = 0, columnEnd = 0;
    float normalX = 0, normalY = 0;
    float floorOutputX = 0, floorOutputY = 0;
    float inverseFade = 0;
    float columnStep = 0;
    float columnTerm = 0;
    float offsetFraction = 0;
    float falloffComplement = 0;  // q
    float earlySlope = 0;
    float lateSlope = 0, lateSlopeMinusOne = 0;
    float fadeEnd = 0;
    float rowFactor = 0, columnFactor = 0;
    float reach = 0;
    int32_t blurType = Directional;
    double fullScale = 1.0;
    bool emptyWindowsGiveNoAlpha = false;  // set by the caller: see EmptyWindowsGiveNoAlpha
};

BlurFrame MakeBlurFrame(int32_t width, int32_t height, const ReflectionSettings& settings,
                        const ReflectionGeometry& geometry, const ReflectionBounds& bounds, double fullScale);

// Whether a pixel whose largest window holds no covered pixel is bound to come out all
// zero, its alpha below 0.001, so that its alpha need not be formed. The window's sum is
// then the sum, over its entries, of the roundings made in filling them, and of the
// three made in reading it. At 16 bits every sum is exact and that is 0. At 8 bits each
// channel adds at most 1, so every entry is at most the pixel count P (and sums of two
// 2P); a rounding is at most 2^-53 of its result: at most 3 * 2^-52 P an entry and 3 *
// 2^-51 P for the reading, so a window of area A cut to a region of a <= A entries sums
// to at most (a + 2) * 3 * 2^-52 P, and B = (e * 255 / A) * sum, with e <= 1, to at most
// 2295 * 2^-52 P; alpha, the four boxes weighted by factors of at most 1, to four times
// that: below 0.001 while P < 4.9e8. Floats are unbounded (and not-a-number spreads),
// so they form every alpha.
bool EmptyWindowsGiveNoAlpha(PixelDepth depth, int32_t width, int32_t height);

// Upper bounds of the box sizes X and Y (whose truncations are the half-sizes n and m)
// of every pixel of a run of rows that the blur reads windows for; infinite when none
// can be had.
struct BoxBounds {
    double columns = 0, rows = 0;
};

// Along a row d starts from the row's first value d0 and moves by a fixed step, so the
// pixels' d lie between d0 + step and d0 + K step but for the rounding of K additions,
// and d0 is monotone in the row, extreme at the first or the last; only pixels at d > 0
// read windows, and there t, h and so X and Y grow with d. The margin covers the few
// roundings of single precision on the way many times over.
BoxBounds BoxSizeBounds(const BlurFrame& f, int32_t rowBegin, int32_t rowEnd);

// Rows of the span in one task: a band's windows reach only a few rows past it, which
// the filling has just written.
constexpr int32_t BlurBandRows = 8;

// A run of rows for one task: either only copied or copied and blurred, reading table
// rows [lowestRow, rowsNeeded).
struct Band {
    RowBand rows;
    bool blurred;
    int64_t rowsNeeded;  // table rows [0, rowsNeeded) filled first
    int64_t lowestRow;   // the first table row its windows read (INT64_MAX: none)
};

// The bands of the frame, which rows the filling may run ahead to while a band is the
// next to be taken, and which rows the tables must hold at once.
struct BlurPlan {
    std::vector<Band> bands;
    // fillLimit[n]: the most rows any band up to n + workers needs, never less than
    // band n's own need, so the rows the blur reads are still in the cache.
    std::vector<int64_t> fillLimit;
    // lowestFrom[n]: the first table row any band from n on reads.
    std::vector<int64_t> lowestFrom;
    int32_t rowsHeld = 0;      // 0: every row
    double largestWindow = 0;  // pixels of the largest window read
};

BlurPlan PlanBlur(const BlurFrame& frame, const RowScheduler& rows);

// Which bands are taken and which finished, and from that the rows the filling may
// write: those whose slots hold no row a band still to finish reads.
class BandProgress {
public:
    BandProgress(const BlurPlan& plan, const SummedAreaTables& tables)
        : plan_(plan), done_(plan.bands.size(), false), rolling_(tables.rowsHeld < tables.height),
          rowsHeld_(tables.rowsHeld) {
        updateWritable();
    }
    size_t next() const { return next_.load(std::memory_order_acquire); }
    bool take(size_t& n) { return next_.compare_exchange_strong(n, n + 1, std::memory_order_acq_rel); }
    int64_t writableRows() const { return writable_.load(std::memory_order_acquire); }
    void finish(size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_[n] = true;
        while (firstUnfinished_ < done_.size() && done_[firstUnfinished_]) ++firstUnfinished_;
        updateWritable();
    }

private:
    void updateWritable() {
        const int64_t lowest = plan_.lowestFrom[firstUnfinished_];
        writable_.store(!rolling_ || lowest == INT64_MAX ? INT64_MAX : lowest + rowsHeld_, std::memory_order_release);
    }

    const BlurPlan& plan_;
    std::atomic<size_t> next_{0};
    std::mutex mutex_;
    std::vector<bool> done_;  // guarded by mutex_, as is the one below
    size_t firstUnfinished_ = 0;
    std::atomic<int64_t> writable_{INT64_MAX};
    bool rolling_;
    int64_t rowsHeld_;
};

}  // namespace brevan
