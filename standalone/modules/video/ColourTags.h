// A video's colour tags between FFmpeg's streams and the tool: read from a source,
// written to an output as its pixels were converted, and the matrix and range the
// conversion between RGB and YUV takes from them.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <string>

#include "standalone/media/video/VideoCodec.h"

namespace brevan::video {

// The stream's tags; numbers FFmpeg has no name for read as unspecified.
cli::VideoColour ColourOf(const AVCodecParameters& stream);

// Sets the encoder's tags from colour for frames of format: primaries and transfer as
// given; matrix and range for YUV only, where the codec can say them (ProRes is always
// limited range). An untagged colour leaves the output untagged.
void SetColourTags(const cli::VideoColour& colour, const std::string& codec, AVPixelFormat format,
                   AVCodecContext& encoder);

// Gives frame the encoder's tags: some encoders (ProRes) write each frame's own.
void TagFrame(const AVCodecContext& encoder, AVFrame& frame);

// swscale's matrix for a YUV picture tagged space; FFmpeg's own default, BT.601, for
// one that is untagged, so a file reads as ffmpeg reads it.
const int* MatrixCoefficients(AVColorSpace space);

// A frame's colour matrix and range as its file gave them, which may be numbers FFmpeg
// has no name for: those are read as unspecified, without loading them as its enums.
AVColorSpace SpaceOf(const AVFrame& frame);
AVColorRange RangeOf(const AVFrame& frame);

}  // namespace brevan::video
