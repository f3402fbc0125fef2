// The cores the process may use: the CPU quotas of control groups, read from a file
// tree laid out as the kernel lays out /sys/fs/cgroup, and the affinity mask, which
// the renderer's pool of threads follows.
#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/ControlGroup.h"
#include "platform/MachineCores.h"

namespace brevan::platform {
namespace {

namespace fs = std::filesystem;

const std::string V2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
const std::string V1Mounts =
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime shared:9 - cgroup cgroup rw,memory\n";
constexpr double None = std::numeric_limits<double>::infinity();

TEST(MachineCores, TheLowestQuotaOfTheGroupAndThoseAboveIt) {
    struct Case {
        const char* name;
        std::string procCgroup, mountInfo;
        std::vector<std::pair<std::string, std::string>> files;  // path under the root, content
        double expected;
    };
    const Case cases[] = {
        {"v2, the group's own quota",
         "0::/box/job\n",
         V2Mount,
         {{"sys/fs/cgroup/box/job/cpu.max", "150000 100000\n"}, {"sys/fs/cgroup/box/cpu.max", "max 100000\n"}},
         1.5},
        {"v2, a lower quota above the group",
         "0::/box/job\n",
         V2Mount,
         {{"sys/fs/cgroup/box/job/cpu.max", "max 100000\n"}, {"sys/fs/cgroup/box/cpu.max", "200000 100000\n"}},
         2.0},
        {"v2, no quota anywhere", "0::/box\n", V2Mount, {{"sys/fs/cgroup/box/cpu.max", "max 100000\n"}}, None},
        {"v1, quota over period",
         "4:memory:/other\n3:cpu,cpuacct:/docker/abc\n",
         V1Mounts,
         {{"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "300000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
         3.0},
        {"v1, a quota of -1 is none",
         "3:cpu,cpuacct:/docker/abc\n",
         V1Mounts,
         {{"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
         None},
        {"v1, the memory controller's groups do not count",
         "4:memory:/job\n",
         V1Mounts,
         {{"sys/fs/cgroup/memory/job/cpu.cfs_quota_us", "100000\n"},
          {"sys/fs/cgroup/memory/job/cpu.cfs_period_us", "100000\n"}},
         None},
        {"no cpu controller mounted", "3:cpu:/job\n", "", {}, None},
        {"nothing readable", "", "", {}, None},
    };
    for (const Case& c : cases) {
        char pattern[] = "/tmp/brevan-cgroup-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const fs::path root = pattern;
        for (const auto& [path, content] : c.files) {
            fs::create_directories((root / path).parent_path());
            std::ofstream(root / path) << content;
        }
        EXPECT_EQ(ControlGroupCpuLimit(c.procCgroup, c.mountInfo, root.string()), c.expected) << c.name;
        fs::remove_all(root);
    }
}

// The CPUs of the calling thread's mask, in order.
std::vector<int> MaskCpus(const cpu_set_t& set) {
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

// What the quota of this process's groups allows of count cores.
int WithinQuota(int count) {
    const double quota = ControlGroupCpuLimit(ReadText("/proc/self/cgroup"), ReadText("/proc/self/mountinfo"), "");
    return quota < count ? std::max(1, static_cast<int>(std::ceil(quota))) : count;
}

// Holds the calling thread to the first count CPUs of its mask while it lives.
class HeldToCpus {
public:
    explicit HeldToCpus(int count) {
        sched_getaffinity(0, sizeof before_, &before_);
        const std::vector<int> cpus = MaskCpus(before_);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int n = 0; n < count && n < static_cast<int>(cpus.size()); ++n)
            CPU_SET(cpus[static_cast<size_t>(n)], &set);
        held_ = std::min(count, static_cast<int>(cpus.size()));
        sched_setaffinity(0, sizeof set, &set);
    }
    ~HeldToCpus() { sched_setaffinity(0, sizeof before_, &before_); }
    int held() const { return held_; }

private:
    cpu_set_t before_;
    int held_ = 0;
};

TEST(MachineCores, FollowTheAffinityMask) {
    for (const int count : {1, 2}) {
        const HeldToCpus mask(count);
        EXPECT_EQ(UsableCoresNow(), WithinQuota(mask.held())) << count;
    }
    cpu_set_t all;
    sched_getaffinity(0, sizeof all, &all);
    EXPECT_EQ(UsableCoresNow(), WithinQuota(static_cast<int>(MaskCpus(all).size())));
}

// A process started on one or two CPUs (as by taskset -c 0 or -c 0,1) starts a pool of
// one thread fewer beside its caller, and claims that many workers, however many cores
// the machine has.
TEST(MachineCores, ThePoolOfAProcessOnFewCpusHasAWorkerEach) {
    for (const int count : {1, 2}) {
        const HeldToCpus mask(count);
        FILE* probe = popen(POOL_CORES_PROBE, "r");
        ASSERT_NE(probe, nullptr);
        int workers = 0, threads = 0;
        const int read = fscanf(probe, "workers %d threads %d", &workers, &threads);
        EXPECT_EQ(pclose(probe), 0);
        ASSERT_EQ(read, 2) << count;
        EXPECT_EQ(workers, WithinQuota(mask.held())) << count;
        EXPECT_EQ(threads, workers) << count;  // the pool's and the probe's own
    }
}

}  // namespace
}  // namespace brevan::platform
