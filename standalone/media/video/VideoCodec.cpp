#include "standalone/media/video/VideoCodec.h"

#include <filesystem>
#include <mutex>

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
    std::call_once(once, [] {
        loaded.entry = LoadModuleEntry<VideoModuleEntry>(BesideToolOr(BREVAN_VIDEO_PATH), VideoModuleSymbol,
                                                         VideoModuleVersion, "the video module", &loaded.error);
    });
    return loaded;
}

}  // namespace

std::vector<std::string> VideoCodecNames() { return {"prores", "ffv1", "vp9", "h264"}; }

std::string DefaultVideoCodec(const std::string& path) {
    const std::string extension = LowerExtension(path);
    if (extension == ".mov") return "prores";
    if (extension == ".mp4" || extension == ".m4v") return "h264";
    if (extension == ".webm") return "vp9";
    if (extension == ".mkv" || extension == ".avi" || extension == ".nut") return "ffv1";
    return "";
}

std::unique_ptr<VideoReader> OpenVideoFile(const std::string& path, std::string* error, const ReadLimits& limits) {
    std::error_code ignored;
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
    if (video.entry == nullptr) return video.error;
    return video.entry->checkOutput(path, codec);
}

}  // namespace brevan::cli
