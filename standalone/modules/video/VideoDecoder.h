// Reading a video file's first video stream through FFmpeg: frames in presentation
// order, converted to packed RGB(A) rows when they are read.
#pragma once

#include <memory>
#include <string>

#include "standalone/media/video/VideoCodec.h"

namespace brevan::video {

std::unique_ptr<cli::VideoReader> OpenFfmpegReader(const std::string& path, const cli::ReadLimits& limits,
                                                   std::string* error);

}  // namespace brevan::video
