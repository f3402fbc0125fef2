/*
 * Runs items through three stages at once: one thread produces them, several work on them, and the
 * calling thread consumes them in the order they were produced. Items carry a number from ready_
 * to worked_, where the consumer picks out the next one due. One mutex guards the queues, counters
 * and flags, and one condition variable announces every change to them; the stages themselves run
 * unlocked. The first failure sets failed_, which each wait also watches, so all threads stop and
 * can be joined.
 */
#include "standalone/frames/VideoPipeline.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace brevan::cli {

namespace {

// Made ahead of time, so that reporting a lack of memory does not start by building a text.
const std::string OutOfMemory = "not enough memory (fewer --jobs may help)";

class Pipeline {
public:
    // At least one item must be allowed: with 0 the producer's wait would not end until a failure.
    Pipeline(const PipelineStages& stages, size_t inFlight)
        : stages_(stages), inFlight_(std::max<size_t>(inFlight, 1)) {}

    void produce() {
        while (true) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // The difference counts items queued, being worked on, and finished but not
                // consumed. With inFlight 4, items 0 to 3 are made and the fifth waits until item
                // 0 is consumed, so one slow item cannot let the rest pile up.
                changed_.wait(lock, [&] { return failed_ || produced_ - consumed_ < inFlight_; });
                if (failed_) break;
            }
            std::unique_ptr<PipelineItem> item;
            if (!attempt([&] { item = stages_.produce(); })) break;
            std::lock_guard<std::mutex> lock(mutex_);
            if (!item) break;
            ready_.emplace_back(produced_++, std::move(item));
            changed_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Reached at the end of the input and after a failed step alike. Waiting workers and the
        // consumer need it to tell an empty queue from a finished one.
        producing_ = false;
        changed_.notify_all();
    }

    void work() {
        while (true) {
            std::pair<size_t, std::unique_ptr<PipelineItem>> next;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return failed_ || !ready_.empty() || !producing_; });
                // Items still queued when the producer ends are worked on first; an empty queue at
                // this point means no more will come.
                if (failed_ || ready_.empty()) return;
                next = std::move(ready_.front());
                ready_.pop_front();
            }
            if (!attempt([&] { stages_.work(*next.second); })) return;
            std::lock_guard<std::mutex> lock(mutex_);
            // Workers finish in any order; the number as key lets item 2 wait here while item 1 is
            // still being worked on.
            worked_.emplace(next.first, std::move(next.second));
            changed_.notify_all();
        }
    }

    void consume(const std::function<void(size_t)>& progress) {
        while (true) {
            std::unique_ptr<PipelineItem> item;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] {
                    return failed_ || worked_.count(consumed_) != 0 || (!producing_ && consumed_ == produced_);
                });
                if (failed_ || worked_.count(consumed_) == 0) return;
                auto found = worked_.find(consumed_);
                item = std::move(found->second);
                worked_.erase(found);
            }
            if (!attempt([&] { stages_.consume(*item); })) return;
            // The item is freed before the count goes up, because the count lets the producer make
            // another; the other way round, one more than inFlight could be held in memory.
            item.reset();
            size_t done;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                done = ++consumed_;
                changed_.notify_all();
            }
            if (progress) progress(done);
        }
    }

    PipelineResult result() {
        std::lock_guard<std::mutex> lock(mutex_);
        // What is left is dropped here, on the calling thread.
        ready_.clear();
        worked_.clear();
        return PipelineResult{consumed_, failed_, outOfMemory_ ? OutOfMemory : message_};
    }

    // Runs a thread's stage: what fails outside a step (the queues' own memory) fails the
    // pipeline, as a step's failure does, rather than end the process.
    template <class Stage> void guarded(Stage stage) { attempt(stage); }

    void fail(const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failed_) {
            // Set before the message is copied, so the failure stands even when that copy finds no
            // memory. Later failures keep the first one's message.
            failed_ = true;
            try {
                message_ = message;
            } catch (const std::bad_alloc&) {
                outOfMemory_ = true;  // said when the result is made, on the caller's thread
            }
        }
        changed_.notify_all();
    }

private:
    template <class Step> bool attempt(Step step) {
        try {
            step();
            return true;
        } catch (const std::bad_alloc&) {
            fail(OutOfMemory);
        } catch (const std::exception& error) {
            fail(error.what());
        }
        return false;
    }

    const PipelineStages& stages_;
    const size_t inFlight_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool producing_ = true;
    bool failed_ = false;
    bool outOfMemory_ = false;  // no memory for the failure's message
    std::string message_;
    size_t produced_ = 0, consumed_ = 0;
    std::deque<std::pair<size_t, std::unique_ptr<PipelineItem>>> ready_;
    std::map<size_t, std::unique_ptr<PipelineItem>> worked_;
};

}  // namespace

PipelineResult RunPipeline(const PipelineStages& stages, int jobs, size_t inFlight,
                           const std::function<void(size_t done)>& progress) {
    Pipeline pipeline(stages, inFlight);
    std::vector<std::thread> threads;
    try {
        // Room for the producer and all workers is taken first, so a later throw comes from
        // starting a thread and leaves those already running in the vector to be joined.
        threads.reserve(static_cast<size_t>(std::max(jobs, 1)) + 1);
        threads.emplace_back([&] { pipeline.guarded([&] { pipeline.produce(); }); });
        for (int j = 0; j < std::max(jobs, 1); ++j)
            threads.emplace_back([&] { pipeline.guarded([&] { pipeline.work(); }); });
    } catch (const std::exception& error) {
        // Without its producer nothing runs; with fewer workers it only runs slower.
        if (threads.empty()) pipeline.fail(std::string("cannot start a thread: ") + error.what());
    }
    // One thread means the producer alone: its items would never be worked on and the consumer
    // would wait forever. With 2 of 4 workers started, the run goes on.
    if (threads.size() < 2 && !threads.empty()) {
        pipeline.fail("cannot start a thread to render on");
    }
    pipeline.guarded([&] { pipeline.consume(progress); });
    // By now the consumer has either taken the last item or seen a failure, and both let the other
    // threads leave their loops.
    for (std::thread& thread : threads) thread.join();
    return pipeline.result();
}

}  // namespace brevan::cli
