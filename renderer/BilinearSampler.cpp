#include "BilinearSampler.h"

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace brevan {

namespace {

// Usable as a source: pixels to read and rows at least a pixel row apart.
bool Readable(const PixelBuffer& source) {
    return source.data != nullptr && source.width > 0 && source.height > 0 &&
           static_cast<int64_t>(source.rowBytes) >= static_cast<int64_t>(source.width) * PixelSize(source.depth);
}

// Rounds half up and clamps to the channel's range before converting, so no value,
// however far out, is cast out of range.
template <class Channel> Channel StoreChannel(double value) {
    if constexpr (std::is_floating_point_v<Channel>) {
        return static_cast<Channel>(value);
    } else {
        const double rounded = std::floor(value + 0.5);
        const double full = static_cast<double>(ChannelTraits<Channel>::fullScale);
        if (!(rounded > 0.0)) return 0;
        if (rounded >= full) return static_cast<Channel>(ChannelTraits<Channel>::fullScale);
        return static_cast<Channel>(rounded);
    }
}

template <class Channel> void SampleBilinear(const PixelBuffer& source, int32_t x, int32_t y, void* out) {
    using Pixel = typename ChannelTraits<Channel>::Pixel;
    // 64-bit neighbours: x0 + 1 is formed without overflow for every x.
    const int64_t x0 = x >> 16;
    const int64_t y0 = y >> 16;
    const double fx = static_cast<double>(x & 0xFFFF) / 65536.0;
    const double fy = static_cast<double>(y & 0xFFFF) / 65536.0;
    const struct {
        int64_t x, y;
        double weight;
    } neighbours[4] = {{x0, y0, (1.0 - fx) * (1.0 - fy)},
                       {x0 + 1, y0, fx * (1.0 - fy)},
                       {x0, y0 + 1, (1.0 - fx) * fy},
                       {x0 + 1, y0 + 1, fx * fy}};

    double alpha = 0, red = 0, green = 0, blue = 0;
    const bool readable = Readable(source);
    for (const auto& n : neighbours) {
        if (!readable || n.weight == 0.0) continue;
        if (n.x < 0 || n.y < 0 || n.x >= source.width || n.y >= source.height) continue;
        const Pixel& p = *PixelAt<Pixel>(source, static_cast<int32_t>(n.x), static_cast<int32_t>(n.y));
        const double wa = n.weight * static_cast<double>(p.alpha);
        alpha += wa;
        red += wa * static_cast<double>(p.red);
        green += wa * static_cast<double>(p.green);
        blue += wa * static_cast<double>(p.blue);
    }

    Pixel result;
    result.alpha = StoreChannel<Channel>(alpha);
    const bool covered = alpha > 0.0;
    result.red = StoreChannel<Channel>(covered ? red / alpha : 0.0);
    result.green = StoreChannel<Channel>(covered ? green / alpha : 0.0);
    result.blue = StoreChannel<Channel>(covered ? blue / alpha : 0.0);
    *static_cast<Pixel*>(out) = result;
}

}  // namespace

void BilinearSampler::sample(int32_t x, int32_t y, void* pixel) {
    DispatchDepth(source_.depth, [&](auto channel) { SampleBilinear<decltype(channel)>(source_, x, y, pixel); });
}

std::unique_ptr<SubpixelSampler> BilinearSamplerFactory::bind(const PixelBuffer& source) {
    return std::make_unique<BilinearSampler>(source);
}

}  // namespace brevan
