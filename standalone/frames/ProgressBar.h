// Progress on standard error: a bar on a terminal; off one (a farm task's log) a line
// at most once a second while frames complete and at least every few seconds while one
// renders; or nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace brevan::cli {

// Auto: the bar on a terminal, lines otherwise.
enum class ProgressStyle { Auto, Bar, Lines, None };

// The style every ProgressBar of this process takes from now on (--progress, --quiet).
void SetProgressStyle(ProgressStyle style);

class ProgressBar {
public:
    explicit ProgressBar(size_t total);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void draw(size_t done);
    void finish();

private:
    using Clock = std::chrono::steady_clock;
    void drawBar(size_t done);
    void writeLine(size_t done, Clock::time_point now);  // under mutex_
    void tick();

    size_t total_;
    ProgressStyle style_;
    Clock::time_point start_;
    std::mutex mutex_;  // guards what follows, between draw and the ticking thread
    std::condition_variable wake_;
    size_t done_ = 0, doneShown_ = 0;
    Clock::time_point lastLine_;
    bool finished_ = false;
    std::thread ticker_;  // lines only
};

}  // namespace brevan::cli
