// The memory limits of control groups, read from a file tree laid out as the kernel
// lays out /sys/fs/cgroup.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/MachineMemory.h"
#include "tests/support/TempDir.h"

namespace brevan::platform {
namespace {

namespace fs = std::filesystem;

// Builds control group file trees in temporary folders and checks the memory limit read out of
// them, then checks the figure for the real machine. Each case pairs the text of a process's group
// list with the text of a mount table; together they lead to the group's folder, and the smallest
// limit there or above it is expected. The root folder is passed in, so the cases name files under
// it rather than the machine's own.
const std::string V2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// The cpu line comes first and the memory line carries the optional field shared:9 before the
// dash, so neither the first cgroup line nor a fixed count of fields leads to the right mount.
const std::string V1Mounts =
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime shared:9 - cgroup cgroup rw,memory\n";
const std::string HybridMounts = V1Mounts + "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST(MachineMemory, TheLowestLimitOfTheGroupAndThoseAboveIt) {
    struct Case {
        const char* name;
        std::string procCgroup, mountInfo;
        // No leading slash: root / path would drop root if path were absolute.
        std::vector<std::pair<std::string, std::string>> files;  // path under the root, content
        uint64_t expected;
    };
    // 9223372036854771712 is 2^63 - 4096, the v1 kernel's figure for no limit with pages of 4096
    // bytes; a smaller file wins over it in both cases that hold it. With the mount's root at
    // /kubepods, the group /kubepods/pod1 is the folder pod1 under the mount. For /../other,
    // climbing out of the mount would reach sys/fs/memory.max and give 1000, where UINT64_MAX, no
    // limit, is expected.
    const Case cases[] = {
        {"v2, the group's own limit",
         "0::/box/job\n",
         V2Mount,
         {{"sys/fs/cgroup/box/job/memory.max", "3000000\n"}, {"sys/fs/cgroup/box/memory.max", "max\n"}},
         3000000},
        {"v2, a lower limit above the group",
         "0::/box/job\n",
         V2Mount,
         {{"sys/fs/cgroup/box/job/memory.max", "max\n"}, {"sys/fs/cgroup/box/memory.max", "2000000\n"}},
         2000000},
        {"v2, no limit anywhere", "0::/box\n", V2Mount, {{"sys/fs/cgroup/box/memory.max", "max\n"}}, UINT64_MAX},
        {"v2 in a namespace: the group is the mount's root",
         "0::/\n",
         V2Mount,
         {{"sys/fs/cgroup/memory.max", "1500000\n"}},
         1500000},
        {"v1, the group's limit",
         "5:cpu:/other\n4:memory:/docker/abc\n",
         V1Mounts,
         {{"sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "1000000\n"},
          {"sys/fs/cgroup/memory/docker/memory.limit_in_bytes", "9223372036854771712\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
         1000000},
        {"v1, a lower limit above the group",
         "4:memory:/docker/abc\n",
         V1Mounts,
         {{"sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "9223372036854771712\n"},
          {"sys/fs/cgroup/memory/docker/memory.limit_in_bytes", "700000\n"}},
         700000},
        {"hybrid: the lower of v1 and v2",
         "4:memory:/job\n0::/job\n",
         HybridMounts,
         {{"sys/fs/cgroup/memory/job/memory.limit_in_bytes", "800000\n"},
          {"sys/fs/cgroup/unified/job/memory.max", "600000\n"}},
         600000},
        {"v1 whose mount shows part of the hierarchy",
         "4:memory:/kubepods/pod1\n",
         "36 32 0:33 /kubepods /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
         {{"sys/fs/cgroup/memory/pod1/memory.limit_in_bytes", "400000\n"}},
         400000},
        {"v2, a group outside the namespace's view",
         "0::/../other\n",
         V2Mount,
         {{"sys/fs/memory.max", "1000\n"}, {"sys/fs/cgroup/memory.max", "max\n"}},
         UINT64_MAX},
        {"no memory controller mounted", "4:memory:/job\n", "", {}, UINT64_MAX},
        {"nothing readable", "", "", {}, UINT64_MAX},
    };
    for (const Case& c : cases) {
        const brevan::test::TempDir folder("cgroup");
        const fs::path& root = folder.path();
        for (const auto& [path, content] : c.files) {
            fs::create_directories((root / path).parent_path());
            std::ofstream(root / path) << content;
        }
        EXPECT_EQ(ControlGroupMemoryLimit(c.procCgroup, c.mountInfo, root.string()), c.expected) << c.name;
    }
}

TEST(MachineMemory, IsSomethingAndNoMoreThanTheMachineHas) {
    const uint64_t memory = MachineMemory();
    // 2^24 is 16 MiB. A count of 4096-byte pages returned in place of bytes would fail here on a
    // 16 GiB machine: it is 2^22.
    EXPECT_GT(memory, uint64_t{1} << 24);
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 for what it can't tell, and then there is nothing to compare with. A
    // control group can hold the result below the physical memory, hence at most and not equal.
    if (pages > 0 && pageSize > 0) {
        EXPECT_LE(memory, static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize));
    }
}

}  // namespace
}  // namespace brevan::platform
