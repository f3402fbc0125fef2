#include "renderer/SkewSmoothing.h"

#include <cstdint>
#include <type_traits>

#include "renderer/KnownSampler.h"
#include "renderer/Truncate.h"

namespace brevan {

namespace {

// Constants of the pass: where the three taps lie relative to the pixel, and what the
// signed distance needs.
struct SkewSmoothingFrame {
    float tapSpacing = 0;
    float tapX[3] = {};
    float tapY[3] = {};
    float normalX = 0, normalY = 0;
    float floorBufferX = 0, floorBufferY = 0;
    int64_t offsetX = 0, offsetY = 0;
};

// Whole pixels only: the quotient is truncated before its magnitude is taken.
float TapSpacing(float skew) {
    const int64_t spacing = TruncateToInt32(skew / 80.0f);
    return static_cast<float>(spacing < 0 ? -spacing : spacing);
}

SkewSmoothingFrame MakeFrame(float skew, const ReflectionGeometry& geometry) {
    SkewSmoothingFrame frame;
    frame.tapSpacing = TapSpacing(skew);
    const float nx = geometry.normalX, ny = geometry.normalY, t = frame.tapSpacing;
    // (normalY, -normalX) runs along the floor line.
    frame.tapX[0] = ny * t;
    frame.tapY[0] = -nx * t;
    frame.tapX[1] = 0.0f * ny * t;
    frame.tapY[1] = 0.0f * nx * t;
    frame.tapX[2] = -ny * t;
    frame.tapY[2] = nx * t;
    frame.normalX = nx;
    frame.normalY = ny;
    frame.floorBufferX = geometry.floorBufferX;
    frame.floorBufferY = geometry.floorBufferY;
    frame.offsetX = geometry.offsetX;
    frame.offsetY = geometry.offsetY;
    return frame;
}

inline int32_t FixedCoordinate(float position) { return TruncateToInt32(position * 65536.0f); }

// Alpha-weighted mean of the three taps. 8 bits divide the weighted sum once; 16 bits
// truncate each weighted term on its own, which can leave a colour up to 2 below the
// exact mean. Products are taken in 64 bits so out-of-range words cannot overflow.
inline Pixel8 Combine(const Pixel8 (&s)[3]) {
    const int64_t q = int64_t{s[0].alpha} + s[1].alpha + s[2].alpha;
    if (q == 0) return Pixel8{0, 0, 0, 0};
    auto mean = [&](uint8_t Pixel8::*channel) {
        const int64_t sum = int64_t{s[0].alpha} * (s[0].*channel) + int64_t{s[1].alpha} * (s[1].*channel) +
                            int64_t{s[2].alpha} * (s[2].*channel);
        return static_cast<uint8_t>(sum / q);
    };
    return Pixel8{static_cast<uint8_t>(q / 3), mean(&Pixel8::red), mean(&Pixel8::green), mean(&Pixel8::blue)};
}

inline Pixel16 Combine(const Pixel16 (&s)[3]) {
    const int64_t q = int64_t{s[0].alpha} + s[1].alpha + s[2].alpha;
    if (q == 0) return Pixel16{0, 0, 0, 0};
    auto mean = [&](uint16_t Pixel16::*channel) {
        const int64_t middle = int64_t{s[1].alpha} * (s[1].*channel) / q;
        const int64_t first = int64_t{s[0].alpha} * (s[0].*channel) / q;
        const int64_t last = int64_t{s[2].alpha} * (s[2].*channel) / q;
        return static_cast<uint16_t>(middle + first + last);
    };
    return Pixel16{static_cast<uint16_t>(q / 3), mean(&Pixel16::red), mean(&Pixel16::green), mean(&Pixel16::blue)};
}

inline PixelFloat Combine(const PixelFloat (&s)[3]) {
    const float sum = (s[0].alpha + s[1].alpha) + s[2].alpha;
    if (!(sum >= 0.001f)) return PixelFloat{0.0f, 0.0f, 0.0f, 0.0f};
    auto mean = [&](float PixelFloat::*channel) {
        return ((s[0].alpha * (s[0].*channel) + s[1].alpha * (s[1].*channel)) + s[2].alpha * (s[2].*channel)) / sum;
    };
    return PixelFloat{sum / 3.0f, mean(&PixelFloat::red), mean(&PixelFloat::green), mean(&PixelFloat::blue)};
}

// Combine of three equal taps at 8 and 16 bits, worked out: with q = 3a, alpha is
// 3a / 3 = a, and each colour term a*c / 3a is c / 3, so 8 bits give c and 16 bits
// 3 * (c / 3); a = 0 gives zero. Float rounds at every step and goes through Combine.
inline Pixel8 CombineEqual(const Pixel8& s) { return s.alpha == 0 ? Pixel8{0, 0, 0, 0} : s; }
inline Pixel16 CombineEqual(const Pixel16& s) {
    if (s.alpha == 0) return Pixel16{0, 0, 0, 0};
    auto thirds = [](uint16_t c) { return static_cast<uint16_t>(3 * (c / 3)); };
    return Pixel16{s.alpha, thirds(s.red), thirds(s.green), thirds(s.blue)};
}
inline PixelFloat CombineEqual(const PixelFloat& s) {
    const PixelFloat taps[3] = {s, s, s};
    return Combine(taps);
}

// Rows [rowBegin, rowEnd), top to bottom and left to right. The taps read the buffer
// being rewritten, so this order is part of the result. Sample is AnySampler, whose
// every sample is made, or KnownSampler: the standalone sampler gives the same pixel
// for the same position, so taps that coincide are sampled once.
template <class Channel, class Sample>
void SmoothRows(const PixelBuffer& work, const SkewSmoothingFrame& frame, const Sample& sampler, int32_t rowBegin,
                int32_t rowEnd) {
    using Pixel = typename ChannelTraits<Channel>::Pixel;
    constexpr bool known = std::is_same_v<Sample, KnownSampler>;
    const bool tapsCoincide = frame.tapSpacing == 0.0f;
    for (int32_t y = rowBegin; y < rowEnd; ++y) {
        const float dy = static_cast<float>(frame.offsetY + y) - frame.floorBufferY;
        const float rowPart = frame.normalY * dy;
        const float row = static_cast<float>(y);
        const int32_t tapRow[3] = {FixedCoordinate(row + frame.tapY[0]), FixedCoordinate(row + frame.tapY[1]),
                                   FixedCoordinate(row + frame.tapY[2])};
        Pixel* const pixels = PixelAt<Pixel>(work, 0, y);
        for (int32_t x = 0; x < work.width; ++x) {
            const float dx = static_cast<float>(frame.offsetX + x) - frame.floorBufferX;
            const float d = rowPart + frame.normalX * dx;
            if (!(d >= 0.0f)) continue;  // the layer's side, or not a number
            const float column = static_cast<float>(x);
            if (known && tapsCoincide) {
                pixels[x] = CombineEqual(
                    sampler.template at<Channel>(FixedCoordinate(column + frame.tapX[1]), tapRow[1]));
                continue;
            }
            Pixel taps[3];
            for (int tap = 0; tap < 3; ++tap) {
                taps[tap] = sampler.template at<Channel>(FixedCoordinate(column + frame.tapX[tap]), tapRow[tap]);
            }
            pixels[x] = Combine(taps);
        }
    }
}

}  // namespace

bool SkewRowsIndependent(const PixelBuffer& work, float skew, bool samplerShared) {
    // With a tap spacing of 0 every tap lies on the pixel itself, at a whole-pixel
    // position as long as the buffer's coordinates fit 16.16; a shared sampler reads
    // nothing but that pixel there, so no row sees another row's result and the rows
    // may run in any order. Wider taps read pixels already rewritten: in order only.
    constexpr int32_t WholeFixedLimit = 32767;
    return samplerShared && TapSpacing(skew) == 0.0f && work.width <= WholeFixedLimit && work.height <= WholeFixedLimit;
}

void SmoothSkewedRows(const PixelBuffer& work, float skew, const ReflectionGeometry& geometry,
                      SubpixelSampler& workSampler, RowBand rows) {
    if (work.width <= 0 || work.height <= 0) return;
    const SkewSmoothingFrame frame = MakeFrame(skew, geometry);
    WithSampler(workSampler, [&](const auto& sample) {
        DispatchDepth(work.depth,
                      [&](auto channel) { SmoothRows<decltype(channel)>(work, frame, sample, rows.begin, rows.end); });
    });
}

void SmoothSkewedReflection(const PixelBuffer& work, float skew, const ReflectionGeometry& geometry,
                            SubpixelSampler& workSampler, const RowScheduler& rows, bool samplerShared) {
    if (work.width <= 0 || work.height <= 0) return;
    const RowScheduler& scheduler = SkewRowsIndependent(work, skew, samplerShared) ? rows : SerialRows();
    ForEachRowBand(scheduler, 0, work.height, work.width,
                   [&](int, RowBand band) { SmoothSkewedRows(work, skew, geometry, workSampler, band); });
}

}  // namespace brevan
