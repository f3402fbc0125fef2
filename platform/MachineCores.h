// How many threads this process can run at once: not every core of the machine when
// its affinity mask or its container's CPU quota allows fewer.
#pragma once

#include <string>

namespace brevan::platform {

// The CPUs of this process's affinity mask, lowered to its control groups' CPU quota
// (rounded up), at least 1. Read once per process, on first use.
int UsableCores();
// The same, read now.
int UsableCoresNow();

// The lowest CPU quota, in CPUs (quota over period, cgroup v2 cpu.max or v1
// cpu.cfs_quota_us and cpu.cfs_period_us), of the groups found from the text of
// /proc/self/cgroup and /proc/self/mountinfo, with the mount points looked up under
// root (empty for the real file system); infinity when no group sets one.
double ControlGroupCpuLimit(const std::string& procCgroup, const std::string& mountInfo, const std::string& root);

}  // namespace brevan::platform
