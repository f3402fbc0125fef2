/*
 * Loads the plug-in library and finds its entry point, tying the library's lifetime to the
 * returned object.
 */
#include "standalone/hostemu/PluginModule.h"

#include <dlfcn.h>

namespace brevan::hostemu {

std::unique_ptr<PluginModule> PluginModule::Load(const std::string& path, std::string* error) {
    // RTLD_NOW makes unresolved functions fail here rather than in mid-render.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        if (error != nullptr) *error = dlerror();
        return nullptr;
    }
    void* symbol = dlsym(library, "EntryPointFunc");
    if (symbol == nullptr) {
        if (error != nullptr) *error = path + ": no EntryPointFunc";
        dlclose(library);
        return nullptr;
    }
    return std::unique_ptr<PluginModule>(new PluginModule(library, reinterpret_cast<PF_EntryPointFunc>(symbol), path));
}

// Sessions call through entry() and declared definitions point into the library, so neither may be
// used after this.
PluginModule::~PluginModule() {
    if (library_ != nullptr) dlclose(library_);
}

}  // namespace brevan::hostemu
