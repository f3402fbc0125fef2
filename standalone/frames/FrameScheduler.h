// Renders frames on several threads, showing their progress.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brevan::cli {

struct ScheduleResult {
    size_t framesDone = 0;
    bool failed = false;
    int64_t failedFrame = 0;
    std::string message;  // of the first failure
};

// Calls work for each frame (a frame of a sequence, a cell of a sheet), on up to jobs
// threads. work reports a failure by throwing; no new frame starts after the first
// failure, the frames in progress finish. Progress goes to standard error (ProgressBar).
ScheduleResult RunFrames(const std::vector<int64_t>& frames, int jobs, const std::function<void(int64_t frame)>& work);

}  // namespace brevan::cli
