// The plug-in module, loaded at run time: the one thing sessions share.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "host/HostInterface.h"

namespace brevan::hostemu {

// Move-only; unloads in its destructor.
class PluginModule {
public:
    // Loads path and looks up "EntryPointFunc". On failure returns nullptr and, when
    // error is given, says why.
    static std::unique_ptr<PluginModule> Load(const std::string& path, std::string* error = nullptr);
    ~PluginModule();
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    PF_EntryPointFunc entry() const { return entry_; }
    const std::string& path() const { return path_; }

private:
    PluginModule(void* library, PF_EntryPointFunc entry, std::string path)
        : library_(library), entry_(entry), path_(std::move(path)) {}
    void* library_ = nullptr;
    PF_EntryPointFunc entry_ = nullptr;
    std::string path_;
};

}  // namespace brevan::hostemu
