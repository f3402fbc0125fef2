#include "standalone/modules/video/StreamMetadata.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "standalone/modules/video/FfmpegHandles.h"
#include "standalone/modules/video/FfmpegSupport.h"

namespace brevan::video {

namespace {

// Written by the muxer or the encoder for the file it makes, or about the old file's
// streams: copied, they would describe the source instead.
constexpr const char* MuxersOwn[] = {"encoder",   "major_brand", "minor_version", "compatible_brands", "handler_name",
                                     "vendor_id", "duration",    "alpha_mode",    "timecode",          "encoded_by"};

bool Kept(const char* key) {
    // Matroska's statistics of the old streams (BPS, NUMBER_OF_FRAMES, _STATISTICS_...).
    if (std::strncmp(key, "_STATISTICS", 11) == 0 || std::strncmp(key, "NUMBER_OF_", 10) == 0 ||
        strcasecmp(key, "BPS") == 0) {
        return false;
    }
    return std::none_of(std::begin(MuxersOwn), std::end(MuxersOwn),
                        [&](const char* own) { return strcasecmp(key, own) == 0; });
}

void CopyTags(const AVDictionary* from, AVDictionary** to) {
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(from, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        if (Kept(entry->key)) av_dict_set(to, entry->key, entry->value, 0);
    }
}

const char* TimecodeOf(const AVFormatContext& input, const AVStream* video) {
    if (video != nullptr) {
        if (const AVDictionaryEntry* tag = av_dict_get(video->metadata, "timecode", nullptr, 0)) return tag->value;
    }
    if (const AVDictionaryEntry* tag = av_dict_get(input.metadata, "timecode", nullptr, 0)) return tag->value;
    for (unsigned s = 0; s < input.nb_streams; ++s) {
        if (const AVDictionaryEntry* tag = av_dict_get(input.streams[s]->metadata, "timecode", nullptr, 0)) {
            return tag->value;
        }
    }
    return nullptr;
}

// The source's timecode, counted at its frame rate into code; false when it has none or
// it cannot be counted (timecode then holds it as written, or null).
bool CountTimecode(const AVFormatContext& input, const AVStream& picture, AVTimecode* code, const char** timecode) {
    *timecode = TimecodeOf(input, &picture);
    if (*timecode == nullptr) return false;
    const AVRational rate = picture.avg_frame_rate.num > 0 ? picture.avg_frame_rate : picture.r_frame_rate;
    if (rate.num > 0 && av_timecode_init_from_string(code, rate, *timecode, nullptr) >= 0) return true;
    TakeFfmpegMessage();
    return false;
}

// The timecode of the frame skipped frames after code's.
std::string MovedOn(const AVTimecode& code, int64_t skipped) {
    char moved[AV_TIMECODE_STR_SIZE] = {};
    av_timecode_make_string(&code, moved, static_cast<int>(std::min<int64_t>(skipped, INT32_MAX)));
    return moved;
}

// OpenImageIO's numbers for the types of the fields written: a string, and a timecode
// (two 32-bit words: the time and flags, the user bits).
constexpr std::array<int, 4> StringField{13, 1, 0, 0};
constexpr std::array<int, 4> TimecodeField{6, 1, 5, 2};

uint32_t Bcd(int value) { return static_cast<uint32_t>((value / 10) << 4 | value % 10); }

}  // namespace

void FrameTags::open(const AVFormatContext& input, const AVStream& picture) {
    const AVDictionaryEntry* title = av_dict_get(input.metadata, "title", nullptr, 0);
    if (title == nullptr) title = av_dict_get(picture.metadata, "title", nullptr, 0);
    if (title != nullptr) title_ = title->value;
    const char* ignored = nullptr;
    counted_ = CountTimecode(input, picture, &timecode_, &ignored);
}

std::vector<cli::FileAttribute> FrameTags::at(int64_t index) const {
    std::vector<cli::FileAttribute> fields;
    if (!title_.empty()) fields.push_back({"ImageDescription", StringField, {}, {title_}});
    if (!counted_) return fields;
    int hours = 0, minutes = 0, seconds = 0, frames = 0;
    char mark = ':';
    const std::string text = MovedOn(timecode_, index);
    if (std::sscanf(text.c_str(), "%d:%d:%d%c%d", &hours, &minutes, &seconds, &mark, &frames) != 5) return fields;
    // SMPTE 12M's time and flags word as OpenEXR packs it: binary-coded decimal, frames
    // lowest, the drop-frame flag at bit 6.
    const uint32_t words[2] = {
        Bcd(frames) | (mark == ';' ? 1U << 6 : 0U) | Bcd(seconds) << 8 | Bcd(minutes) << 16 | Bcd(hours % 24) << 24, 0};
    const auto* bytes = reinterpret_cast<const unsigned char*>(words);
    fields.push_back({"smpte:TimeCode", TimecodeField, {bytes, bytes + sizeof(words)}, {}});
    return fields;
}

bool CopyStreamMetadata(const std::string& source, int64_t skipped, AVFormatContext& muxer, AVStream& video,
                        std::string* error) {
    AVFormatContext* opened = nullptr;
    const int result = avformat_open_input(&opened, source.c_str(), nullptr, nullptr);
    if (result < 0) {
        *error = "cannot read the tags of " + source + ": " + DescribeFfmpegError(result);
        return false;
    }
    const FormatPtr input(opened);
    const int index = av_find_best_stream(opened, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVStream* picture = index >= 0 ? opened->streams[index] : nullptr;
    CopyTags(opened->metadata, &muxer.metadata);
    if (picture != nullptr) CopyTags(picture->metadata, &video.metadata);

    if (picture == nullptr) return true;
    AVTimecode code{};
    const char* timecode = nullptr;
    if (CountTimecode(*opened, *picture, &code, &timecode)) {
        av_dict_set(&video.metadata, "timecode", MovedOn(code, skipped).c_str(), 0);
    } else if (timecode != nullptr) {
        av_dict_set(&video.metadata, "timecode", timecode, 0);  // kept as written when it cannot be counted
    }
    return true;
}

}  // namespace brevan::video
