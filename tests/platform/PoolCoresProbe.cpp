// Starts the renderer's pool of threads and prints how many workers it claims and how
// many threads the process then has.
#include <cstdio>
#include <filesystem>
#include <iterator>

#include "platform/PoolRowScheduler.h"

int main() {
    const PoolRowScheduler rows(1);
    rows.run(rows.workerCount() * 4, [](int) {});
    const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                       std::filesystem::directory_iterator());
    std::printf("workers %d threads %d\n", rows.workerCount(), static_cast<int>(threads));
    return 0;
}
