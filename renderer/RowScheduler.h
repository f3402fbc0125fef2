// How a pass spreads its rows over threads. The renderer brings no threads of its own:
// a host that has them passes a RowScheduler, and every pass gives the same bytes on
// any scheduler as on the serial one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace brevan {

class RowScheduler {
public:
    virtual ~RowScheduler() = default;
    // How many tasks can usefully run at once.
    virtual int workerCount() const { return 1; }
    // The fewest pixels worth a task of their own: less work than this costs more to
    // hand to another thread than it takes to do.
    virtual int64_t minimumPixelsPerTask() const { return 16384; }
    // Calls task(0) .. task(taskCount - 1), each exactly once, and returns when all
    // have returned. Tasks may run at the same time and in any order, or one after
    // another: a task may wait only for work that a running task holds. This one runs
    // them in order on the calling thread.
    virtual void run(int taskCount, const std::function<void(int task)>& task) const;
};

// The scheduler of a caller that passes none.
const RowScheduler& SerialRows();

// A run of rows [begin, end).
struct RowBand {
    int32_t begin = 0, end = 0;
};

// Splits rows [begin, end), of pixelsPerRow pixels each, into consecutive bands of at
// least the scheduler's minimum pixels per task (a few bands per worker, so rows of
// uneven cost still balance) and calls body on each band, through scheduler. Band 0
// starts at begin; an empty range calls nothing.
void ForEachRowBand(const RowScheduler& scheduler, int32_t begin, int32_t end, int64_t pixelsPerRow,
                    const std::function<void(int band, RowBand rows)>& body);

// How many bands ForEachRowBand makes for these rows, so a caller can keep one
// result per band.
int RowBandCount(const RowScheduler& scheduler, int32_t begin, int32_t end, int64_t pixelsPerRow);

// Band index of count bands over rows [begin, end), as ForEachRowBand cuts them.
RowBand BandOf(int32_t begin, int32_t end, int count, int index);

// For tasks that wait for work another running task holds: a waiter sleeps until an
// advance and takes no core meanwhile. A waiter reads observe() before it looks at the
// shared state and then waits past that value, so an advance made after its look is
// never missed. An advance costs no lock while nobody waits.
class ProgressSignal {
public:
    uint32_t observe() const { return generation_.load(std::memory_order_seq_cst); }
    // New work: one waiter wakes, which goes on until it finds none left, rather than
    // every waiter for one piece of work.
    void advance() { advance(false); }
    // The work is over, or every waiter is to look again.
    void advanceEveryone() { advance(true); }
    // Returns at once when an advance() came after seen was observed.
    void waitPast(uint32_t seen);

private:
    void advance(bool everyone);

    // Waited on directly (a futex), so that neither an advance nor a waiter takes a
    // lock the others contend for; it wraps, and only its changing matters.
    std::atomic<uint32_t> generation_{0};
    std::atomic<int> waiters_{0};
};

}  // namespace brevan
