// A HostMemory for tests: keeps count of the handles alive and locked, logs every
// call in order, can refuse the Nth allocation or lock, and fills new blocks with a
// non-zero pattern so that code which forgets to clear a block shows it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "renderer/HostMemory.h"

namespace brevan::testing {

class CountingMemory : public HostMemory {
public:
    ~CountingMemory() override {
        for (auto& [handle, state] : blocks_) std::free(handle);
    }

    // 1-based number of the newHandle (lockHandle) call to refuse; 0 refuses none.
    int failNewHandleAt = 0;
    int failLockAt = 0;

    Handle newHandle(uint64_t byteCount) override {
        ++newCalls;
        requestedSizes.push_back(byteCount);
        if (newCalls == failNewHandleAt || byteCount > (uint64_t{1} << 32)) {
            log.push_back("new refused");
            return nullptr;
        }
        void* block = std::malloc(byteCount == 0 ? 1 : static_cast<size_t>(byteCount));
        std::memset(block, 0xA5, byteCount == 0 ? 1 : static_cast<size_t>(byteCount));
        const int id = ++lastId_;
        blocks_[block] = State{id, false};
        log.push_back("new " + std::to_string(id));
        return block;
    }

    void* lockHandle(Handle handle) override {
        ++lockCalls;
        State* state = find(handle);
        if (state == nullptr) return nullptr;
        if (lockCalls == failLockAt) {
            log.push_back("lock refused " + std::to_string(state->id));
            return nullptr;
        }
        if (state->locked) ++misuses;
        state->locked = true;
        log.push_back("lock " + std::to_string(state->id));
        return handle;
    }

    void unlockHandle(Handle handle) override {
        State* state = find(handle);
        if (state == nullptr) return;
        if (!state->locked) ++misuses;
        state->locked = false;
        log.push_back("unlock " + std::to_string(state->id));
    }

    void disposeHandle(Handle handle) override {
        State* state = find(handle);
        if (state == nullptr) return;
        if (state->locked) ++misuses;  // disposed of while still locked
        log.push_back("dispose " + std::to_string(state->id));
        blocks_.erase(handle);
        std::free(handle);
    }

    int alive() const { return static_cast<int>(blocks_.size()); }
    int locked() const {
        int n = 0;
        for (const auto& [handle, state] : blocks_) n += state.locked ? 1 : 0;
        return n;
    }

    int newCalls = 0;
    int lockCalls = 0;
    int misuses = 0;  // unknown handles, double locks, unlocks of unlocked, disposals while locked
    std::vector<uint64_t> requestedSizes;
    std::vector<std::string> log;

private:
    struct State {
        int id;
        bool locked;
    };
    State* find(Handle handle) {
        auto it = blocks_.find(handle);
        if (it == blocks_.end()) {
            ++misuses;
            return nullptr;
        }
        return &it->second;
    }
    std::map<Handle, State> blocks_;
    int lastId_ = 0;
};

}  // namespace brevan::testing
