/*
 * Shows how far a render has got on standard error, either as a bar redrawn in place or as
 * separate log lines. The constructor settles the style once, and draw passes each new count on.
 * For a bar the calling thread prints at once. For lines draw just stores the count under the
 * mutex and wakes the ticking thread, which decides when a line is due and prints it. finish ends
 * the bar's line, or stops and joins the thread and may print a last count; the destructor calls
 * it too.
 */
#include "standalone/frames/ProgressBar.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <system_error>

namespace brevan::cli {

namespace {

// Each ProgressBar reads this once, in its constructor, so a later change leaves bars already made
// as they are.
std::atomic<ProgressStyle> chosenStyle{ProgressStyle::Auto};

// A line once frames have moved on and a second has passed since the last; a line
// anyway after HeartbeatSeconds, so a long frame still shows the task is alive.
constexpr auto LineSeconds = std::chrono::seconds(1);
constexpr auto HeartbeatSeconds = std::chrono::seconds(5);

// Rounds to the nearest second before splitting, so 59.6 gives "1:00" and not "0:60"; 3725 gives
// "1:02:05".
std::string Duration(double seconds) {
    const long whole = static_cast<long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    }
    return text;
}

}  // namespace

void SetProgressStyle(ProgressStyle style) { chosenStyle.store(style); }

ProgressBar::ProgressBar(size_t total) : total_(total), style_(chosenStyle.load()), start_(Clock::now()) {
    if (style_ == ProgressStyle::Auto)
        style_ = ::isatty(STDERR_FILENO) == 1 ? ProgressStyle::Bar : ProgressStyle::Lines;
    if (style_ == ProgressStyle::Bar && total <= 1) style_ = ProgressStyle::None;
    // drawBar divides by total_, so a bar must not survive with a total of zero.
    if (total == 0) style_ = ProgressStyle::None;
    lastLine_ = start_;
    if (style_ == ProgressStyle::Lines) {
        // Started last, once start_ and lastLine_ are set, because tick reads both as soon as it
        // runs.
        try {
            ticker_ = std::thread([this] { tick(); });
        } catch (const std::system_error&) {
            style_ = ProgressStyle::None;  // no thread to be had: the render goes on without lines
        }
    }
    drawBar(0);
}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::draw(size_t done) {
    if (style_ == ProgressStyle::Bar) drawBar(done);
    if (style_ != ProgressStyle::Lines) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = done;
    }
    wake_.notify_one();
}

void ProgressBar::drawBar(size_t done) {
    if (style_ != ProgressStyle::Bar) return;
    constexpr int Width = 40;
    // Whole-number arithmetic, multiplied first: 12 of 48 gives 480 / 48 = 10 marks. done must not
    // exceed total_, or the count of dots below goes negative.
    const int filled = static_cast<int>(Width * done / total_);
    std::string bar(filled, '#');
    bar.append(Width - filled, '.');
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    std::string rate;
    if (done > 0 && seconds > 0) {
        const double perSecond = static_cast<double>(done) / seconds;
        const long left = static_cast<long>(static_cast<double>(total_ - done) / perSecond + 0.5);
        char text[64];
        std::snprintf(text, sizeof text, ", %.1f frames/s, %ld:%02ld left", perSecond, left / 60, left % 60);
        rate = text;
    }
    // The carriage return overwrites the previous bar, and the trailing spaces cover what a
    // slightly longer text left behind.
    std::fprintf(stderr, "\r[%s] %zu/%zu frames%s   ", bar.c_str(), done, total_, rate.c_str());
    std::fflush(stderr);
}

// "brevan: 12/48 frames, 3.1 frames/s, 0:04 elapsed, 0:12 left"; before the first frame
// is done, "still rendering frame 1" in place of the rate and the time left.
void ProgressBar::writeLine(size_t done, Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - start_).count();
    std::string line = "brevan: " + std::to_string(done) + "/" + std::to_string(total_) + " frames";
    if (done > 0 && seconds > 0) {
        const double perSecond = static_cast<double>(done) / seconds;
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.2f", perSecond);
        line += std::string(", ") + rate + " frames/s, " + Duration(seconds) + " elapsed, " +
                Duration(static_cast<double>(total_ - done) / perSecond) + " left";
    } else {
        line += ", 0.00 frames/s, " + Duration(seconds) + " elapsed, time left unknown";
    }
    // doneShown_ starts at 0, so a first line written before any frame is done carries this note
    // as well.
    if (done == doneShown_ && done < total_) line += " (still rendering)";
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    doneShown_ = done;
    lastLine_ = now;
}

void ProgressBar::tick() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!finished_) {
        const Clock::time_point now = Clock::now();
        const bool moved = done_ != doneShown_;
        // A frame finished after a quiet spell brings the due time forward: with the last line at
        // 10 s and a frame done at 12 s, it moves from 15 s to 11 s, and the line is written at
        // once.
        const Clock::time_point due = lastLine_ + (moved ? LineSeconds : HeartbeatSeconds);
        if (now >= due) {
            writeLine(done_, now);
            continue;
        }
        // Releases the mutex while waiting, which is when draw and finish can get in. An early or
        // spurious wake just goes round the loop and works out the due time again.
        wake_.wait_until(lock, due);
    }
}

// A second call does nothing: the bar's style is None by then and the thread is no longer
// joinable.
void ProgressBar::finish() {
    if (style_ == ProgressStyle::Bar) {
        std::fputc('\n', stderr);
        style_ = ProgressStyle::None;
    }
    if (!ticker_.joinable()) return;
    {
        // Set under the mutex, so the thread cannot miss it between testing finished_ and starting
        // to wait. The lock must be gone before the join, as tick needs the mutex to return.
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    wake_.notify_one();
    ticker_.join();
    // The last count, unless a line has just said it or said too little time ago.
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    if (done_ != doneShown_ && now - lastLine_ >= LineSeconds) writeLine(done_, now);
}

}  // namespace brevan::cli
