#include "standalone/media/image/ToolModule.h"

#include <dlfcn.h>

#include <cstring>
#include <new>

#include "platform/AddressRoom.h"

namespace brevan::cli {

void* FindModuleFunction(const std::string& path, const char* symbol, const std::string& what, std::string* error) {
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* why = ::dlerror();
        // A library that cannot be mapped under a limit on the address space: the run is
        // out of memory, not the module broken.
        if (why != nullptr && std::strstr(why, "failed to map segment") != nullptr && platform::AddressSpaceIsLimited())
            throw std::bad_alloc();
        *error = what + " " + path + " cannot be loaded: " + (why ? why : "unknown error");
        return nullptr;
    }
    void* function = ::dlsym(module, symbol);
    if (function == nullptr) *error = what + " " + path + " is not the one this tool was built with";
    return function;
}

}  // namespace brevan::cli
