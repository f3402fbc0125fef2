#include "renderer/RowScheduler.h"

#include <algorithm>
#include <thread>

namespace brevan {

namespace {

// Enough bands per worker for rows of uneven cost to even out.
constexpr int64_t BandsPerWorker = 4;

}  // namespace

void RowScheduler::run(int taskCount, const std::function<void(int task)>& task) const {
    for (int n = 0; n < taskCount; ++n) task(n);
}

const RowScheduler& SerialRows() {
    static const RowScheduler serial;
    return serial;
}

int RowBandCount(const RowScheduler& scheduler, int32_t begin, int32_t end, int64_t pixelsPerRow) {
    const int64_t rows = int64_t{end} - begin;
    if (rows <= 0) return 0;
    const int64_t workers = std::max(1, scheduler.workerCount());
    if (workers == 1) return 1;
    // rows * pixelsPerRow stays far from overflow with the row length held to 2^31.
    const int64_t pixels = rows * std::clamp<int64_t>(pixelsPerRow, 1, int64_t{1} << 31);
    const int64_t bySize = pixels / std::max<int64_t>(1, scheduler.minimumPixelsPerTask());
    return static_cast<int>(std::clamp<int64_t>(bySize, 1, std::min(rows, workers * BandsPerWorker)));
}

void ForEachRowBand(const RowScheduler& scheduler, int32_t begin, int32_t end, int64_t pixelsPerRow,
                    const std::function<void(int band, RowBand rows)>& body) {
    const int bands = RowBandCount(scheduler, begin, end, pixelsPerRow);
    if (bands == 0) return;
    if (bands == 1) {
        body(0, RowBand{begin, end});
        return;
    }
    scheduler.run(bands, [&](int band) { body(band, BandOf(begin, end, bands, band)); });
}

RowBand BandOf(int32_t begin, int32_t end, int count, int index) {
    const int64_t rows = int64_t{end} - begin;
    return RowBand{static_cast<int32_t>(begin + rows * index / count),
                   static_cast<int32_t>(begin + rows * (index + 1) / count)};
}

void WaitBriefly() {
#if defined(__x86_64__) || defined(__i386__)
    for (int n = 0; n < 64; ++n) __builtin_ia32_pause();
#endif
    std::this_thread::yield();
}

}  // namespace brevan
