/*
 * Refuses an output path that would overwrite an input or that names a directory, by throwing
 * UsageError. Each path is reduced to a FileIdentity, and two files match by resolved path or by
 * device and inode. The single check compares two identities directly, while the list check
 * indexes the inputs once and looks each output up.
 */
#include "standalone/frames/OutputChecks.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "standalone/frames/ParameterOptions.h"

namespace brevan::cli {

namespace {

namespace fs = std::filesystem;

// How one file is known: its resolved path, and its device and inode when it exists.
struct FileIdentity {
    std::string resolved;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
};

// weakly_canonical resolves the part of the path that exists, so an output not yet made can still
// be compared. If it fails, the absolute path is tidied as text alone. stat follows symbolic
// links, so a link has its target's inode.
FileIdentity IdentityOf(const std::string& path) {
    FileIdentity identity;
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
    identity.resolved = error ? fs::absolute(path, error).lexically_normal().string() : resolved.string();
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        identity.exists = true;
        identity.device = status.st_dev;
        identity.inode = status.st_ino;
    }
    return identity;
}

bool Same(const FileIdentity& a, const FileIdentity& b) {
    if (a.resolved == b.resolved) return true;
    // Both must exist: two missing files have the same zero device and inode.
    return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
}

[[noreturn]] void Refuse(const std::string& input, const std::string& output) {
    throw UsageError("the output " + output + " is the same file as the input " + input +
                     ": refusing to write over the input (choose another output name)");
}

}  // namespace

bool IsSameFile(const std::string& a, const std::string& b) { return Same(IdentityOf(a), IdentityOf(b)); }

void RefuseOutputOverInput(const std::string& input, const std::string& output) {
    if (IsSameFile(input, output)) Refuse(input, output);
}

void RefuseOutputsOverInputs(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
    std::map<std::string, const std::string*> byPath;
    std::map<std::pair<dev_t, ino_t>, const std::string*> byInode;
    for (const std::string& input : inputs) {
        const FileIdentity identity = IdentityOf(input);
        // emplace keeps the first input of a duplicated path. The maps point into inputs, which
        // outlives them here.
        byPath.emplace(identity.resolved, &input);
        if (identity.exists) byInode.emplace(std::make_pair(identity.device, identity.inode), &input);
    }
    for (const std::string& output : outputs) {
        const FileIdentity identity = IdentityOf(output);
        if (const auto found = byPath.find(identity.resolved); found != byPath.end()) Refuse(*found->second, output);
        if (!identity.exists) continue;
        const auto found = byInode.find(std::make_pair(identity.device, identity.inode));
        if (found != byInode.end()) Refuse(*found->second, output);
    }
}

void RefuseDirectoryAsOutput(const std::string& output) {
    std::error_code error;
    const bool named = !output.empty() && output.back() == '/';
    // The error_code form returns false for a path that cannot be examined instead of throwing.
    if (named || fs::is_directory(output, error)) {
        const std::string directory = named ? output : output + "/";
        throw UsageError("cannot write " + output + ": " +
                         (named ? "that is the name of a directory" : "it is a directory") +
                         " (give the output a file name, e.g. " + directory + "result.png)");
    }
}

}  // namespace brevan::cli
