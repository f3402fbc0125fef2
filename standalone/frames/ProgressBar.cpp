#include "standalone/frames/ProgressBar.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace brevan::cli {

ProgressBar::ProgressBar(size_t total)
    : total_(total), enabled_(::isatty(STDERR_FILENO) == 1 && total > 1), start_(std::chrono::steady_clock::now()) {
    draw(0);
}

void ProgressBar::draw(size_t done) {
    if (!enabled_) return;
    constexpr int Width = 40;
    const int filled = static_cast<int>(Width * done / total_);
    std::string bar(filled, '#');
    bar.append(Width - filled, '.');
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string rate;
    if (done > 0 && seconds > 0) {
        const double perSecond = static_cast<double>(done) / seconds;
        const long left = static_cast<long>(static_cast<double>(total_ - done) / perSecond + 0.5);
        char text[64];
        std::snprintf(text, sizeof text, ", %.1f frames/s, %ld:%02ld left", perSecond, left / 60, left % 60);
        rate = text;
    }
    std::fprintf(stderr, "\r[%s] %zu/%zu frames%s   ", bar.c_str(), done, total_, rate.c_str());
    std::fflush(stderr);
}

void ProgressBar::finish() {
    if (enabled_) std::fputc('\n', stderr);
}

}  // namespace brevan::cli
