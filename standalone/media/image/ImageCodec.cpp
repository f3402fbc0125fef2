#include "standalone/media/image/ImageCodec.h"

#include <link.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/AddressRoom.h"
#include "standalone/media/image/PngFile.h"
#include "standalone/media/image/ToolModule.h"
#include "standalone/media/image/ToolPaths.h"

namespace brevan::cli {

namespace {

struct LoadedFormats {
    const FormatsModuleEntry* entry = nullptr;
    std::string error;
};

// What OpenImageIO's libraries map as they load (some 350 MiB), with room to spare,
// unless a program linked with them (a test) has them mapped already; and the threads
// a logging library among them starts then.
constexpr size_t FormatsModuleBytes = size_t{384} << 20;
constexpr int FormatsModuleThreads = 8;

bool OpenImageIoIsLoaded() {
    return ::dl_iterate_phdr(
               [](dl_phdr_info* info, size_t, void*) {
                   return info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "libOpenImageIO.so") != nullptr
                              ? 1
                              : 0;
               },
               nullptr) != 0;
}

// Loaded once, on first need, and kept for the rest of the run. Its libraries end the
// process, or hang, when they cannot start a thread, which a limit on the address
// space makes likely: under one the run is out of memory unless there is room for them
// now, and OpenImageIO keeps to the calling thread rather than start a pool later.
const LoadedFormats& Formats() {
    static LoadedFormats loaded;
    static std::once_flag once;
    std::call_once(once, [] {
        const size_t bytes = OpenImageIoIsLoaded() ? 0 : FormatsModuleBytes;
        if (!platform::RoomInAddressSpace(bytes, FormatsModuleThreads)) throw std::bad_alloc();
        if (platform::AddressSpaceIsLimited()) ::setenv("OPENIMAGEIO_THREADS", "1", 0);
        loaded.entry = LoadModuleEntry<FormatsModuleEntry>(BesideToolOr(BREVAN_FORMATS_PATH), FormatsModuleSymbol,
                                                           FormatsModuleVersion, "the image formats module",
                                                           &loaded.error);
    });
    return loaded;
}

// Why path cannot be read as an image file, or "" when it is a regular file. A
// device or a FIFO would make the format probe read forever or block on opening.
std::string NotARegularFile(const std::string& path) {
    struct stat about {};
    if (::stat(path.c_str(), &about) != 0) {
        if (errno == ENOENT) return "no such file";
        if (errno == ELOOP) return "a loop of symbolic links";
        std::string why = std::strerror(errno);
        if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
        return why;
    }
    if (S_ISREG(about.st_mode)) return "";
    if (S_ISDIR(about.st_mode)) return "a directory, not an image file";
    if (S_ISFIFO(about.st_mode)) return "a pipe or FIFO, not a regular file";
    if (S_ISCHR(about.st_mode) || S_ISBLK(about.st_mode)) return "a device, not a regular file";
    return "not a regular file";
}

}  // namespace

std::unique_ptr<ImageFileReader> OpenImageFile(const std::string& path, std::string* error, const ReadLimits& limits) {
    *error = NotARegularFile(path);
    if (!error->empty()) return nullptr;
    if (HasPngSignature(path)) return OpenPngFile(path, limits, error);
    const LoadedFormats& formats = Formats();
    if (formats.entry == nullptr) {
        *error = formats.error;
        return nullptr;
    }
    return formats.entry->openReader(path, limits, error);
}

std::unique_ptr<ImageFileWriter> CreateImageFile(const std::string& path, std::string* error) {
    if (HasPngName(path)) return CreatePngFile();
    const LoadedFormats& formats = Formats();
    if (formats.entry == nullptr) {
        *error = formats.error;
        return nullptr;
    }
    return formats.entry->createWriter(path, error);
}

bool DrawText(const TextRequest& request, int* width, std::string* error) {
    const LoadedFormats& formats = Formats();
    if (formats.entry == nullptr) {
        *error = formats.error;
        return false;
    }
    return formats.entry->drawText(request, width, error);
}

}  // namespace brevan::cli
