/*
 * Connects the tool to the video module. Each function that opens, creates or checks a video goes
 * through Video(), which loads the module's entry table on first need, and then calls the table's
 * function pointer. When loading fails, the stored message becomes that function's own error.
 * Codec names and defaults come from VideoCodecChoices instead, so asking for them loads nothing.
 */
#include "standalone/media/video/VideoCodec.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "standalone/media/video/CodecChoice.h"
#include "standalone/media/video/MediaKind.h"
#include "standalone/media/image/ToolModule.h"
#include "standalone/media/image/ToolPaths.h"

namespace brevan::cli {

namespace {

struct LoadedVideo {
    const VideoModuleEntry* entry = nullptr;
    std::string error;
};

// Loaded once, on first need, and kept for the rest of the run.
const LoadedVideo& Video() {
    static LoadedVideo loaded;
    static std::once_flag once;
    // A load that returns null is final: the flag is set and later calls get the same error. One
    // that throws, as FindModuleFunction does when memory runs out, leaves the flag unset, so the
    // next call tries again.
    std::call_once(once, [] {
        loaded.entry = LoadModuleEntry<VideoModuleEntry>(BesideToolOr(BREVAN_VIDEO_PATH), VideoModuleSymbol,
                                                         VideoModuleVersion, "the video module", &loaded.error);
    });
    return loaded;
}

}  // namespace

std::vector<std::string> VideoCodecNames() {
    std::vector<std::string> names;
    for (const VideoCodecChoice& choice : VideoCodecChoices()) names.emplace_back(choice.name);
    return names;
}

std::string DefaultVideoCodec(const std::string& path) {
    const std::string extension = LowerExtension(path);
    for (const VideoCodecChoice& choice : VideoCodecChoices()) {
        if (std::find(choice.defaultFor.begin(), choice.defaultFor.end(), extension) != choice.defaultFor.end()) {
            return choice.name;
        }
    }
    return "";
}

std::unique_ptr<VideoReader> OpenVideoFile(const std::string& path, std::string* error, const ReadLimits& limits) {
    std::error_code ignored;
    // Tested before Video(), so a wrong path is reported as such without loading the module.
    if (!std::filesystem::exists(path, ignored)) {
        *error = "no such file";
        return nullptr;
    }
    if (std::filesystem::is_directory(path, ignored)) {
        *error = "it is a directory";
        return nullptr;
    }
    const LoadedVideo& video = Video();
    if (video.entry == nullptr) {
        *error = video.error;
        return nullptr;
    }
    return video.entry->openReader(path, limits, error);
}

std::unique_ptr<VideoWriter> CreateVideoFile(const std::string& codec, std::string* error) {
    const LoadedVideo& video = Video();
    if (video.entry == nullptr) {
        *error = video.error;
        return nullptr;
    }
    return video.entry->createWriter(codec, error);
}

std::string CheckVideoOutput(const std::string& path, const std::string& codec) {
    const LoadedVideo& video = Video();
    // A module that cannot be loaded counts as a reason against the output, since an empty string
    // would mean acceptance.
    if (video.entry == nullptr) return video.error;
    return video.entry->checkOutput(path, codec);
}

std::string CheckVideoAudio(const std::string& source, const std::string& path, AudioHandling handling) {
    const LoadedVideo& video = Video();
    if (video.entry == nullptr) return video.error;
    return video.entry->checkAudio(source, path, handling);
}

}  // namespace brevan::cli
