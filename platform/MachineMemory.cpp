#include "platform/MachineMemory.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace brevan::platform {

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A limit file holds a byte count, or "max" for none.
uint64_t LimitIn(const std::string& path) {
    std::ifstream in(path);
    uint64_t bytes = 0;
    if (in >> bytes && bytes > 0) return bytes;
    return UINT64_MAX;
}

struct Mount {
    std::string root, point;
};

// The cgroup2 mount, or the cgroup v1 mount that carries the memory controller.
bool FindMount(const std::string& mountInfo, bool version2, Mount* mount) {
    std::istringstream lines(mountInfo);
    std::string line;
    while (std::getline(lines, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::istringstream fields(line);
        std::vector<std::string> field{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
        const auto dash = std::find(field.begin(), field.end(), "-");
        if (field.size() < 5 || dash == field.end() || field.end() - dash < 2) continue;
        const std::string& type = dash[1];
        if (version2 ? type != "cgroup2" : type != "cgroup") continue;
        if (!version2) {
            std::string options = ",";
            if (field.end() - dash >= 4) options.append(dash[3]).append(",");
            if (options.find(",memory,") == std::string::npos) continue;
        }
        *mount = Mount{field[3], field[4]};
        return true;
    }
    return false;
}

// The group's directory and every one above it up to the mount point: the lowest limit.
uint64_t LowestLimitUp(const std::string& root, const Mount& mount, std::string group, const char* file) {
    // Outside a cgroup namespace the group is named from the hierarchy's root, which the
    // mount may show only part of.
    if (mount.root != "/" && group.compare(0, mount.root.size(), mount.root) == 0) group.erase(0, mount.root.size());
    uint64_t lowest = UINT64_MAX;
    while (true) {
        while (group.size() > 1 && group.back() == '/') group.pop_back();
        const std::string directory = root + mount.point + (group == "/" ? "" : group);
        lowest = std::min(lowest, LimitIn(directory + "/" + file));
        const size_t slash = group.rfind('/');
        if (group.empty() || group == "/" || slash == std::string::npos) break;
        group.erase(slash == 0 ? 1 : slash);
    }
    return lowest;
}

}  // namespace

uint64_t ControlGroupMemoryLimit(const std::string& procCgroup, const std::string& mountInfo, const std::string& root) {
    uint64_t lowest = UINT64_MAX;
    std::istringstream lines(procCgroup);
    std::string line;
    while (std::getline(lines, line)) {
        // hierarchy-id:controllers:path
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string controllers = ",";
        controllers.append(line, first + 1, second - first - 1).append(",");
        const std::string group = line.substr(second + 1);
        // A group above this namespace's root ("/../x") is none this process can see.
        if (group.empty() || group[0] != '/' || group.find("/..") != std::string::npos) continue;
        const bool version2 = line.compare(0, first, "0") == 0 && controllers == ",,";
        if (!version2 && controllers.find(",memory,") == std::string::npos) continue;
        Mount mount;
        if (!FindMount(mountInfo, version2, &mount)) continue;
        lowest = std::min(lowest, LowestLimitUp(root, mount, group, version2 ? "memory.max" : "memory.limit_in_bytes"));
    }
    return lowest;
}

uint64_t MachineMemory() {
    static const uint64_t memory = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
        const uint64_t physical = pages > 0 && pageSize > 0
                                      ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)
                                      : UINT64_MAX;
        return std::min(physical,
                        ControlGroupMemoryLimit(ReadText("/proc/self/cgroup"), ReadText("/proc/self/mountinfo"), ""));
    }();
    return memory;
}

}  // namespace brevan::platform
