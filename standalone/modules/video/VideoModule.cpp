// The video module: video files through FFmpeg's libraries. Loaded by the tool only
// when a video is met, so other runs do not pay for loading FFmpeg.
#include "standalone/media/video/VideoCodec.h"
#include "standalone/modules/video/AudioPass.h"
#include "standalone/modules/video/VideoDecoder.h"
#include "standalone/modules/video/VideoEncoder.h"

namespace brevan::cli {
namespace {
const VideoModuleEntry entry{VideoModuleVersion, video::OpenFfmpegReader, video::CreateFfmpegWriter,
                             video::CheckFfmpegOutput, video::CheckFfmpegAudio};
}  // namespace
}  // namespace brevan::cli

extern "C" __attribute__((visibility("default"))) const brevan::cli::VideoModuleEntry* BrevanVideoFiles() {
    return &brevan::cli::entry;
}
