// The audio of a video input into the output made from it: each stream copied where the
// container holds its codec, else (or when asked) decoded and encoded again in the
// container's own (AAC in MP4, Opus in WebM, PCM in QuickTime and Matroska), trimmed to
// the frames rendered and moved to start with the first.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "standalone/media/video/VideoCodec.h"

namespace brevan::video {

// Whether a file of container can hold a stream of parameters: asked of the muxer
// itself, on a scratch file in memory, since some refuse what their tables list.
bool ContainerTakes(const AVOutputFormat* container, const AVCodecParameters& parameters);

// Why source's audio cannot go into a file at path as handling asks, or "": the refusal
// open() would make, had before any frame is rendered.
std::string CheckFfmpegAudio(const std::string& source, const std::string& path, cli::AudioHandling handling);

class AudioPass {
public:
    AudioPass();
    ~AudioPass();
    AudioPass(const AudioPass&) = delete;
    AudioPass& operator=(const AudioPass&) = delete;

    // Adds source's audio streams to muxer, from start (seconds of the source) on, before
    // its header is written; what is converted or left out goes into notes. False with
    // error() set when the source cannot be read or a stream cannot be had as asked.
    bool open(const std::string& source, double start, cli::AudioHandling handling, AVFormatContext& muxer,
              std::vector<std::string>& notes);
    // Writes the audio that starts before until (seconds of the output).
    bool writeUntil(double until);
    // Where the audio ends (seconds of the source; may be infinite), once it is known.
    void endAt(double end) { end_ = end; }
    // Writes the rest and flushes.
    bool finish();
    const std::string& error() const { return error_; }

private:
    struct Stream;
    bool fail(const std::string& message);
    bool copyPacket(Stream& stream, AVPacket& packet);

    std::string source_;
    double start_ = 0, end_ = std::numeric_limits<double>::infinity();
    AVFormatContext* input_ = nullptr;
    AVFormatContext* muxer_ = nullptr;
    AVPacket* packet_ = nullptr;
    bool pending_ = false;
    std::vector<std::unique_ptr<Stream>> streams_;
    std::string error_;
};

}  // namespace brevan::video
