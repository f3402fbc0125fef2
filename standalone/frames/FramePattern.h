// File names of frame sequences: "shot.%04d.exr" or "shot.####.exr".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brevan::cli {

class FramePattern {
public:
    // Finds the frame placeholder in path's file name: %d, %0Nd, or a run of N '#'
    // (N digits, zero-padded). A name without one is a single file.
    explicit FramePattern(const std::string& path);

    bool isSequence() const { return sequence_; }
    const std::string& text() const { return text_; }
    // The file of frame; the path itself when it is not a sequence.
    std::string fileFor(int64_t frame) const;
    // The frames whose files exist, in ascending order.
    std::vector<int64_t> framesOnDisk() const;

private:
    std::string text_;
    bool sequence_ = false;
    std::string prefix_, suffix_;  // around the placeholder
    int digits_ = 0;               // minimum digits, zero-padded
};

// "1-240", "7", "1,3,5", "1-10,20-30": ascending, without repeats. Throws UsageError.
std::vector<int64_t> ParseFrameList(const std::string& text);

// "1 frame", "2 frames", "1 job": a count and its noun as the summaries write them.
std::string Counted(size_t count, const std::string& noun);

}  // namespace brevan::cli
