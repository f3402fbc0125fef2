// What the video module's reader and writer share: FFmpeg's messages, kept rather than
// printed, and the conversion of frames to and from packed RGB(A) rows.
#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <string>

#include "standalone/media/image/ImageCodec.h"

namespace brevan::video {

// Routes FFmpeg's log into KeptMessage instead of standard error. Called once.
void KeepFfmpegMessages();
// The last error FFmpeg logged, then forgotten; "" when none.
std::string TakeFfmpegMessage();
// "Invalid data found when processing input", with FFmpeg's own detail when it logged one.
std::string DescribeFfmpegError(int error);

// A picture format of luma and chroma (three components or more), not RGB.
bool IsYuv(AVPixelFormat format);

// Packed rows of channels (3 or 4, alpha last) in type (UInt8 or UInt16, native order).
AVPixelFormat PackedFormat(int channels, cli::ChannelType type);

// Converts between frames and packed rows with a converter kept per thread. A YUV side
// uses colorspace and range (limited or full); the packed side is full-range RGB.
// False with *error set on a failure.
bool ConvertFrame(const AVFrame& from, AVPixelFormat to, uint8_t* rows, int rowBytes, std::string* error);
// Rows [y, y + count) of the picture; the slices of one picture come in order, on one thread.
bool ConvertRows(const uint8_t* rows, int rowBytes, AVPixelFormat from, int y, int count, AVFrame& to,
                 std::string* error);

}  // namespace brevan::video
