/*
 * Finds a byte ceiling for the process: the smaller of its physical memory and the tightest limit
 * among its control groups. Either side that is unknown or unset counts as UINT64_MAX, so it drops
 * out of the minimum. Group limits pass through LowestControlGroupLimit as doubles, with infinity
 * for none, and become integers again at the end.
 */
#include "platform/MachineMemory.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include "platform/ControlGroup.h"

namespace brevan::platform {

uint64_t ControlGroupMemoryLimit(const std::string& procCgroup, const std::string& mountInfo, const std::string& root) {
    auto limitIn = [](const std::string& directory, bool version2) {
        // A limit file holds a byte count, or "max" for none.
        std::ifstream in(directory + (version2 ? "/memory.max" : "/memory.limit_in_bytes"));
        uint64_t bytes = 0;
        // "max" does not parse as an integer, so an unlimited group ends at infinity below, as a
        // missing file does.
        if (in >> bytes && bytes > 0) return static_cast<double>(bytes);
        return std::numeric_limits<double>::infinity();
    };
    const double lowest = LowestControlGroupLimit(procCgroup, mountInfo, root, "memory", limitIn);
    // Every limit a byte count of at most 2^64 - 1: none larger comes back.
    return lowest >= 0x1p64 ? UINT64_MAX : static_cast<uint64_t>(lowest);
}

uint64_t MachineMemory() {
    static const uint64_t memory = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
        // sysconf gives -1 for a value it cannot tell; the signs are tested before the casts,
        // which would turn -1 into a huge count.
        const uint64_t physical = pages > 0 && pageSize > 0
                                      ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)
                                      : UINT64_MAX;
        return std::min(physical,
                        ControlGroupMemoryLimit(ReadText("/proc/self/cgroup"), ReadText("/proc/self/mountinfo"), ""));
    }();
    return memory;
}

}  // namespace brevan::platform
