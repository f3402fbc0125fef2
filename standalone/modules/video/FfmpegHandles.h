// FFmpeg's contexts, frames and packets, each released by its own function on every path.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <memory>

namespace brevan::video {

// FFmpeg's release functions take a pointer's address so that they can null it. Here that is the
// parameter, a local copy, and unique_ptr never calls its deleter on null.
struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
// Drops this frame's references to its buffers; pixels another frame still references stay alive.
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
// For contexts from avio_open, whose file it closes too.
struct InputCloser {
    void operator()(AVIOContext* input) const { avio_closep(&input); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;

}  // namespace brevan::video
