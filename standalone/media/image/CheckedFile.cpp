/*
 * Writes a file at given offsets and keeps the first error from opening, writing, syncing or
 * closing.
 */
#include "standalone/media/image/CheckedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace brevan::cli {

CheckedFile::CheckedFile(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) Fail(errno);
}

CheckedFile::~CheckedFile() { close(); }

// A second call after closing does nothing. A failed sync still goes on to close the descriptor.
void CheckedFile::close() {
    if (fd_ < 0) return;
    if (::fsync(fd_) != 0) Fail(errno);
    if (::close(fd_) != 0) Fail(errno);
    fd_ = -1;
}

void CheckedFile::write(const void* bytes, size_t size, int64_t offset) {
    const char* data = static_cast<const char*>(bytes);
    // Resumes after partial writes; once an error is recorded, later writes are skipped.
    for (size_t done = 0; done < size && fd_ >= 0 && error_ == 0;) {
        const ssize_t n = ::pwrite(fd_, data + done, size - done, offset + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so it is recorded as a full disk.
            Fail(n < 0 ? errno : ENOSPC);
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Advances even when the write failed.
    end_ = std::max(end_, offset + static_cast<int64_t>(size));
}

size_t CheckedFile::read(void* bytes, size_t size, int64_t offset) const {
    if (fd_ < 0) return 0;
    const ssize_t done = ::pread(fd_, bytes, size, offset);
    return done > 0 ? static_cast<size_t>(done) : 0;
}

std::string CheckedFile::message() const { return std::error_code(error_, std::system_category()).message(); }

void CheckedFile::Fail(int error) {
    if (error_ == 0) error_ = error != 0 ? error : EIO;
}

}  // namespace brevan::cli
