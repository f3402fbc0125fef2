// The file readers fuzzed: bytes stored as an image file and read as the tool reads a
// layer, within the tool's own limits on pixels and memory. The first byte picks the
// file's extension (PNG is known by its signature, whatever the name; the other formats
// go through the formats module), the second the render depth; the rest is the file.
// A reader may refuse any file, naming it; it may not crash, read or write out of
// bounds, leak, hang, or allocate for a size it has only been told (libFuzzer's memory
// limits report that).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "standalone/media/image/ImageFile.h"
#include "tests/support/TempDir.h"

namespace {

using namespace brevan;
using namespace brevan::cli;

// The limits a run with --max-pixels 1048576 --max-memory 64M would give a frame.
constexpr uint64_t MaxPixels = uint64_t{1} << 20;
constexpr uint64_t MaxBytes = uint64_t{64} << 20;

constexpr const char* Extensions[] = {"png", "tif", "exr", "jpg", "bmp", "tga", "hdr", "ppm"};

std::optional<brevan::test::TempDir> directory;  // made at start, removed at exit

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    directory.emplace("fuzz-files");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const char* extension = Extensions[data[0] % (sizeof Extensions / sizeof Extensions[0])];
    std::optional<PixelDepth> depth;
    switch (data[1] % 4) {
        case 1: depth = PixelDepth::Depth8; break;
        case 2: depth = PixelDepth::Depth16; break;
        case 3: depth = PixelDepth::Depth32; break;
        default: break;
    }
    const std::string path = directory->file(std::string("in.") + extension);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (std::fwrite(data + 2, 1, size - 2, file) != size - 2 || std::fclose(file) != 0) std::abort();
    try {
        const ReadImage read = ReadLayerImage(path, depth, MaxPixels, MaxBytes);
        if (read.image.width() <= 0 || read.image.height() <= 0 ||
            static_cast<uint64_t>(read.image.width()) * static_cast<uint64_t>(read.image.height()) > MaxPixels) {
            std::fprintf(stderr, "a layer of %d x %d pixels was read past the limits\n", read.image.width(),
                         read.image.height());
            std::abort();
        }
    } catch (const ToolError& error) {
        const std::string message = error.what();
        if (message.rfind("cannot read " + path + ": ", 0) != 0) {
            std::fprintf(stderr, "a refusal that does not name the file: %s\n", message.c_str());
            std::abort();
        }
    }
    std::remove(path.c_str());
    return 0;
}
