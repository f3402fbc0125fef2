// The built filter loaded as a frei0r host loads it: by dlopen, entry points by name.
#pragma once

#include <dlfcn.h>

#include <memory>
#include <string>

#include "frei0r/Frei0rApi.h"

namespace brevan::frei0r::test {

// Load opens the library and fills one pointer per entry point, and Frei0rInstance then makes its
// calls through those pointers. The struct owns the library handle, so the pointers and any
// instance built from them are usable only while it lives. Load calls no entry point itself, which
// leaves init and deinit to the caller.
struct Frei0rModule {
    void* library = nullptr;
    // decltype takes the signature from the API header without evaluating the name, so the test
    // needs no link-time definition of these functions.
    decltype(&f0r_init) init = nullptr;
    decltype(&f0r_deinit) deinit = nullptr;
    decltype(&f0r_get_plugin_info) getPluginInfo = nullptr;
    decltype(&f0r_get_param_info) getParamInfo = nullptr;
    decltype(&f0r_construct) construct = nullptr;
    decltype(&f0r_destruct) destruct = nullptr;
    decltype(&f0r_set_param_value) setParamValue = nullptr;
    decltype(&f0r_get_param_value) getParamValue = nullptr;
    decltype(&f0r_update) update = nullptr;

    ~Frei0rModule() {
        if (library != nullptr) dlclose(library);
    }

    // Null, with the reason in error, when the module or one of its entry points is missing.
    static std::unique_ptr<Frei0rModule> Load(const std::string& path, std::string* error) {
        auto module = std::make_unique<Frei0rModule>();
        // RTLD_NOW makes an unresolved symbol fail here instead of at its first call; RTLD_LOCAL
        // keeps the module's symbols out of the lookup for libraries loaded later.
        module->library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module->library == nullptr) {
            *error = dlerror();
            return nullptr;
        }
        bool complete = true;
        auto find = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(module->library, name));
            // Appends and carries on, so one failed load names every missing entry point.
            if (function == nullptr) {
                *error += std::string(name) + " is not exported. ";
                complete = false;
            }
        };
        find(module->init, "f0r_init");
        find(module->deinit, "f0r_deinit");
        find(module->getPluginInfo, "f0r_get_plugin_info");
        find(module->getParamInfo, "f0r_get_param_info");
        find(module->construct, "f0r_construct");
        find(module->destruct, "f0r_destruct");
        find(module->setParamValue, "f0r_set_param_value");
        find(module->getParamValue, "f0r_get_param_value");
        find(module->update, "f0r_update");
        // When incomplete, the local module is destroyed on return, which closes the library
        // again.
        return complete ? std::move(module) : nullptr;
    }
};

// An instance destroyed with its scope.
class Frei0rInstance {
public:
    Frei0rInstance(const Frei0rModule& module, unsigned width, unsigned height)
        : module_(module), instance_(module.construct(width, height)) {}
    ~Frei0rInstance() {
        if (instance_ != nullptr) module_.destruct(instance_);
    }
    // A copy would hold the same handle and destruct it twice.
    Frei0rInstance(const Frei0rInstance&) = delete;
    Frei0rInstance& operator=(const Frei0rInstance&) = delete;

    f0r_instance_t get() const { return instance_; }
    // The argument's type picks the overload, and it must match the parameter's type at that index
    // because the entry point receives only an untyped address.
    void set(int index, double value) const { module_.setParamValue(instance_, &value, index); }
    void set(int index, f0r_param_position_t value) const { module_.setParamValue(instance_, &value, index); }
    void set(int index, f0r_param_color_t value) const { module_.setParamValue(instance_, &value, index); }
    double getDouble(int index) const {
        // frei0r doubles run from 0 to 1, so a -1 coming back shows that nothing was written.
        double value = -1;
        module_.getParamValue(instance_, &value, index);
        return value;
    }
    f0r_param_position_t getPosition(int index) const {
        f0r_param_position_t value{-1, -1};
        module_.getParamValue(instance_, &value, index);
        return value;
    }
    f0r_param_color_t getColor(int index) const {
        f0r_param_color_t value{-1, -1, -1};
        module_.getParamValue(instance_, &value, index);
        return value;
    }

private:
    // Held by reference: the module must outlive the instance, whose destructor calls through it.
    const Frei0rModule& module_;
    f0r_instance_t instance_;
};

}  // namespace brevan::frei0r::test
