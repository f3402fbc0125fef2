// Files written under a temporary name beside their final one and renamed over it once
// complete, so the final name only ever holds a whole file.
#pragma once

#include <sys/types.h>

#include <string>

namespace brevan::cli {

// A temporary file for finalPath, created at once in finalPath's directory: under a
// name no other user can guess, exclusively (never an existing file, never through a
// symbolic link), with the permissions the umask leaves. Removed unless committed.
// Its name starts with a dot and the final name (shortened to keep within the file
// system's limit) and tells the host and process that made it, so that a later run
// can remove those of a process that died (see RemoveStaleTemporaries).
// Throws ToolError naming finalPath when the file cannot be made.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& finalPath);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return path_; }
    // Renames the file over the final name: refused when the final name is a directory,
    // or when the temporary name no longer holds the file made here. Throws ToolError.
    void commit();

private:
    std::string finalPath_;
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool committed_ = false;
};

// Removes, in directory, the temporaries this tool left there from processes of this
// host that no longer run (killed before they could clean up), and only those the
// user running it owns. Called the first time a run writes into a directory.
void RemoveStaleTemporaries(const std::string& directory);

// For a run that is interrupted: removes the temporary files of every write in
// progress, and from then on no new one is made (a TemporaryFile then throws).
void RemovePendingFiles();

}  // namespace brevan::cli
