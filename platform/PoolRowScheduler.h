// The renderer's rows on a pool of threads the module starts itself. A thread that
// cannot be started (no memory for its stack, a limit on the process's threads) is
// done without: the pool keeps the threads it got, and with none every row runs on the
// calling thread. Nothing here ends the host's process: TBB, which starts its workers
// from its own workers, ends it when one of them cannot start another.
#pragma once

#include <cstdint>
#include <functional>

#include "renderer/RowScheduler.h"

class PoolRowScheduler : public brevan::RowScheduler {
public:
    // minimumPixelsPerTask: the least work handed to a task (see RowScheduler).
    explicit PoolRowScheduler(int64_t minimumPixelsPerTask = 16384);

    // The pool's threads and the caller's: as many as the cores the process may use
    // (its affinity mask and CPU quota), fewer when threads cannot be started.
    int workerCount() const override;
    int64_t minimumPixelsPerTask() const override { return minimumPixelsPerTask_; }
    // The caller takes tasks too, so a task that runs tasks of its own (or a pool with
    // no thread) always gets through them. The first exception a task throws is
    // thrown here once every task has returned.
    void run(int taskCount, const std::function<void(int task)>& task) const override;

private:
    int64_t minimumPixelsPerTask_;
};
