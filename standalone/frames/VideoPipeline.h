// Frames through three stages: made in order on one thread (decoding), worked on by
// several threads at once (rendering), finished in order on one thread (encoding).
// At most a fixed number of frames are between the first stage and the last, so the
// memory held stays bounded however long the video.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace brevan::cli {

// One frame on its way; the stages keep what they pass on in a derived record.
struct PipelineItem {
    virtual ~PipelineItem() = default;
    int64_t frame = 0;
};

struct PipelineStages {
    // The next item in order, or null when there are no more. Throws to fail.
    std::function<std::unique_ptr<PipelineItem>()> produce;
    // Any thread, any order. Throws to fail.
    std::function<void(PipelineItem&)> work;
    // In the order produced. Throws to fail.
    std::function<void(PipelineItem&)> consume;
};

struct PipelineResult {
    size_t done = 0;  // items consumed
    bool failed = false;
    std::string message;  // of the first failure
};

// Runs the stages with jobs working threads and at most inFlight items produced and
// not yet consumed. After the first failure nothing new starts; items being worked on
// finish. progress(done) is called after each item is consumed, from one thread.
PipelineResult RunPipeline(const PipelineStages& stages, int jobs, size_t inFlight,
                           const std::function<void(size_t done)>& progress);

}  // namespace brevan::cli
