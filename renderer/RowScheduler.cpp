#include "renderer/RowScheduler.h"

#include <algorithm>
#include <climits>

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace brevan {

namespace {

// Sleeps while the word holds expected, and wakes sleepers, with no spinning first:
// the C++ library's waits try a few yields of the core before they sleep, which a
// frame's waiting tasks would make by the thousand.
#ifdef __linux__
void SleepWhile(std::atomic<uint32_t>& word, uint32_t expected) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void Wake(std::atomic<uint32_t>& word, bool everyone) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, everyone ? INT_MAX : 1, nullptr, nullptr,
            0);
}
#else
void SleepWhile(std::atomic<uint32_t>& word, uint32_t expected) { word.wait(expected, std::memory_order_seq_cst); }
void Wake(std::atomic<uint32_t>& word, bool everyone) {
    if (everyone) {
        word.notify_all();
    } else {
        word.notify_one();
    }
}
#endif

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

// The waiter counts itself before it reads the generation and the advancer reads the
// count after it moves the generation on (both in the one order of seq_cst
// operations): either the waiter sees the new generation, or the advancer sees the
// waiter and wakes it. The wait compares and sleeps in one step (a futex), so a wake
// cannot fall between the two.
void ProgressSignal::advance(bool everyone) {
    generation_.fetch_add(1, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) == 0) return;
    Wake(generation_, everyone);
}

void ProgressSignal::waitPast(uint32_t seen) {
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    // A wake meant for another waiter, or none (the kernel may return early), leaves the
    // generation as it was: sleep again.
    while (generation_.load(std::memory_order_seq_cst) == seen) SleepWhile(generation_, seen);
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace brevan
