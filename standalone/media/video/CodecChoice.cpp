/*
 * Turns one table of codecs into lookups, help text and refusal messages, so that they agree with
 * one another. VideoCodecChoices owns the rows; the lists and the help walk them, and the Refuse
 * functions test one row against the wanted output, rate control or canvas, returning the reason
 * as text or an empty string to accept. RefuseVideoCodec relies on ParseBitRate to judge a rate,
 * and on WithArticle and RatedVideoCodecs to word its messages.
 */
#include "standalone/media/video/CodecChoice.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "standalone/media/video/MediaKind.h"

namespace brevan::cli {

// Built on the first call and not changed after, so pointers to rows stay valid while the program
// runs. Row order shows: lists and help follow it, and DefaultVideoCodec takes the first row whose
// defaultFor matches, so give an extension to one row's defaultFor only.
const std::vector<VideoCodecChoice>& VideoCodecChoices() {
    static const std::vector<VideoCodecChoice> choices = {
        {"prores", "ProRes 4444", "10-bit 4:4:4", true, 0, 0, {".mov", ".mkv"}, {".mov"}},
        {"prores-4444xq", "ProRes 4444 XQ", "10-bit 4:4:4, finer quantiser", true, 0, 0, {".mov", ".mkv"}, {}},
        {"prores-422hq", "ProRes 422 HQ", "10-bit 4:2:2", false, 0, 0, {".mov", ".mkv"}, {}},
        {"dnxhr-hq", "DNxHR HQ", "8-bit 4:2:2", false, 0, 0, {".mov"}, {}, 256, 120},
        {"dnxhr-hqx", "DNxHR HQX", "10-bit 4:2:2", false, 0, 0, {".mov"}, {}, 256, 120},
        {"dnxhr-444", "DNxHR 444", "10-bit 4:4:4", false, 0, 0, {".mov"}, {}, 256, 120},
        {"ffv1", "FFV1", "lossless, 8 or 16 bits", true, 0, 0, {".mkv", ".avi", ".nut"}, {".mkv", ".avi", ".nut"}},
        {"vp9", "VP9", "8-bit 4:2:0", true, 63, 30, {".webm", ".mkv"}, {".webm"}},
        {"h264", "H.264", "8-bit 4:2:0", false, 51, 18, {".mp4", ".m4v", ".mov", ".mkv"}, {".mp4", ".m4v"}},
        {"h265", "H.265", "8-bit 4:2:0, 10-bit from deeper sources", false, 51, 20, {".mp4", ".mov", ".mkv"}, {}},
    };
    return choices;
}

const VideoCodecChoice* FindVideoCodec(const std::string& name) {
    for (const VideoCodecChoice& choice : VideoCodecChoices()) {
        if (name == choice.name) return &choice;
    }
    return nullptr;
}

// Names joined by commas, the last by "or".
std::string OneOf(const std::vector<std::string>& names) {
    std::string list;
    // The first name is tested before the last, so a lone name gets no "or"; three give "vp9, h264
    // or h265".
    for (size_t i = 0; i < names.size(); ++i) list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return list;
}

std::string RatedVideoCodecs() {
    std::vector<std::string> names;
    for (const VideoCodecChoice& choice : VideoCodecChoices()) {
        if (choice.crfMost > 0) names.emplace_back(choice.name);
    }
    return OneOf(names);
}

std::string VideoCodecList() {
    std::vector<std::string> names;
    for (const VideoCodecChoice& choice : VideoCodecChoices()) names.emplace_back(choice.name);
    return OneOf(names);
}

std::string VideoCodecHelp() {
    std::string help = "Video codecs (--codec) by container, the default first:\n";
    for (const char* container : {".mov", ".mp4", ".mkv", ".webm", ".m4v", ".avi", ".nut"}) {
        std::vector<std::string> names;
        for (const VideoCodecChoice& choice : VideoCodecChoices()) {
            const auto& in = choice.containers;
            if (std::find(in.begin(), in.end(), container) == in.end()) continue;
            const auto& by = choice.defaultFor;
            const bool first = std::find(by.begin(), by.end(), container) != by.end();
            // A default goes to the front and the others keep table order: .mkv lists ffv1, then
            // prores.
            names.insert(first ? names.begin() : names.end(), choice.name);
        }
        // Pads to a column of 7. A container name longer than that would wrap the unsigned count;
        // .webm gets 2 spaces.
        help += "  " + std::string(container) + std::string(7 - std::strlen(container), ' ');
        for (size_t i = 0; i < names.size(); ++i) help += (i == 0 ? "" : ", ") + names[i];
        help += "\n";
    }
    help += "Codecs:\n";
    for (const VideoCodecChoice& choice : VideoCodecChoices()) {
        help += "  " + std::string(choice.name) + ": " + choice.description + ", " + choice.detail +
                (choice.alpha ? ", with alpha" : "") +
                (choice.leastWidth > 0
                     ? ", at least " + std::to_string(choice.leastWidth) + " x " + std::to_string(choice.leastHeight)
                     : "") +
                (choice.crfMost > 0 ? ", --crf 0-" + std::to_string(choice.crfMost) + " (default " +
                                          std::to_string(choice.crfDefault) + ") or --bitrate"
                                    : "") +
                "\n";
    }
    return help;
}

std::string RefuseVideoCodec(const VideoCodecChoice& choice, const std::string& output, std::optional<int> crf,
                             const std::optional<std::string>& bitrate) {
    const std::string extension = LowerExtension(output);
    if (std::find(choice.containers.begin(), choice.containers.end(), extension) == choice.containers.end()) {
        std::string holders;
        for (const std::string& other : choice.containers) holders += (holders.empty() ? "" : ", ") + other;
        return WithArticle(extension.substr(1)) + " file cannot hold " + choice.description + " video (" + holders +
               " files can)";
    }
    // When both are given, --crf is the one named. Past this test a crf implies crfMost above 0,
    // so the range check below has a real upper end.
    if ((crf || bitrate) && choice.crfMost == 0) {
        return std::string(crf ? "--crf" : "--bitrate") + " is for " + RatedVideoCodecs() + ": " + choice.description +
               " has no rate control to set";
    }
    if (crf && (*crf < 0 || *crf > choice.crfMost)) {
        return "--crf " + std::to_string(*crf) + ": " + choice.description + " takes 0 to " +
               std::to_string(choice.crfMost) + " (lower is better)";
    }
    if (bitrate && ParseBitRate(*bitrate) == 0) {
        return "--bitrate " + *bitrate + ": give bits a second from 1k to 4000M, e.g. 8M, 2500k or 800000";
    }
    return "";
}

std::string RefuseVideoCanvas(const VideoCodecChoice& choice, int64_t width, int64_t height) {
    // Both sides must reach the minimum: 1920 x 100 fails the 256 x 120 of the DNxHR rows by
    // height alone.
    if (width >= choice.leastWidth && height >= choice.leastHeight) return "";
    return std::string(choice.description) + " takes pictures of at least " + std::to_string(choice.leastWidth) +
           " x " + std::to_string(choice.leastHeight) + " pixels, not the " + std::to_string(width) + " x " +
           std::to_string(height) + " canvas holding every frame";
}

std::string WithArticle(const std::string& name) {
    const auto vowel = [](char c) { return std::strchr("aeiouAEIOU", c) != nullptr; };
    // The first letter is left out of this test: mp4 has no vowel after it, so it is spelt and its
    // m takes "an", while the o in mov gives "a mov".
    const bool spelt = !name.empty() && std::none_of(name.begin() + 1, name.end(), vowel);
    const bool an = !name.empty() && (vowel(name[0]) || (spelt && std::strchr("fhlmnrsxFHLMNRSX", name[0])));
    return (an ? "an " : "a ") + name;
}

int64_t ParseBitRate(const std::string& text) {
    size_t used = 0;
    double number = 0;
    try {
        number = std::stod(text, &used);
    } catch (const std::logic_error&) {
        // Both of std::stod's exceptions, for no number and for one out of range, derive from
        // logic_error.
        return 0;
    }
    // The number ends at used: "2500k" leaves "k", and "8 M" leaves " M", which is refused.
    const std::string unit = text.substr(used);
    double scale = 1;
    if (unit == "k" || unit == "K") {
        scale = 1e3;
    } else if (unit == "m" || unit == "M") {
        scale = 1e6;
    } else if (!unit.empty()) {
        return 0;
    }
    const double bits = std::round(number * scale);
    // The lower bound keeps 0 free to mean refused, and the upper keeps the cast in range;
    // infinity and NaN fail here too. "0.5k" gives 500, so 0.
    return bits >= 1000 && bits <= 4e9 ? static_cast<int64_t>(bits) : 0;
}

}  // namespace brevan::cli
