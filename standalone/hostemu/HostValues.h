// Parameter values as the emulated host hands them to the plug-in, and the plug-in's
// declarations of them.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "host/HostInterface.h"
#include "renderer/ReflectionSettings.h"

namespace brevan::hostemu {

// The plug-in's parameter count, input layer included.
constexpr int ParameterSlots = ParamCount;

// What checkout_param hands back: one PF_ParamDef per ParamIndex (slot 0, the input
// layer, is unused). The host copies the whole definition into the plug-in's record
// and sets uu.id to the index.
struct ParameterValues {
    std::array<PF_ParamDef, ParameterSlots> defs{};

    void setPoint(int index, PF_Fixed x, PF_Fixed y);
    void setAngle(int index, PF_Fixed degrees);
    void setFloat(int index, double value);
    void setColor(int index, PF_Pixel color);
    void setPopup(int index, A_long value);

    // The twelve values as the renderer's record states them (parameter order).
    static ParameterValues FromRaw(const RawParameterValues& raw);
};

// A parameter as the plug-in declared it: a copy of its definition, and for a popup
// the choice string its namesptr pointed at ("A|B|C"). In the copy, namesptr still
// points into the module.
struct DeclaredParameter {
    PF_ParamDef def{};
    std::string choices;
};

// A new effect instance's values: each declared default, the point default read as a
// percentage of the layer's width and height, as the host does.
ParameterValues DefaultValues(const std::vector<DeclaredParameter>& declared, A_long layerWidth, A_long layerHeight);

// Optional per-time values: called for each checkout after the fixed value has been
// copied, with the time the plug-in asked for; it may rewrite the value.
using ParameterSource = std::function<void(PF_ParamIndex index, A_long what_time, A_long time_step, A_u_long time_scale,
                                           PF_ParamDef& value)>;

struct FrameTime {
    A_long current_time = 0;
    A_long time_step = 1;
    A_u_long time_scale = 1;
};

}  // namespace brevan::hostemu
