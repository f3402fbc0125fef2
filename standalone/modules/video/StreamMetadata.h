// The tags of a video input (title, artist, a studio's own, the timecode) carried into
// the output made from it.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <string>

namespace brevan::video {

// Copies the container's tags and its video stream's into muxer and video, but those the
// muxer writes itself (encoder, brands, durations...). The timecode, where the source has
// one (a tag, or a tmcd track's), is moved on by skipped frames: the first written frame
// is the source's frame skipped + 1. False with *error set when the source cannot be read.
bool CopyStreamMetadata(const std::string& source, int64_t skipped, AVFormatContext& muxer, AVStream& video,
                        std::string* error);

}  // namespace brevan::video
