#include "standalone/frames/FrameScheduler.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "standalone/frames/ProgressBar.h"

namespace brevan::cli {

ScheduleResult RunFrames(const std::vector<int64_t>& frames, int jobs, const std::function<void(int64_t frame)>& work) {
    ScheduleResult result;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;  // guards result and the progress bar
    ProgressBar progress(frames.size());

    auto worker = [&] {
        while (!stop.load()) {
            const size_t index = next.fetch_add(1);
            if (index >= frames.size()) return;
            try {
                work(frames[index]);
                std::lock_guard<std::mutex> lock(mutex);
                progress.draw(++result.framesDone);
            } catch (const std::exception& error) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!result.failed) {
                    result.failed = true;
                    result.failedFrame = frames[index];
                    result.message = error.what();
                }
                stop.store(true);
            }
        }
    };

    const size_t threads = std::min<size_t>(std::max(jobs, 1), frames.size());
    if (threads <= 1) {
        worker();
    } else {
        // The calling thread is one of the workers, so frames are rendered even when
        // no other thread can be started.
        std::vector<std::thread> pool;
        for (size_t t = 1; t < threads; ++t) {
            try {
                pool.emplace_back(worker);
            } catch (const std::exception&) {
                break;  // no thread (or no memory for one): those started do the work
            }
        }
        worker();
        for (std::thread& thread : pool) thread.join();
    }
    progress.finish();
    return result;
}

}  // namespace brevan::cli
