// A progress bar on standard error, when it is a terminal: frames done, frames a
// second and the time left.
#pragma once

#include <chrono>
#include <cstddef>

namespace brevan::cli {

class ProgressBar {
public:
    explicit ProgressBar(size_t total);
    void draw(size_t done);
    void finish();

private:
    size_t total_;
    bool enabled_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace brevan::cli
