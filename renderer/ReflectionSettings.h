// The decoded parameter values of one frame.
#pragma once

#include <cstdint>

#include "renderer/EffectParameters.h"
#include "renderer/PixelBuffer.h"

namespace brevan {

// The twelve values as the parameter checkouts return them, in parameter order; by
// default the effect's defaults, the floor point's percentages read as pixels.
struct RawParameterValues {
    int32_t floorXFixed = DefaultFixed(EffectParameterAt(ParamFloorPosition).defaultValue);  // 16.16 layer pixels
    int32_t floorYFixed = DefaultFixed(EffectParameterAt(ParamFloorPosition).defaultY);
    int32_t angleFixed = DefaultFixed(EffectParameterAt(ParamReflectionAngle).defaultValue);  // 16.16 degrees
    double distance = EffectParameterAt(ParamReflectionDistance).defaultValue;
    double falloff = EffectParameterAt(ParamReflectionFalloff).defaultValue;
    double skew = EffectParameterAt(ParamSkew).defaultValue;
    Pixel8 tint = EffectParameterAt(ParamTint).defaultColour;  // its alpha is ignored
    double opacity = EffectParameterAt(ParamOpacity).defaultValue;
    int32_t blurType = static_cast<int32_t>(EffectParameterAt(ParamBlurType).defaultValue);
    double blurAmount = EffectParameterAt(ParamBlurAmount).defaultValue;
    double blurOffset = EffectParameterAt(ParamBlurOffset).defaultValue;
    double blurFalloff = EffectParameterAt(ParamBlurFalloff).defaultValue;
    int32_t blendStyle = static_cast<int32_t>(EffectParameterAt(ParamBlendStyle).defaultValue);
};

struct ReflectionSettings {
    float floorX = 0, floorY = 0;  // layer pixels
    float angle = 0;               // degrees, -360 < angle < 360
    float distance = 0;            // percent
    float falloff = 0;
    float skew = 0;  // degrees
    float tintRed = 0, tintGreen = 0, tintBlue = 0;
    float opacity = 0;  // percent
    int32_t blurType = Directional;
    float blurAmount = 0;
    float blurOffset = 0;  // percent
    float blurFalloff = 0;
    int32_t blendStyle = Composite;
    float falloffComplement = 0;      // 1 - falloff: the reflection pass branches on this
    float blurFalloffComplement = 0;  // 1 - blurFalloff: the blur branches on this
};

ReflectionSettings DecodeSettings(const RawParameterValues& raw);

}  // namespace brevan
