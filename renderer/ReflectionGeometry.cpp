#include "renderer/ReflectionGeometry.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "renderer/Truncate.h"

namespace brevan {

namespace {

constexpr float DegreesToRadians = 0.017453292f;

// Origins are signed 32-bit, so their difference may not be. A saturated offset
// still puts every work pixel outside the input, which is all the passes ask of it.
int32_t SaturatedDifference(int32_t a, int32_t b) {
    const int64_t difference = static_cast<int64_t>(a) - static_cast<int64_t>(b);
    if (difference > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (difference < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(difference);
}

// Depth on the reflection side of the corner reflected across the floor line, the
// reflection's displacement cut to whole pixels on each axis; 0 for a corner that
// is not on the layer's side.
float ReflectedCornerDepth(const ReflectionGeometry& g, int32_t cornerX, int32_t cornerY) {
    const float dx = static_cast<float>(cornerX) - g.floorBufferX;
    const float dy = static_cast<float>(cornerY) - g.floorBufferY;
    const float d = g.normalX * dx + g.normalY * dy;
    if (!(d < 0.0f)) return 0.0f;
    const float d2 = d + d;
    const int32_t ix = TruncateToInt32(g.normalX * d2);
    const int32_t iy = TruncateToInt32(d2 * g.normalY);
    return (dx - static_cast<float>(ix)) * g.normalX + (dy - static_cast<float>(iy)) * g.normalY;
}

}  // namespace

ReflectionGeometry ComputeGeometry(const ReflectionSettings& settings, const PixelBuffer& input,
                                   const PixelBuffer& output) {
    ReflectionGeometry g;
    g.floorBufferX = settings.floorX - static_cast<float>(input.originX);
    g.floorBufferY = settings.floorY - static_cast<float>(input.originY);
    g.angleRadians = settings.angle * DegreesToRadians;
    g.normalX = -std::sin(g.angleRadians);
    g.normalY = std::cos(g.angleRadians);

    // Right and bottom are used as they are, not reduced to the last pixel.
    const Rect& hint = input.extentHint;
    const int32_t corners[4][2] = {
        {hint.left, hint.top}, {hint.left, hint.bottom}, {hint.right, hint.top}, {hint.right, hint.bottom}};
    g.maxDepth = 0.0f;
    for (const auto& corner : corners) {
        const float depth = ReflectedCornerDepth(g, corner[0], corner[1]);
        if (depth > g.maxDepth) g.maxDepth = depth;
    }
    g.fadeLength = g.maxDepth * (0.01f * settings.distance);

    // Whole-pixel lengths of the input's sides across the floor line.
    g.blurStrength = settings.blurAmount * 0.1f;
    const int64_t a = TruncateToInt32(static_cast<float>(input.height) * g.normalY);
    const int64_t b = TruncateToInt32(static_cast<float>(input.width) * g.normalX);
    g.blurScale = static_cast<float>(std::llabs(a) + std::llabs(b)) * 0.005f;
    g.blurReach = TruncateToInt32((g.blurStrength * 50.0f) * g.blurScale);

    g.offsetX = SaturatedDifference(output.originX, input.originX);
    g.offsetY = SaturatedDifference(output.originY, input.originY);

    g.skewBlocked = settings.skew >= 90.0f || settings.skew <= -90.0f;
    // The angle is formed in single precision and only then widened for the tangent.
    g.skewTangentX = std::tan(static_cast<double>(settings.skew * -DegreesToRadians));
    g.skewTangentY = std::tan(static_cast<double>(settings.skew * DegreesToRadians));
    return g;
}

float SignedDistance(const ReflectionGeometry& g, int32_t x, int32_t y) {
    return SignedDistanceAt(g, static_cast<float>(x), static_cast<float>(y));
}

FixedPoint SamplePosition(const ReflectionGeometry& g, int32_t x, int32_t y, float d) {
    return SamplePositionAt(g, static_cast<float>(x), static_cast<float>(y), d);
}

}  // namespace brevan
