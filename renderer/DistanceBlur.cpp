#include "DistanceBlur.h"

#include <cmath>
#include <cstring>

#include "SummedAreaTables.h"
#include "Truncate.h"

namespace brevan {

namespace {

// Everything the blur needs that depends only on the frame.
struct BlurFrame {
    int32_t width = 0, height = 0;
    float radius = 0;  // R
    int32_t rowStart = 0, rowEnd = 0, columnStart = 0, columnEnd = 0;
    float normalX = 0, normalY = 0;
    float floorOutputX = 0, floorOutputY = 0;
    float inverseFade = 0;
    float columnStep = 0;
    float columnTerm = 0;
    float offsetFraction = 0;
    float falloffComplement = 0;  // q
    float earlySlope = 0;
    float lateSlope = 0, lateSlopeMinusOne = 0;
    float fadeEnd = 0;
    float rowFactor = 0, columnFactor = 0;
    float reach = 0;
    int32_t blurType = Directional;
    double fullScale = 1.0;
};

// |value| truncated to whole pixels; 64 bits so that a saturated value has a magnitude.
inline int64_t WholeMagnitude(float value) {
    const int64_t whole = TruncateToInt32(value);
    return whole < 0 ? -whole : whole;
}

BlurFrame MakeFrame(int32_t width, int32_t height, const ReflectionSettings& settings,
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

inline float AtMostOne(float value) { return value < 1.0f ? value : 1.0f; }

// A window edge in 64 bits, brought into the table's reach: the corner clamp of the
// window reads gives the same entry for any index beyond -1 or size.
inline int32_t WindowEdge(int64_t index, int32_t size) {
    if (index < -1) return -1;
    if (index > size) return size;
    return static_cast<int32_t>(index);
}

struct Window {
    int32_t top, bottom, left, right;
};

// Window of half-sizes (a, b) around (c, r): columns c - a + 1 .. c + a - 1, rows
// r - b + 1 .. r + b - 1.
inline Window WindowAround(const BlurFrame& f, int32_t c, int32_t r, int64_t a, int64_t b) {
    return Window{WindowEdge(r - b + 1, f.height), WindowEdge(r + b - 1, f.height), WindowEdge(c - a + 1, f.width),
                  WindowEdge(c + a - 1, f.width)};
}

inline double ChannelSum(const SummedAreaTables& tables, int channel, const Window& w) {
    return WindowSum(tables, channel, w.top, w.bottom, w.left, w.right);
}

// B(a, b): the alpha of the window averaged over its whole pixel count, also where the
// buffer's edge cuts the window. The quotient is taken before the product.
inline double BoxAverage(const BlurFrame& f, const SummedAreaTables& tables, float e, int32_t c, int32_t r,
                         int64_t a, int64_t b) {
    const double twoA = static_cast<double>(2 * a), twoB = static_cast<double>(2 * b);
    const double area = twoA * twoB - twoA - twoB + 1.0;
    const double scale = static_cast<double>(e) * f.fullScale;
    return (scale / area) * ChannelSum(tables, 0, WindowAround(f, c, r, a, b));
}

template <class Channel> inline double OwnAlpha(Channel alpha, float e) {
    return static_cast<double>(static_cast<float>(alpha) * e);
}
template <> inline double OwnAlpha<float>(float alpha, float e) { return static_cast<double>(e * alpha); }

template <class Channel> inline Channel StoreAlpha(double alpha) {
    return static_cast<Channel>(TruncateToInt32(alpha));
}
template <> inline float StoreAlpha<float>(double alpha) { return static_cast<float>(alpha); }

template <class Channel> inline Channel StoreColour(double v, double fullScale) {
    if (v > fullScale) return static_cast<Channel>(fullScale);
    if (v < 0.0) return Channel{0};
    return static_cast<Channel>(TruncateToInt32(v));
}
template <> inline float StoreColour<float>(double v, double) {
    return v < 0.0 ? 0.0f : static_cast<float>(v);
}

// Blurs rows [rowBegin, rowLimit) of the span. Rows are independent of one another,
// so any split into bands gives the same bytes; within a row the distance is
// accumulated from columnStart, so a row is never split.
template <class Channel>
void BlurRows(const BlurFrame& f, const SummedAreaTables& tables, const PixelBuffer& work,
              const PixelBuffer& output, int32_t rowBegin, int32_t rowLimit) {
    using Pixel = typename ChannelTraits<Channel>::Pixel;
    const float R = f.radius;
    const float q = f.falloffComplement;
    const bool abandonOnSkip = f.columnStep <= 0.0f;
    for (int32_t r = rowBegin; r < rowLimit; ++r) {
        const float rowTerm = (static_cast<float>(r) - f.floorOutputY) * f.normalY;
        float d = (rowTerm + f.columnTerm) * f.inverseFade;
        if ((d <= 0.0f && f.columnStep <= 0.0f) || f.columnStart > f.columnEnd) continue;
        const Pixel* const source = PixelAt<const Pixel>(work, 0, r);
        Pixel* const target = PixelAt<Pixel>(output, 0, r);
        for (int32_t c = f.columnStart; c <= f.columnEnd; ++c) {
            // Advanced before use: column c takes the distance of column c + 1.
            d = d + f.columnStep;
            float h = 0.0f;
            if (q > 0.0f) {
                const float t = q > 0.5f ? (f.offsetFraction + d) * f.earlySlope
                                         : (d + f.offsetFraction) * f.lateSlope - f.lateSlopeMinusOne;
                h = f.reach * t;
                if (h < 0.0f) {
                    if (abandonOnSkip) break;
                    continue;
                }
            }
            if (d <= 0.0f) {
                if (abandonOnSkip) break;
                continue;
            }
            // A zero or vanishing fade length makes d and h overflow; such pixels keep the copy.
            if (!std::isfinite(d) || !std::isfinite(h)) continue;

            // Directional fade: how far the pixel's own distance lies short of the fade's end.
            auto directionalFade = [&] {
                const float p = (static_cast<float>(c) - f.floorOutputX) * f.normalX + rowTerm;
                return AtMostOne((f.fadeEnd - p) / R);
            };
            float X, Y, e;
            if (f.blurType == Directional) {
                X = h * f.columnFactor + 1.0f;
                Y = f.rowFactor * h + 1.0f;
                e = directionalFade();
            } else {
                X = h;
                Y = h;
                if (f.blurType == Falloff) {
                    e = (AtMostOne(static_cast<float>(f.columnEnd - c) / R) *
                         AtMostOne(static_cast<float>(f.rowEnd - r) / R)) *
                        (AtMostOne(static_cast<float>(c - f.columnStart) / R) *
                         AtMostOne(static_cast<float>(r - f.rowStart) / R));
                } else {
                    e = directionalFade();
                }
            }
            if (!FitsInt32(X) || !FitsInt32(Y)) continue;
            const int64_t n = static_cast<int32_t>(X), m = static_cast<int32_t>(Y);
            const float fx = X - static_cast<float>(n), fy = Y - static_cast<float>(m);

            Pixel& out = target[c];
            if (e <= 0.0f) {
                out = Pixel{};
                continue;
            }

            double b00, b10, b01;
            if (n >= 1 && m >= 1) {
                b00 = BoxAverage(f, tables, e, c, r, n, m);
                b10 = BoxAverage(f, tables, e, c, r, n + 1, m);
                b01 = BoxAverage(f, tables, e, c, r, n, m + 1);
            } else {
                b00 = b10 = b01 = OwnAlpha<Channel>(source[c].alpha, e);
            }
            const double b11 = BoxAverage(f, tables, e, c, r, n + 1, m + 1);
            const double ofx = static_cast<double>(1.0f - fx), ofy = static_cast<double>(1.0f - fy);
            const double dfx = fx, dfy = fy;
            const double alpha =
                (((b00 * ofx) * ofy + ofy * (b10 * dfx)) + (ofx * b01) * dfy) + dfy * (dfx * b11);
            if (alpha < 0.001) {
                out = Pixel{};
                continue;
            }
            out.alpha = StoreAlpha<Channel>(alpha);

            // Colour is the plain mean of the covered pixels of the largest window.
            const Window w = WindowAround(f, c, r, n + 1, m + 1);
            const uint32_t count = WindowCount(tables, w.top, w.bottom, w.left, w.right);
            if (count == 0) continue;
            const double scale = f.fullScale / static_cast<double>(count);
            out.red = StoreColour<Channel>(ChannelSum(tables, 1, w) * scale, f.fullScale);
            out.green = StoreColour<Channel>(ChannelSum(tables, 2, w) * scale, f.fullScale);
            out.blue = StoreColour<Channel>(ChannelSum(tables, 3, w) * scale, f.fullScale);
        }
    }
}

// Releases the tables on every path out of the blur.
class TablesGuard {
public:
    explicit TablesGuard(SummedAreaTables& tables) : tables_(tables) {}
    ~TablesGuard() { ReleaseSummedAreaTables(tables_); }
    TablesGuard(const TablesGuard&) = delete;
    TablesGuard& operator=(const TablesGuard&) = delete;

private:
    SummedAreaTables& tables_;
};

}  // namespace

RenderError BlurReflection(const PixelBuffer& work, const PixelBuffer& output, const ReflectionSettings& settings,
                           const ReflectionGeometry& geometry, const ReflectionBounds& bounds, HostMemory& memory,
                           const RowScheduler& rows) {
    const int32_t width = work.width > 0 ? work.width : 0;
    const int32_t height = work.height > 0 ? work.height : 0;
    const size_t rowLength = static_cast<size_t>(width) * static_cast<size_t>(PixelSize(work.depth));
    auto copyRows = [&](int32_t begin, int32_t end) {
        for (int32_t r = begin; r < end; ++r) std::memcpy(RowAddress(output, r), RowAddress(work, r), rowLength);
    };
    constexpr int32_t MinRows = 8;

    // The tables read the work buffer only, so they may be built before the output
    // holds its copy; each output row is then copied just before it is blurred.
    SummedAreaTables tables;
    const RenderError error = BuildSummedAreaTables(work, memory, &tables, rows);
    if (error != RenderErrorNone) {
        ForEachRowBand(rows, 0, height, MinRows, [&](int, RowBand band) { copyRows(band.begin, band.end); });
        return error;
    }
    TablesGuard release(tables);

    const BlurFrame frame = MakeFrame(width, height, settings, geometry, bounds, tables.fullScale);
    const bool blurs = frame.rowStart <= frame.rowEnd;
    const int32_t blurBegin = blurs ? frame.rowStart : height, blurEnd = blurs ? frame.rowEnd + 1 : height;
    // Rows outside the span only take the copy.
    ForEachRowBand(rows, 0, blurBegin, MinRows, [&](int, RowBand band) { copyRows(band.begin, band.end); });
    ForEachRowBand(rows, blurEnd, height, MinRows, [&](int, RowBand band) { copyRows(band.begin, band.end); });
    if (!blurs) return RenderErrorNone;
    DispatchDepth(work.depth, [&](auto channel) {
        ForEachRowBand(rows, blurBegin, blurEnd, MinRows, [&](int, RowBand band) {
            for (int32_t r = band.begin; r < band.end; ++r) {
                copyRows(r, r + 1);
                BlurRows<decltype(channel)>(frame, tables, work, output, r, r + 1);
            }
        });
    });
    return RenderErrorNone;
}

}  // namespace brevan
