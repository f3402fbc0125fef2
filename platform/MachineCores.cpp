#include "platform/MachineCores.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "platform/ControlGroup.h"

namespace brevan::platform {

namespace {

// The CPUs the calling thread may run on, or 0 when that cannot be read. The set is
// grown for machines of more CPUs than the default set holds.
int AffinityCpus() {
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(static_cast<size_t>(cpus));
        if (set == nullptr) return 0;
        const size_t size = CPU_ALLOC_SIZE(static_cast<size_t>(cpus));
        CPU_ZERO_S(size, set);
        const int result = sched_getaffinity(0, size, set);
        const int count = result == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (result == 0) return count;
        if (errno != EINVAL) return 0;
    }
    return 0;
}

}  // namespace

double ControlGroupCpuLimit(const std::string& procCgroup, const std::string& mountInfo, const std::string& root) {
    constexpr double none = std::numeric_limits<double>::infinity();
    return LowestControlGroupLimit(procCgroup, mountInfo, root, "cpu", [](const std::string& directory, bool version2) {
        double quota = 0, period = 0;
        if (version2) {
            // "max 100000" for none, else "quota period" in microseconds.
            std::ifstream in(directory + "/cpu.max");
            if (!(in >> quota >> period)) return none;
        } else {
            // A quota of -1 is none.
            std::ifstream quotaIn(directory + "/cpu.cfs_quota_us"), periodIn(directory + "/cpu.cfs_period_us");
            if (!(quotaIn >> quota) || !(periodIn >> period)) return none;
        }
        return quota > 0 && period > 0 ? quota / period : none;
    });
}

int UsableCoresNow() {
    int cores = AffinityCpus();
    if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
    const double quota = ControlGroupCpuLimit(ReadText("/proc/self/cgroup"), ReadText("/proc/self/mountinfo"), "");
    if (quota < static_cast<double>(cores)) cores = static_cast<int>(std::ceil(quota));
    return std::max(cores, 1);
}

int UsableCores() {
    static const int cores = UsableCoresNow();
    return cores;
}

}  // namespace brevan::platform
