/*
 * Answers whether memory and threads can be had by actually taking them for a moment. Under a
 * limit, one object holds the address space while another starts the threads and keeps them
 * asleep. Their destructors undo both, whatever the outcome.
 */
#include "platform/AddressRoom.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace brevan::platform {

namespace {

// Address space reserved, not backed, while it lives.
class Reservation {
public:
    // PROT_NONE pages count against RLIMIT_AS but use no memory.
    explicit Reservation(size_t bytes)
        : bytes_(bytes), at_(::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
    ~Reservation() {
        if (made()) ::munmap(at_, bytes_);
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    bool made() const { return at_ != MAP_FAILED; }

private:
    size_t bytes_;
    void* at_;
};

// Threads started and kept waiting until it is destroyed, so that all live at once.
class WaitingThreads {
public:
    ~WaitingThreads() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // Set under the mutex so that a thread about to wait cannot miss the notification.
            done_ = true;
        }
        released_.notify_all();
        // Also ends the threads of a start that failed halfway; destroying one unjoined would
        // terminate the process.
        for (std::thread& thread : threads_) thread.join();
    }
    // False when a thread cannot be started.
    bool start(int count) {
        try {
            threads_.reserve(static_cast<size_t>(count));
            for (int n = 0; n < count; ++n) {
                threads_.emplace_back([this] {
                    std::unique_lock<std::mutex> lock(mutex_);
                    released_.wait(lock, [this] { return done_; });
                });
            }
        } catch (const std::system_error&) {
            return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool done_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

bool AddressSpaceIsLimited() {
    rlimit limit{};
    // A limit that cannot be read counts as none.
    return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

bool RoomInAddressSpace(size_t bytes, int threads) {
    if (!AddressSpaceIsLimited()) return true;
    const Reservation reserved(bytes);
    // mmap refuses a length of zero, so a failed mapping means nothing then.
    if (bytes > 0 && !reserved.made()) return false;
    // The reservation is still held here: 1 GiB and 8 threads with 8 MiB stacks need 1088 MiB
    // together.
    WaitingThreads waiting;
    return waiting.start(threads);
}

}  // namespace brevan::platform
