// The limits a control group sets on this process, for the memory and the CPUs it may
// take: whichever of the groups it is in (cgroup v2, and v1 for a controller) and each
// group above them sets lowest.
#pragma once

#include <functional>
#include <string>

namespace brevan::platform {

// The lowest limit that limitIn finds in the group directories of this process and
// of every group above each, from the text of /proc/self/cgroup and
// /proc/self/mountinfo, with the mount points looked up under root (empty for the real
// file system). v1Controller names the cgroup v1 controller whose hierarchy counts
// (v2 groups always count); limitIn(directory, version2) gives a directory's limit or
// infinity for none. Infinity when no group sets one.
double LowestControlGroupLimit(const std::string& procCgroup, const std::string& mountInfo, const std::string& root,
                               const std::string& v1Controller,
                               const std::function<double(const std::string& directory, bool version2)>& limitIn);

// The text of a file, empty when it cannot be read.
std::string ReadText(const std::string& path);

}  // namespace brevan::platform
