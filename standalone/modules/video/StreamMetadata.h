// The tags of a video input (title, artist, a studio's own, the timecode) carried into
// the output made from it.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/timecode.h>
}

#include <cstdint>
#include <string>
#include <vector>

#include "standalone/media/image/ImageCodec.h"

namespace brevan::video {

// Copies the container's tags and its video stream's into muxer and video, but those the
// muxer writes itself (encoder, brands, durations...). The timecode, where the source has
// one (a tag, or a tmcd track's), is moved on by skipped frames: the first written frame
// is the source's frame skipped + 1. False with *error set when the source cannot be read.
bool CopyStreamMetadata(const std::string& source, int64_t skipped, AVFormatContext& muxer, AVStream& video,
                        std::string* error);

// The tags an image header holds, for each frame of a video: its title (as
// ImageDescription) and its timecode counted on to the frame (as smpte:TimeCode, which
// OpenEXR writes as its timeCode), so frames written as images keep them.
class FrameTags {
public:
    void open(const AVFormatContext& input, const AVStream& picture);
    // The header fields of the frame index frames after the first (0: the first).
    std::vector<cli::FileAttribute> at(int64_t index) const;

private:
    std::string title_;
    bool counted_ = false;
    AVTimecode timecode_{};
};

}  // namespace brevan::video
