#include "platform/PoolRowScheduler.h"

#include "platform/MachineCores.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// One run's tasks, taken in order by whoever is free.
struct Job {
    const std::function<void(int)>* task = nullptr;
    int count = 0;
    std::atomic<int> next{0};
    int done = 0;     // guarded by the pool's mutex, as are the two below
    int helpers = 0;  // pool threads working on it
    std::exception_ptr failure;
};

class Pool {
public:
    // Started on first use, from the thread that first needs it; kept for the life of
    // the process (the module is never unloaded), its threads waiting for work.
    static Pool& Get() {
        static Pool* pool = new Pool;
        return *pool;
    }

    int threads() const { return threadCount_; }

    void run(int count, const std::function<void(int)>& task) {
        Job job;
        job.task = &task;
        job.count = count;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(&job);
        }
        work_.notify_all();
        const int mine = Work(job);
        std::unique_lock<std::mutex> lock(mutex_);
        Unqueue(&job);
        job.done += mine;
        finished_.wait(lock, [&] { return job.done == job.count && job.helpers == 0; });
        if (job.failure) std::rethrow_exception(job.failure);
    }

private:
    Pool() {
        // As many threads as the process may run at once, the caller's among them.
        const int cores = brevan::platform::UsableCores();
        for (int n = 1; n < cores; ++n) {
            try {
                std::thread(&Pool::Serve, this).detach();
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the ones started do the work
            }
            ++threadCount_;
        }
    }

    // Runs the job's tasks until none is left to take; returns how many it ran.
    int Work(Job& job) {
        int ran = 0;
        for (int n = job.next.fetch_add(1); n < job.count; n = job.next.fetch_add(1)) {
            try {
                (*job.task)(n);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!job.failure) job.failure = std::current_exception();
            }
            ++ran;
        }
        return ran;
    }

    void Unqueue(Job* job) {
        const auto at = std::find(jobs_.begin(), jobs_.end(), job);
        if (at != jobs_.end()) jobs_.erase(at);
    }

    void Serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return !jobs_.empty(); });
            Job* job = jobs_.front();
            if (job->next.load() >= job->count) {
                jobs_.pop_front();  // all taken: the caller waits for those running
                continue;
            }
            ++job->helpers;
            lock.unlock();
            const int ran = Work(*job);
            lock.lock();
            Unqueue(job);
            job->done += ran;
            --job->helpers;
            if (job->done == job->count && job->helpers == 0) finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_, finished_;
    std::deque<Job*> jobs_;
    int threadCount_ = 0;
};

}  // namespace

PoolRowScheduler::PoolRowScheduler(int64_t minimumPixelsPerTask) : minimumPixelsPerTask_(minimumPixelsPerTask) {}

int PoolRowScheduler::workerCount() const { return Pool::Get().threads() + 1; }

void PoolRowScheduler::run(int taskCount, const std::function<void(int task)>& task) const {
    if (taskCount <= 0) return;
    if (taskCount == 1 || Pool::Get().threads() == 0) {
        for (int n = 0; n < taskCount; ++n) task(n);
        return;
    }
    Pool::Get().run(taskCount, task);
}
