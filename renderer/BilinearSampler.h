// The sampler for hosts that bring none of their own (the standalone tools).
//
// Bilinear, pixel centres at integer coordinates, so a whole-pixel position returns
// that pixel exactly. With x0 = x >> 16 and fx = (x & 0xFFFF) / 65536.0 (likewise y0,
// fy), the neighbours (x0, y0), (x0+1, y0), (x0, y0+1), (x0+1, y0+1) weigh
// (1-fx)(1-fy), fx(1-fy), (1-fx)fy, fx*fy, all in double. A neighbour outside the
// source, or of weight exactly 0, contributes nothing: outside reads as transparent
// black. Colour is weighted by alpha so transparent neighbours do not darken edges:
// A = sum w*a and C = (sum w*a*c) / A when A > 0, else 0, summed in neighbour order.
// 8 and 16 bits store floor(A + 0.5) and floor(C + 0.5) clamped to 0..full scale;
// float stores A and C rounded to single, unclamped.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "renderer/PixelBuffer.h"
#include "renderer/SubpixelSampler.h"

namespace brevan {

class BilinearSampler final : public SubpixelSampler {
public:
    // Inline: a host may make one for every sample.
    explicit BilinearSampler(const PixelBuffer& source)
        : source_(source), readable_(source.data != nullptr && source.width > 0 && source.height > 0 &&
                                     static_cast<int64_t>(source.rowBytes) >=
                                         static_cast<int64_t>(source.width) * PixelSize(source.depth)) {}
    void sample(int32_t x, int32_t y, void* pixel) override;

    // The same sample for a caller that knows the source's depth, without the virtual
    // call. At a whole-pixel position only the pixel there has weight, and the sample
    // is worked out from it alone.
    template <class Channel> typename ChannelTraits<Channel>::Pixel sampleAs(int32_t x, int32_t y) const;

    // The sample by the four-neighbour rule at every position, whole ones included:
    // the reference the whole-pixel shortcut is held to.
    template <class Channel> typename ChannelTraits<Channel>::Pixel sampleEveryNeighbour(int32_t x, int32_t y) const;

    // Samples at one y and many x, as a pass walking a row asks for them; at(x) gives
    // sampleAs<Channel>(x, y). When y is a whole position the row is looked up once.
    template <class Channel> class Row {
    public:
        using Pixel = typename ChannelTraits<Channel>::Pixel;
        Row(const BilinearSampler& sampler, int32_t y) : sampler_(sampler), y_(y), width_(sampler.source_.width) {
            const int32_t y0 = y >> 16;
            wholeY_ = (y & 0xFFFF) == 0;
            if (wholeY_ && sampler.readable_ && y0 >= 0 && y0 < sampler.source_.height)
                pixels_ = PixelAt<const Pixel>(sampler.source_, 0, y0);
        }
        Pixel at(int32_t x) const {
            if (!wholeY_ || (x & 0xFFFF) != 0) return sampler_.sampleEveryNeighbour<Channel>(x, y_);
            return atWholeColumn(x >> 16);
        }
        bool wholeY() const { return wholeY_; }
        // at(x0 * 65536) on a whole y. Outside the source, and every x of a row outside
        // it, read as transparent.
        Pixel atWholeColumn(int32_t x0) const {
            if (pixels_ == nullptr || static_cast<uint32_t>(x0) >= width_) return Pixel{};
            return WholePixel<Channel>(pixels_[x0]);
        }

    private:
        const BilinearSampler& sampler_;
        int32_t y_;
        uint32_t width_;
        bool wholeY_ = false;
        const Pixel* pixels_ = nullptr;  // row y >> 16 when y is whole and inside the source
    };

private:
    // The sample at a whole-pixel position of pixel p: neighbour (x0, y0) has weight
    // (1 - 0) * (1 - 0) = 1, the others 0.
    template <class Channel>
    static typename ChannelTraits<Channel>::Pixel WholePixel(const typename ChannelTraits<Channel>::Pixel& p);

    // The running sums of the rule; whole-pixel samples add one neighbour of weight 1.
    struct Sums {
        double alpha = 0, red = 0, green = 0, blue = 0;
    };
    template <class Pixel> static void Add(Sums& sums, const Pixel& p, double weight);
    template <class Channel> static typename ChannelTraits<Channel>::Pixel Store(const Sums& sums);

