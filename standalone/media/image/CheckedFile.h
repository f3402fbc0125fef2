// A file written through a descriptor that keeps its first failure: some image
// writers ignore a short write and report success over a cut-off file, and some leave
// the process on one. Writes are reported whole to the writer; error() tells, once the
// file is closed, whether all of them reached the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brevan::cli {

class CheckedFile {
public:
    // Opens path, which must exist (every file the tool writes is made first, exclusively,
    // as a TemporaryFile), truncated and never through a symbolic link. Not creating it
    // means a temporary that an interrupt has just removed is not made again behind it.
    explicit CheckedFile(const std::string& path);
    ~CheckedFile();
    CheckedFile(const CheckedFile&) = delete;
    CheckedFile& operator=(const CheckedFile&) = delete;

    bool opened() const { return fd_ >= 0; }
    // Syncs, so that a disk that fills up late says so here, then closes.
    void close();
    void write(const void* bytes, size_t size, int64_t offset);
    // Bytes read at offset, 0 at the end or on a failure.
    size_t read(void* bytes, size_t size, int64_t offset) const;
    // One past the last byte written.
    int64_t size() const { return end_; }

    // errno of the first failure, or 0.
    int error() const { return error_; }
    std::string message() const;

private:
    void Fail(int error);
    int fd_ = -1;
    int error_ = 0;
    int64_t end_ = 0;
};

}  // namespace brevan::cli
