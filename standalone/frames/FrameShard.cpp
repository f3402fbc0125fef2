#include "standalone/frames/FrameShard.h"

#include <algorithm>
#include <charconv>

#include "standalone/frames/ParameterOptions.h"

namespace brevan::cli {

namespace {

// Decimal digits only: no sign, no spaces.
bool ParseNumber(const std::string& text, uint64_t* value) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, *value);
    // A number too large for 64 bits fails through error, and trailing text, as in "4x", through
    // stop.
    return error == std::errc() && stop == end;
}

}  // namespace

Shard ParseShard(const std::string& text) {
    const size_t slash = text.find('/');
    Shard shard;
    if (slash == std::string::npos || !ParseNumber(text.substr(0, slash), &shard.index) ||
        !ParseNumber(text.substr(slash + 1), &shard.count)) {
        throw UsageError("--shard " + text +
                         ": give I/N, the I-th of N slices of the frames counted from 0 "
                         "(0/4, 1/4, 2/4 and 3/4 render a shot in four parts)");
    }
    // Checked before the index, since count - 1 in the next message would wrap at zero.
    if (shard.count == 0) throw UsageError("--shard " + text + ": the number of slices must be at least 1");
    if (shard.index >= shard.count) {
        throw UsageError("--shard " + text + ": the slice must be from 0 to " + std::to_string(shard.count - 1) +
                         " (slices are counted from 0)");
    }
    return shard;
}

std::vector<int64_t> ShardFrames(const std::vector<int64_t>& frames, const Shard& shard) {
    if (shard.count == 0 || shard.index >= shard.count) return {};
    // The first `extra` slices hold one frame more than the rest.
    const uint64_t size = frames.size() / shard.count, extra = frames.size() % shard.count;
    // Ten frames in four slices give size 2 and extra 2, so lengths 3, 3, 2 and 2; slice 2 begins
    // at 2 * 2 + 2 = 6.
    const uint64_t begin = shard.index * size + std::min(shard.index, extra);
    const uint64_t length = size + (shard.index < extra ? 1 : 0);
    return std::vector<int64_t>(frames.begin() + static_cast<ptrdiff_t>(begin),
                                frames.begin() + static_cast<ptrdiff_t>(begin + length));
}

}  // namespace brevan::cli
