// Objects a task keeps for the next task, whichever thread runs it, without
// thread_local: glibc ends the process when a thread cannot register a thread-local
// object's destructor (no memory for it), and such objects live as long as the
// threads of a pool that never ends. A task takes one, a spare or a new one, and gives
// it back when it is done.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace brevan::platform {

template <class T> class KeptStates {
public:
    // One object, given back to the store when the lease ends.
    class Lease {
    public:
        Lease(KeptStates& store, std::unique_ptr<T> state) : store_(store), state_(std::move(state)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { store_.give(std::move(state_)); }
        T& operator*() const { return *state_; }
        T* operator->() const { return state_.get(); }

    private:
        KeptStates& store_;
        std::unique_ptr<T> state_;
    };

    // A spare object, else a new one; throws std::bad_alloc when none can be made.
    Lease take() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!spare_.empty()) {
                std::unique_ptr<T> state = std::move(spare_.back());
                spare_.pop_back();
                return Lease(*this, std::move(state));
            }
        }
        return Lease(*this, std::make_unique<T>());
    }

private:
    void give(std::unique_ptr<T> state) noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        try {
            spare_.push_back(std::move(state));
        } catch (...) {
            // No room to keep it: it is freed here, and the next task makes its own.
        }
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<T>> spare_;
};

}  // namespace brevan::platform
