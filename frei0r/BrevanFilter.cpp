// The frei0r entry points. Each instance holds its own settings and buffers, so hosts
// may run instances on several threads at once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "frei0r/FilterParameters.h"
#include "frei0r/FilterRender.h"
#include "frei0r/FilterThreads.h"
#include "frei0r/Frei0rApi.h"
#include "platform/MachineMemory.h"
#include "renderer/Version.h"

namespace {

using namespace brevan;
using namespace brevan::frei0r;

// The renderer addresses pixels as 16.16 fixed point, as the compositing host does, so
// no side may pass 32767 pixels: a larger frame is refused rather than rendered wrong.
constexpr unsigned int MaxSide = 32767;

struct Instance {
    Instance(int32_t w, int32_t h) : width(w), height(h), render(w, h) {}
    int32_t width;
    int32_t height;
    // A host may call one instance from several threads; its frames take turns.
    std::mutex mutex;
    FilterValues values = DefaultFilterValues();
    FilterRender render;
};

}  // namespace

// The module is built with hidden visibility; only these are exported (see exports.map).
#pragma GCC visibility push(default)
extern "C" {

int f0r_init() { return 1; }

void f0r_deinit() {}

void f0r_get_plugin_info(f0r_plugin_info_t* info) {
    if (info == nullptr) return;
    info->name = BREVAN_NAME;
    info->author = "Sorvane";
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    info->color_model = F0R_COLOR_MODEL_RGBA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = VersionMajor;
    info->minor_version = VersionMinor;
    info->num_params = FilterParamCount;
    info->explanation = BREVAN_DESCRIPTION
        " The reflection is drawn inside the frame: "
        "pad the frame first to make room for it. Frames up to 32767 pixels a side.";
}

void f0r_get_param_info(f0r_param_info_t* info, int param_index) { DescribeFilterParam(param_index, info); }

f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
    if (width == 0 || height == 0 || width > MaxSide || height > MaxSide) return nullptr;
    return new (std::nothrow) Instance(static_cast<int32_t>(width), static_cast<int32_t>(height));
}

void f0r_destruct(f0r_instance_t instance) { delete static_cast<Instance*>(instance); }

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
    if (instance == nullptr) return;
    auto& self = *static_cast<Instance*>(instance);
    const std::lock_guard<std::mutex> lock(self.mutex);
    SetFilterValue(self.values, param_index, param);
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
    if (instance == nullptr) return;
    auto& self = *static_cast<Instance*>(instance);
    const std::lock_guard<std::mutex> lock(self.mutex);
    GetFilterValue(self.values, param_index, param);
}

void f0r_update(f0r_instance_t instance, double /*time*/, const uint32_t* inframe, uint32_t* outframe) {
    if (instance == nullptr || inframe == nullptr || outframe == nullptr) return;
    auto& self = *static_cast<Instance*>(instance);
    const std::lock_guard<std::mutex> lock(self.mutex);
    try {
        self.render.render(self.values, inframe, outframe, FilterRows(), platform::MachineMemory());
    } catch (...) {
        // No room to render, or no threads: the frame passes through unchanged, as no
        // exception may cross into a C host.
        if (outframe != inframe)
            std::memmove(outframe, inframe, static_cast<size_t>(self.width) * static_cast<size_t>(self.height) * 4);
    }
}

}  // extern "C"
#pragma GCC visibility pop
