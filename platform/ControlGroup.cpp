#include "platform/ControlGroup.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <vector>

namespace brevan::platform {

namespace {

struct Mount {
    std::string root, point;
};

// The cgroup2 mount, or the cgroup v1 mount that carries the controller.
bool FindMount(const std::string& mountInfo, bool version2, const std::string& controller, Mount* mount) {
    std::istringstream lines(mountInfo);
    std::string line;
    while (std::getline(lines, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::istringstream fields(line);
        std::vector<std::string> field{std::istream_iterator<std::string>(fields),
                                       std::istream_iterator<std::string>()};
        const auto dash = std::find(field.begin(), field.end(), "-");
        if (field.size() < 5 || dash == field.end() || field.end() - dash < 2) continue;
        const std::string& type = dash[1];
        if (version2 ? type != "cgroup2" : type != "cgroup") continue;
        if (!version2) {
            std::string options = ",";
            if (field.end() - dash >= 4) options.append(dash[3]).append(",");
            if (options.find("," + controller + ",") == std::string::npos) continue;
        }
        *mount = Mount{field[3], field[4]};
        return true;
    }
    return false;
}

}  // namespace

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double LowestControlGroupLimit(const std::string& procCgroup, const std::string& mountInfo, const std::string& root,
                               const std::string& v1Controller,
                               const std::function<double(const std::string& directory, bool version2)>& limitIn) {
    double lowest = std::numeric_limits<double>::infinity();
    std::istringstream lines(procCgroup);
    std::string line;
    while (std::getline(lines, line)) {
        // hierarchy-id:controllers:path
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string controllers = ",";
        controllers.append(line, first + 1, second - first - 1).append(",");
        std::string group = line.substr(second + 1);
        // A group above this namespace's root ("/../x") is none this process can see.
        if (group.empty() || group[0] != '/' || group.find("/..") != std::string::npos) continue;
        const bool version2 = line.compare(0, first, "0") == 0 && controllers == ",,";
        if (!version2 && controllers.find("," + v1Controller + ",") == std::string::npos) continue;
        Mount mount;
        if (!FindMount(mountInfo, version2, v1Controller, &mount)) continue;
        // Outside a cgroup namespace the group is named from the hierarchy's root, which
        // the mount may show only part of.
        if (mount.root != "/" && group.compare(0, mount.root.size(), mount.root) == 0)
            group.erase(0, mount.root.size());
        // The group's directory and every one above it up to the mount point.
        while (true) {
            while (group.size() > 1 && group.back() == '/') group.pop_back();
            lowest = std::min(lowest, limitIn(root + mount.point + (group == "/" ? "" : group), version2));
            const size_t slash = group.rfind('/');
            if (group.empty() || group == "/" || slash == std::string::npos) break;
            group.erase(slash == 0 ? 1 : slash);
        }
    }
    return lowest;
}

}  // namespace brevan::platform
