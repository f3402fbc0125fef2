// What stays the same over a frame: the floor line in the input's grid, its normal,
// the fade and blur lengths, the offset between the input and the work buffer, and
// the skew constants; and the two per-pixel operations built on them.
#pragma once

#include <cstdint>

#include "renderer/PixelBuffer.h"
#include "renderer/ReflectionSettings.h"
#include "renderer/Truncate.h"

namespace brevan {

struct ReflectionGeometry {
    float floorBufferX = 0, floorBufferY = 0;  // floor point in the input's pixel grid
    float angleRadians = 0;
    float normalX = 0, normalY = 0;  // (-sin, cos): points to the reflection side
    float maxDepth = 0;              // deepest reflected corner of the input, >= 0
    float fadeLength = 0;
    float blurStrength = 0;
    float blurScale = 0;
    int32_t blurReach = 0;             // the blur runs when this is at least 1
    int32_t offsetX = 0, offsetY = 0;  // output origin minus input origin, saturated
    bool skewBlocked = false;          // |skew| >= 90: no reflection is sampled
    double skewTangentX = 0, skewTangentY = 0;
};

// 16.16 fixed-point position for a SubpixelSampler.
struct FixedPoint {
    int32_t x = 0, y = 0;
};

ReflectionGeometry ComputeGeometry(const ReflectionSettings& settings, const PixelBuffer& input,
                                   const PixelBuffer& output);

// Signed distance of input-grid pixel (x, y) from the floor line, positive on the
// reflection side.
float SignedDistance(const ReflectionGeometry& geometry, int32_t x, int32_t y);

// Where the reflection pixel at (x, y), at signed distance d, samples the input.
FixedPoint SamplePosition(const ReflectionGeometry& geometry, int32_t x, int32_t y, float d);

// The same two operations for an integer position already converted to single
// precision: a work pixel plus a far offset need not fit in 32 bits. Inline, as the
// passes call them for every pixel.
inline float SignedDistanceAt(const ReflectionGeometry& g, float x, float y) {
    const float dx = x - g.floorBufferX;
    const float dy = y - g.floorBufferY;
    return g.normalY * dy + g.normalX * dx;
}

// The two coordinates of SamplePositionAt, each of which depends on one of x and y:
// a pass whose d is the same along a row forms the row's coordinate once.
inline int32_t SamplePositionX(const ReflectionGeometry& g, float x, float d) {
    const float d2 = d + d;
    // Subtracting and adding back the floor point rounds as the reflection of the
    // pixel does; folding it into x would change the last bit.
    const float bx = (((x - g.floorBufferX) + g.floorBufferX) - g.normalX * d2) - g.normalX;
    const double sx = g.skewTangentX * static_cast<double>(g.normalY) * static_cast<double>(d) +
                      static_cast<double>(bx);
    return TruncateToInt32(static_cast<float>(sx) * 65536.0f);
}

inline int32_t SamplePositionY(const ReflectionGeometry& g, float y, float d) {
    const float d2 = d + d;
    const float by = (((y - g.floorBufferY) + g.floorBufferY) - d2 * g.normalY) - g.normalY;
    const double sy = g.skewTangentY * static_cast<double>(g.normalX) * static_cast<double>(d) +
                      static_cast<double>(by);
    return TruncateToInt32(static_cast<float>(sy) * 65536.0f);
}

inline FixedPoint SamplePositionAt(const ReflectionGeometry& g, float x, float y, float d) {
    FixedPoint position;
    position.x = SamplePositionX(g, x, d);
    position.y = SamplePositionY(g, y, d);
    return position;
}

}  // namespace brevan
