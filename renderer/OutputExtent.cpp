#include "renderer/OutputExtent.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "renderer/ReflectionSettings.h"
#include "renderer/Truncate.h"

namespace brevan {

namespace {

constexpr float DegreesToRadians = 0.017453292f;
constexpr float FixedToFloat = 1.0f / 65536.0f;
constexpr int32_t FullTurnFixed = 360 * 65536;

// Edges stay 32-bit; a reflected point beyond that range pins the edge to the limit.
int32_t Saturate(int64_t value) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// What stays the same for the four corners.
struct ExtentConstants {
    float normalX = 0, normalY = 0;
    float blurMargin = 0;
    double skewTangent = 0;
    bool directional = true;
};

ExtentConstants ComputeExtentConstants(const Rect& inputMaxResult, int32_t angleFixed, float skew, int32_t blurType,
                                       float blurAmount) {
    ExtentConstants c;
    // The same reduction and normal as the render's geometry, so the two agree on
    // which side of the line a corner lies.
    const float angle = static_cast<float>(angleFixed % FullTurnFixed) * FixedToFloat;
    const float angleRadians = angle * DegreesToRadians;
    c.normalX = -std::sin(angleRadians);
    c.normalY = std::cos(angleRadians);

    // Each side's projection is cut to whole pixels before the two are added.
    const float w = static_cast<float>(static_cast<int64_t>(inputMaxResult.right) - inputMaxResult.left);
    const float h = static_cast<float>(static_cast<int64_t>(inputMaxResult.bottom) - inputMaxResult.top);
    const int64_t projected = std::llabs(TruncateToInt32(w * c.normalX)) + std::llabs(TruncateToInt32(h * c.normalY));
    c.blurMargin = static_cast<float>(projected) * std::min(20.0f * blurAmount, 128.0f) * 0.005f;

    // The angle is formed in single precision and only then widened for the tangent.
    c.skewTangent = std::tan(static_cast<double>(DegreesToRadians * skew));
    c.directional = blurType == Directional;
    return c;
}

void TakeIn(Rect& rect, int64_t left, int64_t top, int64_t right, int64_t bottom) {
    rect.left = std::min(rect.left, Saturate(left));
    rect.top = std::min(rect.top, Saturate(top));
    rect.right = std::max(rect.right, Saturate(right));
    rect.bottom = std::max(rect.bottom, Saturate(bottom));
}

}  // namespace

OutputExtent ComputeOutputExtent(const Rect& inputResult, const Rect& inputMaxResult, int32_t floorX, int32_t floorY,
                                 int32_t angleFixed, float skew, int32_t blurType, float blurAmount) {
    const ExtentConstants c = ComputeExtentConstants(inputMaxResult, angleFixed, skew, blurType, blurAmount);

    OutputExtent extent;
    extent.result = inputResult;
    const Rect& m = inputMaxResult;
    const int32_t corners[4][2] = {{m.left, m.top}, {m.left, m.bottom}, {m.right, m.top}, {m.right, m.bottom}};
    for (const auto& corner : corners) {
        const int64_t cx = corner[0];
        const int64_t cy = corner[1];
        // The differences are taken in 64 bits so a far floor point cannot wrap them.
        const float dx = static_cast<float>(cx - floorX);
        const float dy = static_cast<float>(cy - floorY);
        const float d = dy * c.normalY + dx * c.normalX;
        if (!(d <= 0.0f)) continue;  // the reflection side, or not a number

        const float sx = static_cast<float>(static_cast<double>(-c.normalY) * c.skewTangent * static_cast<double>(d));
        const float sy = static_cast<float>(static_cast<double>(d) * (static_cast<double>(c.normalX) * c.skewTangent));
        const float e = c.directional ? 2.0f * d - c.blurMargin : 2.0f * d;
        const int64_t rx = cx + TruncateToInt32(sx - c.normalX * e);
        const int64_t ry = cy + TruncateToInt32(sy - e * c.normalY);
        const int64_t b = c.directional ? 0 : TruncateToInt32(c.blurMargin);
        TakeIn(extent.result, rx - b, ry - b, rx + b, ry + b);
    }

    extent.maxResult = inputMaxResult;
    TakeIn(extent.maxResult, extent.result.left, extent.result.top, extent.result.right, extent.result.bottom);
    return extent;
}

}  // namespace brevan
