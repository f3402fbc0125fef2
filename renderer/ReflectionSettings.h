// The decoded parameter values of one frame.
#pragma once

#include <cstdint>

#include "renderer/PixelBuffer.h"

namespace brevan {

// Popup values are 1-based, as the host numbers popup choices.
enum BlendStyle : int32_t { Composite = 1, BehindOriginal = 2, ReflectionOnly = 3 };
enum BlurType : int32_t { Directional = 1, Falloff = 2 };

// The twelve values as the parameter checkouts return them, in parameter order.
struct RawParameterValues {
    int32_t floorXFixed = 50 << 16;      // Floor Position x_value, 16.16 layer pixels
    int32_t floorYFixed = 100 << 16;     // Floor Position y_value
    int32_t angleFixed = 0;              // Reflection Angle, 16.16 degrees
    double distance = 100.0;             // Reflection Distance, percent
    double falloff = 0.5;                // Reflection Falloff
    double skew = 0.0;                   // Skew, degrees
    Pixel8 tint{255, 255, 255, 255};     // Tint; its alpha is ignored
    double opacity = 100.0;              // Opacity, percent
    int32_t blurType = Directional;      // Blur Type popup
    double blurAmount = 0.0;             // Blur Amount
    double blurOffset = 0.0;             // Blur Offset, percent
    double blurFalloff = 0.5;            // Blur Falloff
    int32_t blendStyle = Composite;      // Blend Style popup
};

struct ReflectionSettings {
    float floorX = 0, floorY = 0;  // layer pixels
    float angle = 0;               // degrees, -360 < angle < 360
    float distance = 0;            // percent
    float falloff = 0;
    float skew = 0;                // degrees
    float tintRed = 0, tintGreen = 0, tintBlue = 0;
    float opacity = 0;             // percent
    int32_t blurType = Directional;
    float blurAmount = 0;
    float blurOffset = 0;          // percent
    float blurFalloff = 0;
    int32_t blendStyle = Composite;
    float falloffComplement = 0;      // 1 - falloff: the reflection pass branches on this
    float blurFalloffComplement = 0;  // 1 - blurFalloff: the blur branches on this
};

ReflectionSettings DecodeSettings(const RawParameterValues& raw);

}  // namespace brevan
