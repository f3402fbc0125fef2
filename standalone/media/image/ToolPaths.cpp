/*
 * Locates a module to load at run time by its file name, trying places relative to the running
 * executable before the path fixed at build time.
 */
#include "standalone/media/image/ToolPaths.h"

#include <filesystem>

namespace brevan::cli {

std::string BesideToolOr(const std::string& built) {
    const std::filesystem::path name = std::filesystem::path(built).filename();
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path directory = self.parent_path();
        // With /opt/bin/brevan running: /opt/bin/NAME, then /opt/lib/brevan/NAME.
        for (const std::filesystem::path& candidate :
             {directory / name, directory.parent_path() / InstalledModuleDirectory / name}) {
            if (std::filesystem::exists(candidate, error)) return candidate.string();
        }
    }
    return built;
}

}  // namespace brevan::cli
