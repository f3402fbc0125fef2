// The renderer's rows on TBB's threads, for the benchmarks and the threading tests. The
// module, the frei0r filter and the tool render on PoolRowScheduler's threads instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <tbb/task_arena.h>

#include "renderer/RowScheduler.h"

class TbbRowScheduler : public brevan::RowScheduler {
public:
    // threads 0 runs in the caller's arena: all cores, shared with whatever else runs
    // there, so a frame rendered inside a TBB task nests without taking more threads;
    // where the process may use fewer cores than that arena has, an arena of those.
    // threads > 0 runs in an arena of its own of that many threads.
    // minimumPixelsPerTask: the least work handed to a task (see RowScheduler); small
    // frames then stay on the calling thread and wake no worker.
    explicit TbbRowScheduler(int threads = 0, int64_t minimumPixelsPerTask = 16384);
    ~TbbRowScheduler() override;

    int workerCount() const override;
    int64_t minimumPixelsPerTask() const override { return minimumPixelsPerTask_; }
    void run(int taskCount, const std::function<void(int task)>& task) const override;

private:
    std::unique_ptr<tbb::task_arena> arena_;
    int64_t minimumPixelsPerTask_;
};
