/*
 * The link /proc/self/exe gives the executable's real location, so a tool started through a
 * symlink still looks beside its binary; a failed lookup falls back to built.
 */
#include "ToolPaths.h"

#include <filesystem>

namespace brevan::cli {

std::string BesideToolOr(const std::string& built) {
    const std::filesystem::path path(built);
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path beside = self.parent_path() / path.filename();
        if (std::filesystem::exists(beside, error)) return beside.string();
    }
    return built;
}

}  // namespace brevan::cli
