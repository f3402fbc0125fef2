/*
 * Splits a path with a frame placeholder into the text around it, and turns frame numbers into
 * file names and back. The constructor does the split once; fileFor joins the pieces around a
 * padded number, and framesOnDisk goes the other way, taking a name only when fileFor would write
 * the same one. ParseFrameList reads the frames asked for. It shares ParseCount with the directory
 * scan, so both accept the same range of numbers.
 */
#include "standalone/frames/FramePattern.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>

#include "standalone/frames/ParameterOptions.h"

namespace brevan::cli {

namespace {

constexpr int64_t MaxFrame = 1000000000;  // frame * time step stays a 32-bit host time
// Counted before repeats are removed, so it bounds the memory the list takes while it is built.
constexpr size_t MaxFrameCount = 10000000;
constexpr int MaxDigits = 18;  // the widest frame number, 10^18 - 1, fits 64 bits

// from_chars must use up the whole text, so "12a" and " 12" fail, and "-5" parses but falls to the
// range test. *value may have been written even when the result is false.
bool ParseCount(const std::string& text, int64_t* value) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    const auto result = std::from_chars(begin, end, *value);
    return !text.empty() && result.ec == std::errc() && result.ptr == end && *value >= 0 && *value <= MaxFrame;
}

}  // namespace

FramePattern::FramePattern(const std::string& path) : text_(path) {
    // Only the file name is searched: a '#' or "%d" in a directory's name stays literal.
    const size_t nameStart = path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1;
    for (size_t i = nameStart; i < path.size(); ++i) {
        if (path[i] == '#') {
            size_t end = i;
            while (end < path.size() && path[end] == '#') ++end;
            // The first placeholder wins and later ones stay literal: "a.##.b#" gives the prefix
            // "a.", two digits and the suffix ".b#".
            sequence_ = true;
            prefix_ = path.substr(0, i);
            suffix_ = path.substr(end);
            digits_ = static_cast<int>(end - i);
            return;
        }
        if (path[i] == '%') {
            size_t end = i + 1;
            while (end < path.size() && std::isdigit(static_cast<unsigned char>(path[end]))) ++end;
            if (end < path.size() && path[end] == 'd') {
                const std::string width = path.substr(i + 1, end - i - 1);
                if (!width.empty() && width[0] != '0') continue;  // only %d and %0Nd, never space padding
                sequence_ = true;
                prefix_ = path.substr(0, i);
                suffix_ = path.substr(end + 1);
                digits_ = 1;
                if (!width.empty()) {
                    const auto parsed = std::from_chars(width.data(), width.data() + width.size(), digits_);
                    if (parsed.ec != std::errc() || digits_ > MaxDigits) {
                        throw UsageError("the frame pattern " + path + " asks for frame numbers of " + width.substr(1) +
                                         " digits; at most " + std::to_string(MaxDigits) + " are possible");
                    }
                    // "%00d" parses to 0 digits and is treated as %d.
                    digits_ = std::max(digits_, 1);
                }
                return;
            }
        }
    }
}

std::string FramePattern::fileFor(int64_t frame) const {
    if (!sequence_) return text_;
    std::string number = std::to_string(frame);
    // The width is a minimum: with four digits, 7 becomes "0007" and 12345 stays as it is.
    if (static_cast<int>(number.size()) < digits_) number.insert(0, digits_ - number.size(), '0');
    return prefix_ + number + suffix_;
}

std::vector<int64_t> FramePattern::framesOnDisk() const {
    std::vector<int64_t> frames;
    if (!sequence_) return frames;
    const size_t slash = prefix_.find_last_of('/');
    // The slash is kept, so a pattern directly under the root scans "/" and not an empty path.
    const std::string directory = slash == std::string::npos ? "." : prefix_.substr(0, slash + 1);
    const std::string namePrefix = slash == std::string::npos ? prefix_ : prefix_.substr(slash + 1);
    std::error_code error;
    // A directory that cannot be read ends the loop without throwing, leaving the frames found so
    // far.
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // At least one character must remain between prefix and suffix. Without this, "shot.exr"
        // would pass both comparisons for "shot.#.exr", its dot counted twice, and the length
        // below would wrap around.
        if (name.size() <= namePrefix.size() + suffix_.size()) continue;
        if (name.compare(0, namePrefix.size(), namePrefix) != 0) continue;
        if (name.compare(name.size() - suffix_.size(), suffix_.size(), suffix_) != 0) continue;
        const std::string digits = name.substr(namePrefix.size(), name.size() - namePrefix.size() - suffix_.size());
        if (!std::all_of(digits.begin(), digits.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            continue;
        int64_t frame = 0;
        // Only names the pattern itself would write: "0012" matches ####, "12" does not.
        if (ParseCount(digits, &frame) && fileFor(frame) == prefix_ + digits + suffix_) frames.push_back(frame);
    }
    std::sort(frames.begin(), frames.end());
    return frames;
}

std::vector<int64_t> ParseFrameList(const std::string& text) {
    std::vector<int64_t> frames;
    size_t begin = 0;
    // With <=, an empty text or a trailing comma yields one empty item, which is refused below.
    while (begin <= text.size()) {
        const size_t comma = std::min(text.find(',', begin), text.size());
        const std::string item = text.substr(begin, comma - begin);
        const size_t dash = item.find('-');
        int64_t first = 0, last = 0;
        // A single frame becomes a range of one through the comma expression. The first dash
        // splits, so "1-2-3" leaves "2-3" as the end, which ParseCount refuses.
        const bool ok = dash == std::string::npos
                            ? ParseCount(item, &first) && ((last = first), true)
                            : ParseCount(item.substr(0, dash), &first) && ParseCount(item.substr(dash + 1), &last);
        if (!ok || last < first) {
            throw UsageError("--frames " + text + ": \"" + item +
                             "\" is not a frame or a range FIRST-LAST of frames 0 to 1000000000");
        }
        // last - first is one less than the range's length, hence >=: "0-9999999" just fits,
        // "0-10000000" does not. Tested before the loop, so a huge range allocates nothing.
        if (frames.size() + static_cast<size_t>(last - first) >= MaxFrameCount) {
            throw UsageError("--frames " + text + ": more than " + std::to_string(MaxFrameCount) + " frames");
        }
        for (int64_t f = first; f <= last; ++f) frames.push_back(f);
        begin = comma + 1;
    }
    std::sort(frames.begin(), frames.end());
    // unique drops only neighbouring repeats, so the sort has to come first.
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    return frames;
}

std::string Counted(size_t count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace brevan::cli
