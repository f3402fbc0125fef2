#include "renderer/ReflectionSettings.h"

namespace brevan {

namespace {

constexpr float FixedToFloat = 1.0f / 65536.0f;  // exact in single precision
constexpr int32_t FullTurnFixed = 360 * 65536;

// Division by 255 rather than multiplication by its reciprocal: the two differ in
// the last bit for some bytes.
float TintChannel(uint8_t byte) { return static_cast<float>(byte) / 255.0f; }

}  // namespace

ReflectionSettings DecodeSettings(const RawParameterValues& raw) {
    ReflectionSettings settings;
    settings.floorX = static_cast<float>(raw.floorXFixed) * FixedToFloat;
    settings.floorY = static_cast<float>(raw.floorYFixed) * FixedToFloat;
    // C++ remainder truncates, so a negative angle stays negative (-30 is not 330).
    settings.angle = static_cast<float>(raw.angleFixed % FullTurnFixed) * FixedToFloat;
    settings.distance = static_cast<float>(raw.distance);
    settings.falloff = static_cast<float>(raw.falloff);
    settings.skew = static_cast<float>(raw.skew);
    settings.tintRed = TintChannel(raw.tint.red);
    settings.tintGreen = TintChannel(raw.tint.green);
    settings.tintBlue = TintChannel(raw.tint.blue);
    settings.opacity = static_cast<float>(raw.opacity);
    settings.blurType = raw.blurType;
    settings.blurAmount = static_cast<float>(raw.blurAmount);
    settings.blurOffset = static_cast<float>(raw.blurOffset);
    settings.blurFalloff = static_cast<float>(raw.blurFalloff);
    settings.blendStyle = raw.blendStyle;
    settings.falloffComplement = 1.0f - settings.falloff;
    settings.blurFalloffComplement = 1.0f - settings.blurFalloff;
    return settings;
}

}  // namespace brevan
