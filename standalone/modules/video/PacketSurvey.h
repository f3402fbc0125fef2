// A video file's packets read through once, not decoded: the frames it really holds,
// set against what its header and index claim, so that neither a claim nor a missing
// end passes for the file's length.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <string>

namespace brevan::video {

struct PacketSurvey {
    int64_t frames = 0;    // packets of the stream that come out as frames
    std::string cutShort;  // "the file is cut short: ..."; "" when the packets reach as far as the claims
};

// Surveys path, opened anew, for its stream; the claims are those of opened, the same
// file with its streams probed. False with *error set when the file cannot be read.
bool SurveyPackets(const std::string& path, const AVFormatContext& opened, int stream, PacketSurvey* survey,
                   std::string* error);

}  // namespace brevan::video
