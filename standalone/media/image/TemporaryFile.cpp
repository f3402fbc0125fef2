/*
 * Writes a file under a temporary name beside its destination and renames it into place on commit.
 * The constructor creates the empty file and records its name in a set shared under one mutex; the
 * destructor removes it unless it was committed. An interrupt empties that set, deletes the files
 * in it and stops new ones from being made. The names carry host and process, so a later run can
 * find and delete what a dead process left behind.
 */
#include "standalone/media/image/TemporaryFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "standalone/media/image/ImageFile.h"

namespace brevan::cli {

namespace {

constexpr const char* Marker = ".brevan-";
constexpr size_t RandomLetters = 12;
constexpr size_t MaxName = NAME_MAX;

// Guards the files being written, whether the run was interrupted, and the
// directories already cleaned of stale temporaries.
std::mutex pendingMutex;
std::set<std::string> pendingFiles;
bool interrupted = false;
std::set<std::string> cleanedDirectories;

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    std::string host = name;
    for (char& c : host) {
        // A host "node1.lab" becomes "node1_lab", so that TemporaryOwner can split the fields at
        // their dots.
        if (c == '/' || c == '.') c = '_';  // the name's fields are separated by dots
    }
    return host;
}

std::string RandomName() {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[RandomLetters];
    size_t got = 0;
    // getrandom may return fewer bytes than asked for or be cut short by a signal, so it is called
    // until the array is full.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::system_category());
        got += static_cast<size_t>(n);
    }
    std::string name;
    for (unsigned char b : bytes) name += letters[b % (sizeof letters - 1)];
    return name;
}

std::string DirectoryOf(const std::string& path) {
    const std::string directory = std::filesystem::path(path).parent_path().string();
    return directory.empty() ? "." : directory;
}

// ".NAME.brevan-HOST.PID.RANDOM", NAME cut so the whole fits a directory entry.
std::string TemporaryName(const std::string& finalName, const std::string& host) {
    const std::string tail = std::string(Marker) + host + "." + std::to_string(::getpid()) + "." + RandomName();
    // For "out.png", host "node1" and process 4321 the tail takes 31 bytes; with a NAME_MAX of 255
    // that leaves 223 for the name after the leading dot.
    const size_t room = MaxName > tail.size() + 1 ? MaxName - tail.size() - 1 : 0;
    return "." + finalName.substr(0, room) + tail;
}

// The process a temporary's name tells, when it is one of this tool's on this host.
bool TemporaryOwner(const std::string& name, const std::string& host, pid_t* pid) {
    // Parsed from the right, because the final name in front may itself contain dots or the
    // marker, while the fields after the last marker cannot.
    const size_t marker = name.rfind(Marker);
    if (name.empty() || name[0] != '.' || marker == std::string::npos) return false;
    const std::string fields = name.substr(marker + std::strlen(Marker));
    const size_t last = fields.rfind('.');
    if (last == std::string::npos || fields.size() - last - 1 != RandomLetters) return false;
    const size_t before = fields.rfind('.', last - 1);
    if (before == std::string::npos || fields.substr(0, before) != host) return false;
    const std::string digits = fields.substr(before + 1, last - before - 1);
    // Nine digits at most keep the number within a 32-bit pid_t, and stol cannot throw on it.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *pid = static_cast<pid_t>(std::stol(digits));
    return *pid > 0;
}

}  // namespace

// Deletes a file only if its name parses, it is a regular file of this user, and its process no
// longer exists. It takes no lock itself: the constructor calls it with pendingMutex held, and
// locking that again would deadlock.
void RemoveStaleTemporaries(const std::string& directory) {
    const std::string host = HostName();
    DIR* entries = ::opendir(directory.c_str());
    if (entries == nullptr) return;
    while (const dirent* entry = ::readdir(entries)) {
        pid_t pid = 0;
        if (!TemporaryOwner(entry->d_name, host, &pid) || pid == ::getpid()) continue;
        struct stat about {};
        // Links are not followed, so a symbolic link is judged as itself and fails the regular
        // file test below.
        if (::fstatat(::dirfd(entries), entry->d_name, &about, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(about.st_mode) || about.st_uid != ::geteuid()) continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to ask about
        ::unlinkat(::dirfd(entries), entry->d_name, 0);
    }
    ::closedir(entries);
}

TemporaryFile::TemporaryFile(const std::string& finalPath) : finalPath_(finalPath) {
    const std::filesystem::path target(finalPath);
    const std::string directory = DirectoryOf(finalPath);
    const std::string host = HostName();
    std::lock_guard<std::mutex> lock(pendingMutex);
    if (interrupted) throw ToolError("cannot write " + finalPath + ": the run was interrupted");
    // insert reports true only the first time a directory is seen, so each spelling of a path is
    // scanned once per run.
    if (cleanedDirectories.insert(directory).second) RemoveStaleTemporaries(directory);
    for (int attempt = 0;; ++attempt) {
        const std::string candidate = (target.parent_path() / TemporaryName(target.filename().string(), host)).string();
        // Made while the lock is held, so an interrupt never misses it.
        const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // O_EXCL refuses a name that exists, even as a link; each retry draws new random letters,
        // and the 101st collision is reported as an error.
        if (fd < 0 && errno == EEXIST && attempt < 100) continue;
        if (fd < 0) throw ToolError("cannot write " + finalPath + ": " + std::strerror(errno));
        struct stat about {};
        ::fstat(fd, &about);
        ::close(fd);
        // The descriptor is closed by now, so device and inode are kept for commit to tell whether
        // the name still leads to this file.
        device_ = about.st_dev;
        inode_ = about.st_ino;
        path_ = candidate;
        break;
    }
    pendingFiles.insert(path_);
}

TemporaryFile::~TemporaryFile() {
    std::lock_guard<std::mutex> lock(pendingMutex);
    // After RemovePendingFiles the path is no longer in the set, and after a commit it has been
    // renamed; neither case needs a removal.
    if (!committed_ && pendingFiles.count(path_) != 0) std::remove(path_.c_str());
    pendingFiles.erase(path_);
}

void TemporaryFile::commit() {
    struct stat about {};
    // lstat looks at the name itself, so a link to a directory passes here and rename replaces the
    // link.
    if (::lstat(finalPath_.c_str(), &about) == 0 && S_ISDIR(about.st_mode)) {
        throw ToolError("cannot write " + finalPath_ + ": it is a directory");
    }
    if (::lstat(path_.c_str(), &about) != 0 || !S_ISREG(about.st_mode) || about.st_dev != device_ ||
        about.st_ino != inode_) {
        throw ToolError("cannot write " + finalPath_ + ": its temporary file " + path_ +
                        " was replaced while it was written");
    }
    // Both names are in the same directory, so the rename replaces an existing file in one step
    // and readers see either the old or the new one. On failure committed_ stays false and the
    // destructor cleans up.
    if (::rename(path_.c_str(), finalPath_.c_str()) != 0) {
        throw ToolError("cannot write " + finalPath_ + ": " + std::strerror(errno));
    }
    committed_ = true;
}

void RemovePendingFiles() {
    std::lock_guard<std::mutex> lock(pendingMutex);
    // Set under the lock the constructor takes, so a thread waiting there throws instead of
    // creating a file after this sweep.
    interrupted = true;
    for (const std::string& path : pendingFiles) std::remove(path.c_str());
    pendingFiles.clear();
}

}  // namespace brevan::cli
