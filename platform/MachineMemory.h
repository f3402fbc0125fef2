// How much memory a frame may ask for: the machine's, or its container's where that
// is less.
#pragma once

#include <cstdint>
#include <string>

namespace brevan::platform {

// Physical memory, lowered to the memory limit of the control group this process
// runs in (cgroup v2 memory.max, v1 memory.limit_in_bytes) and of each group above
// it. Read once per process.
uint64_t MachineMemory();

// The lowest limit found from the text of /proc/self/cgroup and /proc/self/mountinfo,
// with the mount points looked up under root (empty for the real file system);
// UINT64_MAX when no group sets one.
uint64_t ControlGroupMemoryLimit(const std::string& procCgroup, const std::string& mountInfo, const std::string& root);

}  // namespace brevan::platform