    PixelBuffer source_;
    bool readable_ = false;  // pixels to read and rows at least a pixel row apart
};

// Bilinear samplers read their source only, so one may serve several threads.
class BilinearSamplerFactory : public SamplerFactory {
public:
    std::unique_ptr<SubpixelSampler> bind(const PixelBuffer& source) override;
    bool samplersAreThreadSafe() const override { return true; }
};

namespace bilinear {

// Rounds half up and clamps to the channel's range before converting, so no value,
// however far out, is cast out of range.
template <class Channel> inline Channel StoreChannel(double value) {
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

template <class Channel> inline Channel AtMostFullScale(Channel value) {
    constexpr Channel full = static_cast<Channel>(ChannelTraits<Channel>::fullScale);
    if constexpr (full == std::numeric_limits<Channel>::max()) {
        return value;
    } else {
        return value < full ? value : full;
    }
}

}  // namespace bilinear

template <class Pixel> inline void BilinearSampler::Add(Sums& sums, const Pixel& p, double weight) {
    const double wa = weight * static_cast<double>(p.alpha);
    sums.alpha += wa;
    sums.red += wa * static_cast<double>(p.red);
    sums.green += wa * static_cast<double>(p.green);
    sums.blue += wa * static_cast<double>(p.blue);
}

template <class Channel> inline typename ChannelTraits<Channel>::Pixel BilinearSampler::Store(const Sums& sums) {
    typename ChannelTraits<Channel>::Pixel result;
    result.alpha = bilinear::StoreChannel<Channel>(sums.alpha);
    const bool covered = sums.alpha > 0.0;
    result.red = bilinear::StoreChannel<Channel>(covered ? sums.red / sums.alpha : 0.0);
    result.green = bilinear::StoreChannel<Channel>(covered ? sums.green / sums.alpha : 0.0);
    result.blue = bilinear::StoreChannel<Channel>(covered ? sums.blue / sums.alpha : 0.0);
    return result;
}

template <class Channel>
inline typename ChannelTraits<Channel>::Pixel BilinearSampler::sampleEveryNeighbour(int32_t x, int32_t y) const {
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
    Sums sums;
    for (const auto& n : neighbours) {
        if (!readable_ || n.weight == 0.0) continue;
        if (n.x < 0 || n.y < 0 || n.x >= source_.width || n.y >= source_.height) continue;
        Add(sums, *PixelAt<Pixel>(source_, static_cast<int32_t>(n.x), static_cast<int32_t>(n.y)), n.weight);
    }
    return Store<Channel>(sums);
}

template <class Channel>
inline typename ChannelTraits<Channel>::Pixel BilinearSampler::sampleAs(int32_t x, int32_t y) const {
    using Pixel = typename ChannelTraits<Channel>::Pixel;
    if (((x | y) & 0xFFFF) != 0) {
        // With all four neighbours inside the source nothing needs its bounds tested, and
        // integer channels need no weight tested either: a neighbour of weight 0 then adds
        // +0 to sums that are never below +0, which leaves them as they are.
        const int32_t x0 = x >> 16, y0 = y >> 16;
        // With no neighbour inside the source every one reads as transparent black, and
        // so does the sample: as for most of a tilted reflection's samples, which fall
        // beside the layer.
        if (x0 < -1 || y0 < -1 || x0 >= source_.width || y0 >= source_.height) return Pixel{};
        if (!readable_ || x0 < 0 || y0 < 0 || x0 >= source_.width - 1 || y0 >= source_.height - 1)
            return sampleEveryNeighbour<Channel>(x, y);
        const double fx = static_cast<double>(x & 0xFFFF) / 65536.0;
        const double fy = static_cast<double>(y & 0xFFFF) / 65536.0;
        const Pixel* const above = PixelAt<const Pixel>(source_, x0, y0);
        const Pixel* const below = PixelAt<const Pixel>(source_, x0, y0 + 1);
        const double weights[4] = {(1.0 - fx) * (1.0 - fy), fx * (1.0 - fy), (1.0 - fx) * fy, fx * fy};
        const Pixel* const neighbours[4] = {above, above + 1, below, below + 1};
        Sums sums;
        for (int n = 0; n < 4; ++n) {
            if (std::is_floating_point_v<Channel> && weights[n] == 0.0) continue;
            Add(sums, *neighbours[n], weights[n]);
        }
        return Store<Channel>(sums);
    }
    const int32_t x0 = x >> 16, y0 = y >> 16;
    if (!readable_ || x0 < 0 || y0 < 0 || x0 >= source_.width || y0 >= source_.height) return Pixel{};
    return WholePixel<Channel>(*PixelAt<Pixel>(source_, x0, y0));
}

template <class Channel>
inline typename ChannelTraits<Channel>::Pixel BilinearSampler::WholePixel(
    const typename ChannelTraits<Channel>::Pixel& p) {
    using Pixel = typename ChannelTraits<Channel>::Pixel;
    if constexpr (std::is_floating_point_v<Channel>) {
        Sums sums;
        Add(sums, p, 1.0);
        return Store<Channel>(sums);
    } else {
        // Small integers are exact in double: A = a, and C = (a * c) / a = c when a > 0;
        // both already whole, so the rounding leaves them and only the clamp remains.
        if (p.alpha == 0) return Pixel{};
        return Pixel{bilinear::AtMostFullScale(p.alpha), bilinear::AtMostFullScale(p.red),
                     bilinear::AtMostFullScale(p.green), bilinear::AtMostFullScale(p.blue)};
    }
}

}  // namespace brevan
