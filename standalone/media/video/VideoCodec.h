// Video files in and out, through FFmpeg's libraries in the video module, which is
// loaded the first time a video is met: a PNG run does not pay for loading them.
// Frames cross the module's edge as packed RGB(A) rows, the way image files do, so
// the tool's own conversions to and from the host's pixels serve both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "standalone/media/image/ImageCodec.h"

namespace brevan::cli {

struct Rational {
    int64_t num = 0, den = 1;
};

// A video's colour tags, as the numbers of ITU-T H.273 that FFmpeg uses: 2 is a tag the
// file leaves out (unspecified). Range: 0 unspecified, 1 limited (video), 2 full.
struct VideoColour {
    int primaries = 2, transfer = 2, matrix = 2;
    int range = 0;
    bool tagged() const { return primaries != 2 || transfer != 2 || matrix != 2 || range != 0; }
};

// A video stream as its reader found it.
struct VideoHeader {
    int64_t width = 0, height = 0;
    // The frames the file holds: its packets, counted through the whole file the first
    // time the header is asked for, never its header's claims. Where its index or its
    // stated duration reaches further, cutShort says so.
    int64_t frameCount = 0;
    std::string cutShort;  // "the file is cut short: ..."; "" when it holds what it claims
    Rational frameRate;    // frames per second, as the container gives it
    Rational timeBase;     // of the frames' timestamps
    bool hasAlpha = false;
    ChannelType type = ChannelType::UInt8;  // UInt16 for sources of more than 8 bits
    std::string codec;                      // "prores", "h264", ...
    int audioStreams = 0;
    VideoColour colour;  // as the stream is tagged; its frames are converted to RGB by these
};

// One decoded frame: an image of four channels (alpha last) or three, at the stream's
// channel type. The rows are converted the first time they are read, so a frame that
// is only skipped costs no conversion; any thread may read it.
class VideoFrame : public ImageFileReader {
public:
    int64_t pts = 0;       // in the stream's time base
    int64_t duration = 0;  // in the stream's time base; 0 when unknown
};

class VideoReader {
public:
    virtual ~VideoReader() = default;
    virtual const VideoHeader& header() const = 0;
    // The next frame in presentation order; null at the end of the stream, or on a
    // failure, which error() then describes.
    virtual std::unique_ptr<VideoFrame> next() = 0;
    virtual std::string error() = 0;
    // After a failure: the frame (1 is the first) that could not be had.
    virtual int64_t failedFrame() const = 0;
};

// How the input's audio reaches a video output: as it is where the container holds its
// codec, else converted to the container's own (Auto); as it is, or refused (Copy);
// always converted (Convert).
enum class AudioHandling { Auto, Copy, Convert };

// What a video output is asked to hold.
struct VideoWriteHeader {
    std::string codec;  // one of VideoCodecNames()
    int64_t width = 0, height = 0;
    Rational frameRate;                     // frames per second
    Rational timeBase;                      // of the timestamps passed to write()
    ChannelType type = ChannelType::UInt8;  // of the render: more than 8 bits asks the codec's deepest
    // A file whose audio streams are copied into the output, those the container
    // takes; empty: none. Audio from audioStart (seconds of the source) on is copied,
    // moved to start at 0, up to the end close() is given.
    std::string audioSource;
    double audioStart = 0;
    // The tags the frames' RGB is written under; the conversion to the codec's YUV uses
    // their matrix and range (FFmpeg's defaults for what they leave out).
    VideoColour colour;
    AudioHandling audio = AudioHandling::Auto;
    // A video whose container and video tags (title, timecode...) the output takes;
    // empty: none. Its timecode is moved on by the frames of it before the first written.
    std::string tagSource;
    int64_t framesBefore = 0;
    // The codec's rate control, where it has one: a constant rate factor, or an average
    // rate in bits a second; -1 and 0: the codec's own choice.
    int crf = -1;
    int64_t bitRate = 0;
};

class VideoWriter {
public:
    virtual ~VideoWriter() = default;
    // Opens path (a temporary name) for the container of formatName's extension.
    virtual bool open(const std::string& path, const std::string& formatName, const VideoWriteHeader& header) = 0;
    // Whether the codec keeps alpha; without it, frames come as three channels.
    virtual bool supportsAlpha() const = 0;
    // Width and height must be multiples of this (2 for chroma halved both ways).
    virtual int sizeStep() const = 0;
    // A writer for one frame's rows, RGB(A) at a channel type it chooses; its close()
    // prepares the frame for the encoder. Any thread may use one.
    virtual std::unique_ptr<ImageFileWriter> frameWriter() = 0;
    // Encodes a frame that frameWriter() made, at pts (timeBase); called in order.
    virtual bool write(ImageFileWriter& frame, int64_t pts) = 0;
    // Flushes the encoder, writes the audio up to audioEnd (seconds of the source; may
    // be infinite) and the trailer; the bytes are on the disk when this returns true.
    virtual bool close(double audioEnd) = 0;
    virtual std::string error() = 0;
    // Notes for the user (audio streams the container cannot take...), once open.
    virtual std::vector<std::string> notes() const = 0;
};

// The names --codec takes, as VideoCodecChoices() lists them.
std::vector<std::string> VideoCodecNames();
// The codec a video file of path's extension gets by default, or "" when there is none.
std::string DefaultVideoCodec(const std::string& path);

// The reader of path, or null with *error set. A picture the stream claims beyond the
// limits (the decoded picture and its packed copy against maxBytes) is refused before
// anything is decoded.
std::unique_ptr<VideoReader> OpenVideoFile(const std::string& path, std::string* error, const ReadLimits& limits = {});
// A writer for codec; null with *error set when the codec or the module is missing.
std::unique_ptr<VideoWriter> CreateVideoFile(const std::string& codec, std::string* error);
// Why path's container cannot hold codec, or "" when it can.
std::string CheckVideoOutput(const std::string& path, const std::string& codec);
// Why source's audio cannot go into a video at path as handling asks, or "" when it can.
std::string CheckVideoAudio(const std::string& source, const std::string& path, AudioHandling handling);

// What the video module exports, under VideoModuleSymbol.
struct VideoModuleEntry {
    int version;
    std::unique_ptr<VideoReader> (*openReader)(const std::string& path, const ReadLimits& limits, std::string* error);
    std::unique_ptr<VideoWriter> (*createWriter)(const std::string& codec, std::string* error);
    std::string (*checkOutput)(const std::string& path, const std::string& codec);
    std::string (*checkAudio)(const std::string& source, const std::string& path, AudioHandling handling);
};
constexpr int VideoModuleVersion = 5;
constexpr const char* VideoModuleSymbol = "BrevanVideoFiles";

}  // namespace brevan::cli
