/*
 * Opens and creates image files, sending PNG to code called directly and other formats to a shared
 * module loaded when first needed. Reading chooses by the file's signature, writing by its name,
 * as a new file has no content to inspect. A run that handles only PNG files does not load the
 * module.
 */
#include "ImageCodec.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "PngFile.h"
#include "ToolPaths.h"

namespace brevan::cli {

namespace {

// After Formats() has run, one of the two is set: entry on success, error on failure.
struct LoadedFormats {
    const FormatsModuleEntry* entry = nullptr;
    std::string error;
};

// Loaded once, on first need, and kept for the rest of the run.
const LoadedFormats& Formats() {
    static LoadedFormats loaded;
    static std::once_flag once;
    // Threads that arrive during the first load wait for it. A failed load also counts as done, so
    // later calls get the same error without another attempt.
    std::call_once(once, [] {
        const std::string path = BesideToolOr(BREVAN_FORMATS_PATH);
        // RTLD_NOW makes an unresolved function fail here rather than in the middle of a run. The
        // handle is not closed, because entry points into the module.
        void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            const char* why = ::dlerror();
            loaded.error = "the image formats module " + path + " cannot be loaded: " + (why ? why : "unknown error");
            return;
        }
        using EntryFunction = const FormatsModuleEntry* (*)();
        auto function = reinterpret_cast<EntryFunction>(::dlsym(module, FormatsModuleSymbol));
        const FormatsModuleEntry* entry = function != nullptr ? function() : nullptr;
        // The version is compared before the entry's functions are used, since a mismatched table
        // could not be called correctly.
        if (entry == nullptr || entry->version != FormatsModuleVersion) {
            loaded.error = "the image formats module " + path + " is not the one this tool was built with";
            return;
        }
        loaded.entry = entry;
    });
    return loaded;
}

}  // namespace

std::unique_ptr<ImageFileReader> OpenImageFile(const std::string& path, std::string* error) {
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) {
        *error = "no such file";
        return nullptr;
    }
    if (HasPngSignature(path)) return OpenPngFile(path, error);
    const LoadedFormats& formats = Formats();
    if (formats.entry == nullptr) {
        *error = formats.error;
        return nullptr;
    }
    return formats.entry->openReader(path, error);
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

}  // namespace brevan::cli
