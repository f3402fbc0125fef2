#include "platform/tbb/TbbRowScheduler.h"

#include <tbb/parallel_for.h>

#include "platform/MachineCores.h"

TbbRowScheduler::TbbRowScheduler(int threads, int64_t minimumPixelsPerTask)
    : minimumPixelsPerTask_(minimumPixelsPerTask) {
    // TBB follows the affinity mask but not a CPU quota: below the caller's arena, an
    // arena of what the quota allows.
    const int usable = brevan::platform::UsableCores();
    if (threads <= 0 && usable < tbb::this_task_arena::max_concurrency()) threads = usable;
    if (threads > 0) arena_ = std::make_unique<tbb::task_arena>(threads);
}

TbbRowScheduler::~TbbRowScheduler() = default;

int TbbRowScheduler::workerCount() const {
    return arena_ ? arena_->max_concurrency() : tbb::this_task_arena::max_concurrency();
}

void TbbRowScheduler::run(int taskCount, const std::function<void(int task)>& task) const {
    if (taskCount <= 0) return;
    if (taskCount == 1) {
        task(0);
        return;
    }
    // One task per index: the callers already cut their rows into bands worth a task.
    const auto all = [&] {
        tbb::parallel_for(
            tbb::blocked_range<int>(0, taskCount, 1),
            [&](const tbb::blocked_range<int>& range) {
                for (int n = range.begin(); n != range.end(); ++n) task(n);
            },
            tbb::simple_partitioner());
    };
    if (arena_) {
        arena_->execute(all);
    } else {
        all();
    }
}
