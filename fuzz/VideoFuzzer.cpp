// The video reader fuzzed: bytes held as a file in memory (a memfd, opened by its
// /proc/self/fd name) and read as `brevan render` reads a video input: opened within
// the tool's limits, its frames counted from its packets, and frames decoded in order,
// each converted into a layer at the stream's own depth. The bytes are the whole
// container. A reader may refuse any file, or fail at any frame, saying why; it may not
// crash, read or write out of bounds, leak, hang, hand out a picture past the limits or
// of a size other than its header's, or allocate for a size it has only been told
// (libFuzzer's memory limits report that).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "standalone/media/image/ImageFile.h"
#include "standalone/media/video/VideoCodec.h"

namespace {

using namespace brevan;
using namespace brevan::cli;

// The limits a run with --max-pixels 1048576 --max-memory 64M would give a frame.
constexpr uint64_t MaxPixels = uint64_t{1} << 20;
constexpr uint64_t MaxBytes = uint64_t{64} << 20;
// Frames decoded of one input: enough to pass a decoder's delay and its references.
constexpr int64_t MaxFrames = 48;

struct MemoryFile {
    int fd = ::memfd_create("brevan-fuzz-video", MFD_CLOEXEC);
    ~MemoryFile() {
        if (fd >= 0) ::close(fd);
    }
};

[[noreturn]] void Finding(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const MemoryFile file;
    if (file.fd < 0) std::abort();
    for (size_t written = 0; written < size;) {
        const ssize_t done = ::write(file.fd, data + written, size - written);
        if (done <= 0) std::abort();
        written += static_cast<size_t>(done);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(file.fd);
    std::string why;
    const std::unique_ptr<VideoReader> reader = OpenVideoFile(path, &why, ReadLimits{MaxPixels, MaxBytes});
    if (!reader) {
        if (why.empty()) Finding("a refusal that says nothing");
        return 0;
    }
    const VideoHeader& header = reader->header();
    if (header.width <= 0 || header.height <= 0) return 0;  // the tool refuses it before decoding
    if (static_cast<uint64_t>(header.width) * static_cast<uint64_t>(header.height) > MaxPixels) {
        Finding("a video of " + std::to_string(header.width) + " x " + std::to_string(header.height) +
                " opened past the limits");
    }
    for (int64_t frame = 1; frame <= MaxFrames; ++frame) {
        const std::unique_ptr<VideoFrame> picture = reader->next();
        if (!picture) {
            if (!reader->error().empty() && reader->failedFrame() != frame) {
                Finding("frame " + std::to_string(frame) + " failed, reported as frame " +
                        std::to_string(reader->failedFrame()));
            }
            break;
        }
        const FileHeader& layer = picture->header();
        if (layer.width != header.width || layer.height != header.height) {
            Finding("a frame of " + std::to_string(layer.width) + " x " + std::to_string(layer.height) +
                    " in a video of " + std::to_string(header.width) + " x " + std::to_string(header.height));
        }
        try {
            ReadLayerImage(*picture, path, std::nullopt, MaxPixels, MaxBytes);
        } catch (const ToolError& error) {
            const std::string message = error.what();
            if (message.rfind("cannot read " + path + ": ", 0) != 0) {
                Finding("a refusal that does not name the file: " + message);
            }
        }
    }
    return 0;
}
