// One worker's part of a shot: the frame list cut into contiguous slices, one per
// task of an array job, so that the tasks together render every frame once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brevan::cli {

// The index-th (from 0) of count slices.
struct Shard {
    uint64_t index = 0;
    uint64_t count = 1;
};

// "I/N" with 0 <= I < N, as --shard takes it. Throws UsageError.
Shard ParseShard(const std::string& text);

// The frames of shard, in their order: the list cut into shard.count contiguous slices
// whose sizes differ by at most one, the larger ones first. Every frame falls in exactly
// one slice; when there are fewer frames than slices the last slices are empty.
std::vector<int64_t> ShardFrames(const std::vector<int64_t>& frames, const Shard& shard);

}  // namespace brevan::cli
