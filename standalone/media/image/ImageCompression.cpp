/*
 * Checks a compression name against the table row that the output path's extension picks, and
 * answers with an empty string or with a message listing what that format takes. The same row
 * drives the check and the wording, so a name added to it is accepted and listed at once. A path
 * that matches no row gets a message of its own.
 */
#include "standalone/media/image/ImageCompression.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

namespace brevan::cli {

namespace {

struct FormatCompressions {
    std::vector<std::string> extensions;
    const char* format;  // with its article
    std::vector<std::string> names;
    std::vector<std::string> levelled;  // those that take ":LEVEL"
};

const FormatCompressions Formats[] = {
    {{".exr"},
     "an OpenEXR",
     {"none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"},
     {"zips", "zip", "dwaa", "dwab"}},
    {{".tif", ".tiff"}, "a TIFF", {"none", "lzw", "zip", "packbits"}, {"zip"}},
};

std::string Joined(const std::vector<std::string>& names) {
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return list;
}

}  // namespace

std::string CheckImageCompression(const std::string& path, const std::string& name) {
    std::string extension = std::filesystem::path(path).extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const FormatCompressions& format : Formats) {
        if (std::find(format.extensions.begin(), format.extensions.end(), extension) == format.extensions.end()) {
            continue;
        }
        // For "zip:6" the base is "zip" and the level "6"; with no colon, substr takes the whole
        // name as the base.
        const size_t colon = name.find(':');
        const std::string base = name.substr(0, colon);
        const bool known = std::find(format.names.begin(), format.names.end(), base) != format.names.end();
        const std::string level = colon == std::string::npos ? "" : name.substr(colon + 1);
        const bool levelled = std::find(format.levelled.begin(), format.levelled.end(), base) != format.levelled.end();
        // No colon passes here with any base; after one, the base must take levels and one to four
        // digits must follow, so "zip:" and "zip:12345" are refused.
        const bool levelOk = colon == std::string::npos ||
                             (levelled && !level.empty() && level.size() <= 4 &&
                              std::all_of(level.begin(), level.end(), [](char c) { return std::isdigit(c) != 0; }));
        if (known && levelOk) return "";
        return std::string(format.format) + " file takes " + Joined(format.names) + " (" + Joined(format.levelled) +
               " with :LEVEL), not " + name;
    }
    return "--compression is for OpenEXR and TIFF outputs (.exr, .tif)";
}

}  // namespace brevan::cli
