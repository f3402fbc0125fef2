/*
 * Works out, from a frame's settings and its layer's size alone, what the picture will lack, and
 * prints it. WhatWillNotShow runs the renderer's own geometry on a layer without pixels and turns
 * the outcome into warnings, each tagged with a kind. Say lets a kind through the first time it
 * comes up and writes it to standard error; the set it checks lives in the one object RunWarnings
 * hands out, so frames on different threads share it.
 */
#include "standalone/frames/SettingWarnings.h"

#include <cmath>
#include <cstdio>

#include "renderer/PixelBuffer.h"
#include "renderer/ReflectionGeometry.h"

namespace brevan::cli {

namespace {

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

std::vector<SettingWarning> WhatWillNotShow(const ReflectionSettings& settings, int32_t width, int32_t height) {
    std::vector<SettingWarning> warnings;
    // The geometry of the layer at its own place: where its corners lie against the line.
    PixelBuffer layer;
    layer.width = width;
    layer.height = height;
    layer.extentHint = Rect{0, 0, width, height};
    const ReflectionGeometry geometry = ComputeGeometry(settings, layer, layer);
    const bool reflectionOnly = settings.blendStyle == ReflectionOnly;
    const std::string empty = reflectionOnly ? ", and Reflection Only draws nothing else: the frame is empty" : "";
    // At most one of these four is reported, the first that holds: with distance and opacity both
    // 0, only "distance" is said.
    if (geometry.maxDepth <= 0) {
        std::string text = "the floor line through (" + Number(settings.floorX) + ", " + Number(settings.floorY) +
                           ") at Reflection Angle " + Number(settings.angle) +
                           " leaves the whole layer on the reflection's side, so no reflection is drawn";
        if (settings.blendStyle == Composite) text += ", and Composite hides the layer there: the frame is empty";
        if (reflectionOnly) text += empty;
        warnings.push_back({"floor", text + "; move the floor to the layer's other edge (--floor-position)"});
    } else if (settings.distance <= 0) {
        warnings.push_back({"distance", "Reflection Distance is 0, so no reflection is drawn" + empty});
    } else if (settings.falloff <= 0) {
        warnings.push_back({"falloff", "Reflection Falloff is 0, so no reflection is drawn" + empty});
    } else if (settings.opacity <= 0) {
        warnings.push_back({"opacity", "Opacity is 0, so the reflection does not show" + empty});
    }
    // A multiple of 90 gives a whole quotient: -180 gives -2, while 45 gives 0.5 and warns. This
    // test stands outside the chain above, so its warning can come beside one of those.
    const float turns = settings.angle / 90.0f;
    if (settings.blurType == Directional && geometry.blurReach >= 1 && turns != std::trunc(turns)) {
        warnings.push_back({"directional",
                            "Blur Type Directional blurs only at angles that are multiples of 90 and leaves the "
                            "reflection sharp at Reflection Angle " +
                                Number(settings.angle) + "; Falloff blurs at any angle (--blur-type falloff)"});
    }
    return warnings;
}

WarningsOnce& RunWarnings() {
    static WarningsOnce warnings;
    return warnings;
}

void WarningsOnce::Say(const std::string& label, const std::vector<SettingWarning>& warnings) {
    for (const SettingWarning& warning : warnings) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The insert tells whether the kind is new, so of two threads with the same kind one
            // prints. The lock ends before the printing.
            if (!said_.insert(warning.kind).second) continue;
        }
        // A sheet's cell is labelled on several lines: one line here.
        std::string where = label;
        // The search resumes at the replaced spot, which now holds a comma, so it moves on to the
        // next line break.
        for (size_t at = where.find('\n'); at != std::string::npos; at = where.find('\n', at))
            where.replace(at, 1, ", ");
        std::fprintf(stderr, "brevan: warning: %s%s\n", where.empty() ? "" : (where + ": ").c_str(),
                     warning.text.c_str());
    }
}

}  // namespace brevan::cli
