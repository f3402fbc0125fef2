// The codecs a video output may be written in, one row each: --codec's names, each
// container's default, which containers hold each, the help's lists and the messages are
// all made from it. Plain data, so the video module is built with it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brevan::cli {

struct VideoCodecChoice {
    const char* name;         // as --codec takes it
    const char* description;  // "ProRes 4444", for messages and the help
    const char* detail;       // for the help: depth, chroma, what it is for
    bool alpha;
    int crfMost;     // --crf from 0 to this, and --bitrate; 0: the codec takes neither
    int crfDefault;  // the rate factor without --crf or --bitrate
    // The extensions of the containers that hold it, and those of which it is the default.
    std::vector<std::string> containers, defaultFor;
    int leastWidth = 0, leastHeight = 0;  // the smallest picture the encoder takes
};

const std::vector<VideoCodecChoice>& VideoCodecChoices();
// The row of name, or null.
const VideoCodecChoice* FindVideoCodec(const std::string& name);

// Why choice cannot be written to output at crf or bitrate (--crf, --bitrate text), or
// "" when it can.
std::string RefuseVideoCodec(const VideoCodecChoice& choice, const std::string& output, std::optional<int> crf,
                             const std::optional<std::string>& bitrate);
// Why choice cannot be written on a canvas of width x height, or "".
std::string RefuseVideoCanvas(const VideoCodecChoice& choice, int64_t width, int64_t height);

// "vp9, h264 or h265": the codecs that take --crf and --bitrate.
std::string RatedVideoCodecs();

// "prores, prores-4444xq, ... or h265".
std::string VideoCodecList();
// For the help: each container's codecs, its default first, then what each codec is.
std::string VideoCodecHelp();

// "an mp4", "a mov": the article a name takes, spelt out letter by letter when it has no
// vowel after its first letter.
std::string WithArticle(const std::string& name);

// Bits a second from "8M", "2500k" or "800000"; 0 when the text is none of these.
int64_t ParseBitRate(const std::string& text);

}  // namespace brevan::cli
