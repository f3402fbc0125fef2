/*
 * Shares a byte budget between threads rendering frames, and works out how many frames to run at
 * once. hold blocks until its bytes fit, and the Held it returns gives them back and wakes the
 * waiters.
 */
#include "standalone/frames/FrameBudget.h"

#include <algorithm>

#include "platform/MachineMemory.h"

namespace brevan::cli {

FrameBudget::Held& FrameBudget::Held::operator=(Held&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.budget_ = nullptr;
    }
    return *this;
}

void FrameBudget::Held::release() noexcept {
    if (budget_ == nullptr) return;
    {
        const std::lock_guard<std::mutex> lock(budget_->mutex_);
        budget_->held_ -= bytes_;
    }
    budget_->released_.notify_all();
    budget_ = nullptr;
}

FrameBudget::Held FrameBudget::hold(uint64_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A lone oversized frame can push held_ past bytes_, so that is tested before the unsigned
    // subtraction, which would otherwise wrap.
    released_.wait(lock, [&] { return held_ == 0 || (held_ <= bytes_ && bytes <= bytes_ - held_); });
    held_ += bytes;
    return Held(this, bytes);
}

uint64_t RunMemoryBudget(uint64_t maxMemory) { return maxMemory != 0 ? maxMemory : platform::MachineMemory() / 4; }

int FramesAtOnce(int jobs, uint64_t budget, uint64_t frameBytes) {
    const uint64_t fit = budget / std::max<uint64_t>(frameBytes, 1);
    return static_cast<int>(std::clamp<uint64_t>(fit, 1, static_cast<uint64_t>(std::max(jobs, 1))));
}

int DefaultFramesAtOnce(int cores) {
    const int usable = std::max(cores, 1);
    // 1 core gives 1 frame, 2 and 3 give 2, and 8 give 4.
    return std::max(std::min(usable, 2), (usable + 1) / 2);
}

}  // namespace brevan::cli
