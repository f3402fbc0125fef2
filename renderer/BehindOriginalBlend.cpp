#include "renderer/BehindOriginalBlend.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace brevan {

namespace {

bool HoldsPixels(const PixelBuffer& buffer) {
    return buffer.data != nullptr && buffer.width > 0 && buffer.height > 0 &&
           static_cast<int64_t>(buffer.rowBytes) >= static_cast<int64_t>(buffer.width) * PixelSize(buffer.depth);
}

// S over D at 8 bits. The destination term is one division of the whole three-way
// product; P never exceeds A, so nothing needs clamping.
inline void Over(const Pixel8& s, Pixel8& d) {
    // Opaque: inv = 0, A = 255, P = 255 * c / 255 = c and the colour 255 * c / 255 = c.
    if (s.alpha == 255) {
        d = s;
        return;
    }
    const uint32_t inv = 255u - s.alpha;
    const uint32_t a = s.alpha + inv * d.alpha / 255u;
    const auto colour = [&](uint8_t cs, uint8_t cd) -> uint8_t {
        const uint32_t p = uint32_t{d.alpha} * cd * inv / (255u * 255u) + uint32_t{s.alpha} * cs / 255u;
        return static_cast<uint8_t>(a != 0 ? 255u * p / a : p);
    };
    d.red = colour(s.red, d.red);
    d.green = colour(s.green, d.green);
    d.blue = colour(s.blue, d.blue);
    d.alpha = static_cast<uint8_t>(a);
}

inline uint16_t ClampTo16(int64_t value) {
    return static_cast<uint16_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<uint16_t>::max()));
}

// S over D at 16 bits. The destination term is divided twice, in this order; that
// truncation is part of the result. Channels above the 16-bit full scale (32768)
// would make intermediates negative or beyond 32 bits, so the arithmetic is 64-bit
// and the result is kept within the channel.
inline void Over(const Pixel16& s, Pixel16& d) {
    constexpr int64_t full = 32768;
    // Opaque: inv = 0, A = 32768, P = c * 32768 / 32768 = c and the colour likewise c.
    if (s.alpha == full) {
        d = s;
        return;
    }
    const int64_t inv = full - s.alpha;
    const int64_t a = s.alpha + inv * d.alpha / full;
    const auto colour = [&](uint16_t cs, uint16_t cd) -> uint16_t {
        const int64_t p = (inv * cd / full) * d.alpha / full + int64_t{cs} * s.alpha / full;
        return ClampTo16(a != 0 ? p * full / a : p);
    };
    d.red = colour(s.red, d.red);
    d.green = colour(s.green, d.green);
    d.blue = colour(s.blue, d.blue);
    d.alpha = ClampTo16(a);
}

// S over D in single precision. A zero alpha (of either sign) leaves the colour
// undivided; a NaN alpha divides.
inline void Over(const PixelFloat& s, PixelFloat& d) {
    const float k = 1.0f - s.alpha;
    const float a = (d.alpha * k) + s.alpha;
    const auto colour = [&](float cs, float cd) {
        const float p = (s.alpha * cs) + (d.alpha * (k * cd));
        return a == 0.0f ? p : p / a;
    };
    d.red = colour(s.red, d.red);
    d.green = colour(s.green, d.green);
    d.blue = colour(s.blue, d.blue);
    d.alpha = a;
}

// Each input row lands on its own output row, so rows blend independently.
template <class Channel>
void BlendRows(const PixelBuffer& input, const PixelBuffer& output, int64_t offsetX, int64_t offsetY,
               const RowScheduler& rows) {
    using Pixel = typename ChannelTraits<Channel>::Pixel;
    // Only input pixels whose destination lies inside the output take part.
    const int64_t rowBegin = std::max<int64_t>(0, offsetY);
    const int64_t rowEnd = std::min<int64_t>(input.height, offsetY + output.height);
    const int64_t columnBegin = std::max<int64_t>(0, offsetX);
    const int64_t columnEnd = std::min<int64_t>(input.width, offsetX + output.width);
    if (rowBegin >= rowEnd || columnBegin >= columnEnd) return;
    const int32_t firstColumn = static_cast<int32_t>(columnBegin);
    const int32_t count = static_cast<int32_t>(columnEnd - columnBegin);
    ForEachRowBand(rows, static_cast<int32_t>(rowBegin), static_cast<int32_t>(rowEnd), count, [&](int, RowBand band) {
        for (int32_t y = band.begin; y < band.end; ++y) {
            const Pixel* source = PixelAt<Pixel>(input, firstColumn, y);
            Pixel* destination = PixelAt<Pixel>(output, static_cast<int32_t>(columnBegin - offsetX),
                                                static_cast<int32_t>(y - offsetY));
            for (int32_t n = 0; n < count; ++n) Over(source[n], destination[n]);
        }
    });
}

}  // namespace

void BlendBehindOriginal(const PixelBuffer& input, const PixelBuffer& output, int32_t offsetX, int32_t offsetY,
                         const RowScheduler& rows) {
    if (!HoldsPixels(input) || !HoldsPixels(output) || input.depth != output.depth) return;
    DispatchDepth(output.depth,
                  [&](auto channel) { BlendRows<decltype(channel)>(input, output, offsetX, offsetY, rows); });
}

}  // namespace brevan
