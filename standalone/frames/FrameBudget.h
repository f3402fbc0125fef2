// The memory the frames of a run rendered at once share. Without it every job holds a
// whole frame (its worlds, work buffer and tables), and a run of large frames on many
// cores takes many gigabytes more than it renders any faster for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace brevan::cli {

class FrameBudget {
public:
    explicit FrameBudget(uint64_t bytes) : bytes_(bytes) {}
    FrameBudget(const FrameBudget&) = delete;
    FrameBudget& operator=(const FrameBudget&) = delete;

    // Bytes of the budget held until it is destroyed or moved from.
    class Held {
    public:
        Held() = default;
        Held(Held&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
        Held& operator=(Held&& other) noexcept;
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { release(); }

    private:
        friend class FrameBudget;
        Held(FrameBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        void release() noexcept;
        FrameBudget* budget_ = nullptr;
        uint64_t bytes_ = 0;
    };

    // Waits until the frames holding the budget leave room for bytes more, then holds
    // them. A frame alone goes ahead whatever it needs: its own limit is checked apart.
    Held hold(uint64_t bytes);
    uint64_t bytes() const { return bytes_; }

private:
    const uint64_t bytes_;
    std::mutex mutex_;
    std::condition_variable released_;
    uint64_t held_ = 0;
};

// What the frames of a run share: --max-memory when given (maxMemory), else a quarter
// of the machine's memory.
uint64_t RunMemoryBudget(uint64_t maxMemory);

// How many frames of frameBytes each the budget holds at once, from 1 to jobs.
int FramesAtOnce(int jobs, uint64_t budget, uint64_t frameBytes);

// Frames rendered at once when --jobs is not given, on this many usable cores: half of
// them, rounded up, and two where there are two. Each frame's passes already spread
// over every core by rows; more frames at once keep no core busier, they only hold more
// memory and fault in more fresh pages. Two keep reading and writing beside rendering.
int DefaultFramesAtOnce(int cores);

}  // namespace brevan::cli
