#include "renderer/BlurPlan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "renderer/Truncate.h"

namespace brevan {

namespace {

// |value| truncated to whole pixels; 64 bits so that a saturated value has a magnitude.
inline int64_t WholeMagnitude(float value) {
    const int64_t whole = TruncateToInt32(value);
    return whole < 0 ? -whole : whole;
}

// How far below the last (above the first) row of rows [rowBegin, rowEnd) their
// windows read the tables: a pixel of row r reads table rows r - m - 1 to r + m.
int64_t WindowRowReach(const BlurFrame& f, int32_t rowBegin, int32_t rowEnd) {
    const double m = BoxSizeBounds(f, rowBegin, rowEnd).rows;
    if (!(m < static_cast<double>(f.height))) return f.height;
    return static_cast<int64_t>(m) + 1;
}

}  // namespace

BlurFrame MakeBlurFrame(int32_t width, int32_t height, const ReflectionSettings& settings,
                        const ReflectionGeometry& geometry, const ReflectionBounds& bounds, double fullScale) {
    BlurFrame f;
    f.width = width;
    f.height = height;
    float radius = geometry.blurStrength * 20.0f;
    if (radius > 128.0f) radius = 128.0f;
    f.radius = radius * geometry.blurScale;

    const int64_t ry = WholeMagnitude(geometry.normalY * f.radius);
    const int64_t rx = WholeMagnitude(geometry.normalX * f.radius);
    // One row (column) more above (left of) the bounds than below (right of) them.
    const int64_t rowStart = int64_t{bounds.minRow} - ry - 1;
    const int64_t rowEnd = int64_t{bounds.maxRow} + ry;
    const int64_t columnStart = int64_t{bounds.minColumn} - rx - 1;
    const int64_t columnEnd = int64_t{bounds.maxColumn} + rx;
    f.rowStart = static_cast<int32_t>(rowStart < 0 ? 0 : rowStart);
    f.rowEnd = static_cast<int32_t>(rowEnd > height - 1 ? height - 1 : rowEnd);
    f.columnStart = static_cast<int32_t>(columnStart < 0 ? 0 : columnStart);
    f.columnEnd = static_cast<int32_t>(columnEnd > width - 1 ? width - 1 : columnEnd);

    f.normalX = geometry.normalX;
    f.normalY = geometry.normalY;
    f.floorOutputX = geometry.floorBufferX - static_cast<float>(geometry.offsetX);
    f.floorOutputY = geometry.floorBufferY - static_cast<float>(geometry.offsetY);
    f.inverseFade = 1.0f / geometry.fadeLength;
    f.columnStep = geometry.normalX * f.inverseFade;
    f.columnTerm = geometry.normalX * (static_cast<float>(f.columnStart) - f.floorOutputX);
    f.offsetFraction = settings.blurOffset * 0.01f;

    const float q = settings.blurFalloffComplement;
    f.falloffComplement = q;
    // Past 0.99 the slope is held at the value the formula gives at 0.99.
    f.earlySlope = q <= 0.99f ? 1.0f / ((1.0f - q) + (1.0f - q)) : 50.00005f;
    f.lateSlope = 1.0f / (q + q);
    f.lateSlopeMinusOne = f.lateSlope - 1.0f;
    f.fadeEnd = geometry.fadeLength + f.radius;
    // 1 only when the normal runs exactly along that axis.
    f.rowFactor = static_cast<float>(WholeMagnitude(geometry.normalY));
    f.columnFactor = static_cast<float>(WholeMagnitude(geometry.normalX));
    f.reach = static_cast<float>(geometry.blurReach);
    f.blurType = settings.blurType;
    f.fullScale = fullScale;
    return f;
}

bool EmptyWindowsGiveNoAlpha(PixelDepth depth, int32_t width, int32_t height) {
    return depth != PixelDepth::Depth32 && int64_t{width} * height <= (int64_t{1} << 27);
}

BoxBounds BoxSizeBounds(const BlurFrame& f, int32_t rowBegin, int32_t rowEnd) {
    constexpr double infinite = std::numeric_limits<double>::infinity();
    const int64_t columns = int64_t{f.columnEnd} - f.columnStart + 1;
    if (columns <= 0 || rowBegin >= rowEnd) return BoxBounds{};
    if (columns > (int64_t{1} << 22)) return BoxBounds{infinite, infinite};
    // The largest d above 0 (a pixel at d <= 0 reads no window), or infinity.
    double dMax = 0.0;
    const double step = f.columnStep;
    for (const int32_t r : {rowBegin, rowEnd - 1}) {
        const float rowTerm = (static_cast<float>(r) - f.floorOutputY) * f.normalY;
        const double d0 = static_cast<double>((rowTerm + f.columnTerm) * f.inverseFade);  // as the walk forms it
        // Each of the row's additions rounds by at most 2^-24 of the largest magnitude
        // its sum reaches; four times that.
        const double magnitude = std::fabs(d0) + static_cast<double>(columns) * std::fabs(step);
        const double rounding = static_cast<double>(columns + 2) * 0x1p-22 * magnitude;
        dMax = std::max(dMax, std::max(d0 + step, d0 + static_cast<double>(columns) * step) + rounding);
    }
    double h = 0.0;
    if (f.falloffComplement > 0.0f) {
        const double slope = f.falloffComplement > 0.5f ? f.earlySlope : f.lateSlope;
        const double t = (dMax + std::fabs(static_cast<double>(f.offsetFraction))) * std::fabs(slope) +
                         std::fabs(static_cast<double>(f.lateSlopeMinusOne));
        h = std::fabs(static_cast<double>(f.reach)) * t;
    }
    // Directional: X = h * columnFactor + 1 and Y = rowFactor * h + 1, the factors 0
    // or 1; otherwise X = Y = h.
    const bool directional = f.blurType == Directional;
    auto bound = [&](float factor) {
        const double size = ((directional ? h * static_cast<double>(factor) : h) + 1.0) * 1.001 + 2.0;
        return std::isfinite(size) ? size : infinite;
    };
    return BoxBounds{bound(f.columnFactor), bound(f.rowFactor)};
}

BlurPlan PlanBlur(const BlurFrame& frame, const RowScheduler& rows) {
    const int32_t width = frame.width, height = frame.height;
    const bool blurs = frame.rowStart <= frame.rowEnd;
    const int32_t blurBegin = blurs ? frame.rowStart : height, blurEnd = blurs ? frame.rowEnd + 1 : height;
    BlurPlan plan;
    BoxBounds largest;
    // Bands of rows that only take the copy (above and below the span), then the span's
    // bands, each of which may start once the tables hold every row its windows reach.
    auto addBands = [&](int32_t begin, int32_t end, bool blurred) {
        const int count = blurred ? static_cast<int>((int64_t{end} - begin + BlurBandRows - 1) / BlurBandRows)
                                  : RowBandCount(rows, begin, end, width);
        for (int n = 0; n < count; ++n) {
            const RowBand band = BandOf(begin, end, count, n);
            if (!blurred) {
                plan.bands.push_back(Band{band, false, 0, INT64_MAX});
                continue;
            }
            const BoxBounds sizes = BoxSizeBounds(frame, band.begin, band.end);
            largest = BoxBounds{std::max(largest.columns, sizes.columns), std::max(largest.rows, sizes.rows)};
            const int64_t reach = WindowRowReach(frame, band.begin, band.end);
            plan.bands.push_back(Band{band, true, std::min<int64_t>(height, band.end + reach),
                                      std::max<int64_t>(0, band.begin - reach - 1)});
        }
    };
    addBands(0, blurBegin, false);
    addBands(blurEnd, height, false);
    if (blurs) addBands(blurBegin, blurEnd, true);

    const size_t count = plan.bands.size();
    const int workers = std::max(1, rows.workerCount());
    plan.fillLimit.resize(count);
    int64_t most = 0;
    for (size_t n = 0, reached = 0; n < count; ++n) {
        for (; reached < count && reached <= n + static_cast<size_t>(workers); ++reached)
            most = std::max(most, plan.bands[reached].rowsNeeded);
        plan.fillLimit[n] = most;
    }
    plan.lowestFrom.assign(count + 1, INT64_MAX);
    for (size_t n = count; n-- > 0;) plan.lowestFrom[n] = std::min(plan.lowestFrom[n + 1], plan.bands[n].lowestRow);

    // The window of rows: whatever the filling may run ahead to, above the first row the
    // bands still to finish read, and two bands of the filling more, so that the next
    // band can always be filled for. Up to one band a worker is taken and not finished,
    // so the filling runs ahead of a band as far as the band a worker's count on does.
    int64_t span = 0;
    for (size_t n = 0; n < count; ++n) {
        const size_t ahead = std::min(count - 1, n + static_cast<size_t>(workers));
        if (plan.lowestFrom[n] != INT64_MAX) span = std::max(span, plan.fillLimit[ahead] - plan.lowestFrom[n]);
    }
    const int64_t held = span + 2 * TableBandRows;
    plan.rowsHeld = held < height ? static_cast<int32_t>(held) : 0;
    // The largest window's columns and rows: 2n + 1 by 2m + 1.
    plan.largestWindow = (2.0 * largest.columns + 1.0) * (2.0 * largest.rows + 1.0);
    return plan;
}

}  // namespace brevan
