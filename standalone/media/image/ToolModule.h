// The tool's optional modules (image formats, video, preview): loaded with dlopen only
// when needed, each exporting one function that returns its table of entry points.
#pragma once

#include <string>

namespace brevan::cli {

// The function exported under symbol by the module at path, or nullptr with *error
// naming what (e.g. "the video module") and why.
void* FindModuleFunction(const std::string& path, const char* symbol, const std::string& what, std::string* error);

// The entry table of the module at path, checked to be of the version this tool was
// built with; nullptr with *error set when it cannot be had.
template <class Entry>
const Entry* LoadModuleEntry(const std::string& path, const char* symbol, int version, const std::string& what,
                             std::string* error) {
    void* function = FindModuleFunction(path, symbol, what, error);
    if (function == nullptr) return nullptr;
    using EntryFunction = const Entry* (*)();
    const Entry* entry = reinterpret_cast<EntryFunction>(function)();
    if (entry == nullptr || entry->version != version) {
        *error = what + " " + path + " is not the one this tool was built with";
        return nullptr;
    }
    return entry;
}

}  // namespace brevan::cli
