/*
 * Sorts paths into video and other files by extension alone, without touching the disk.
 */
#include "standalone/media/video/MediaKind.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <string_view>

namespace brevan::cli {

std::string LowerExtension(const std::string& path) {
    // Only the last extension counts, and a name such as ".mov" with nothing before the dot has
    // none.
    std::string extension = std::filesystem::path(path).extension().string();
    // std::tolower is undefined for negative values, hence the unsigned char.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

bool IsVideoPath(const std::string& path) {
    static constexpr std::array<std::string_view, 8> videoExtensions = {".mov",  ".mp4", ".m4v", ".mkv",
                                                                        ".webm", ".avi", ".mxf", ".nut"};
    const std::string extension = LowerExtension(path);
    return std::find(videoExtensions.begin(), videoExtensions.end(), extension) != videoExtensions.end();
}

}  // namespace brevan::cli
