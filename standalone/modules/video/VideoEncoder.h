// Writing a video file through FFmpeg: one video stream encoded from packed RGB(A)
// rows, and the audio of another file copied in unchanged where the container takes it.
#pragma once

#include <memory>
#include <string>

#include "standalone/media/video/VideoCodec.h"

namespace brevan::video {

std::unique_ptr<cli::VideoWriter> CreateFfmpegWriter(const std::string& codec, std::string* error);
// Why path's container cannot hold codec, or "".
std::string CheckFfmpegOutput(const std::string& path, const std::string& codec);

}  // namespace brevan::video
