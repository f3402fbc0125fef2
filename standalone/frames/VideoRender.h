// `brevan render` with a video as its input, its output or both: frames decoded in
// order, rendered on several threads, encoded in order (VideoPipeline), every frame of
// a video output placed on one canvas that holds all of their results.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "standalone/hostemu/HostEmulation.h"
#include "standalone/media/image/ImageFile.h"
#include "standalone/frames/RenderJob.h"
#include "standalone/media/video/VideoCodec.h"

namespace brevan::cli {

// Renders options.input to options.output when either is a video, prints the summary
// and returns the exit code (0 or 1). Throws UsageError for what cannot be asked and
// ToolError for what cannot be done, before anything is written.
int RunVideoRender(const hostemu::PluginModule& module, const std::vector<hostemu::DeclaredParameter>& declared,
                   const RenderOptions& options);

// The frames of one video, read by one reader that is kept between calls: a later frame
// is decoded on from the one read last, an earlier one from the start again. For a
// preview that steps through a clip, frame by frame, without decoding it from the
// start at every step.
class VideoCursor {
public:
    VideoCursor(std::string path, ReadLimits limits) : path_(std::move(path)), limits_(limits) {}
    // Frame (from 1) of the video; it stays valid until the next call. Throws ToolError.
    VideoFrame& At(int64_t frame);

private:
    const std::string path_;
    const ReadLimits limits_;
    std::unique_ptr<VideoReader> reader_;
    std::unique_ptr<VideoFrame> current_;
    int64_t position_ = 0;  // the frame current_ holds; 0 before the first
};

// Frame `frame` of the video at path (1 is the first) as a layer, at depth or the
// video's own (16 bits for more than 8). Throws ToolError naming the file and frame.
ReadImage ReadVideoFrame(const std::string& path, int64_t frame, std::optional<PixelDepth> depth,
                         uint64_t maxPixels = DefaultMaxPixels);

// --fps: "24", "29.97" (taken as 30000/1001), "30000/1001". Throws UsageError.
Rational ParseFrameRate(const std::string& text);

}  // namespace brevan::cli
