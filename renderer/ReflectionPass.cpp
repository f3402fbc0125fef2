#include "ReflectionPass.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "Truncate.h"

namespace brevan {

namespace {

// A zero fade length divides by zero on purpose: IEEE results decide those pixels.
static_assert(std::numeric_limits<float>::is_iec559, "the fade relies on IEEE single precision");

// The fade and opacity of one frame, with F the falloff's complement.
struct FadeConstants {
    float complement = 0;  // F
    float opacity = 0;     // o = 0.01 * opacity
    float k1 = 0;          // 1 / (F + F)
    float k2 = 0;          // 1 / ((1 - F) + (1 - F))
    float k2Minus1 = 0;
    float fadeLength = 0;
};

FadeConstants MakeFadeConstants(const ReflectionSettings& settings, const ReflectionGeometry& geometry) {
    FadeConstants c;
    const float f = settings.falloffComplement;
    c.complement = f;
    c.opacity = 0.01f * settings.opacity;
    // Only the graded falloff (0 < F < 1) reads k1 and k2, and there neither divides by zero.
    if (f > 0.0f && f < 1.0f) {
        c.k1 = 1.0f / (f + f);
        c.k2 = 1.0f / ((1.0f - f) + (1.0f - f));
        c.k2Minus1 = c.k2 - 1.0f;
    }
    c.fadeLength = geometry.fadeLength;
    return c;
}

// The weight of the reflection at distance d; false when the pixel is to be cleared.
// A NaN weight is returned as it is, and the caller treats it as no weight.
inline bool FadeWeight(const FadeConstants& c, float d, float& w) {
    const float f = c.complement;
    if (f > 0.0f && f < 1.0f) {
        const float q = 1.0f - d / c.fadeLength;
        float w0 = f < 0.5f ? q * c.k1 : q * c.k2 - c.k2Minus1;
        if (w0 < 0.0f) {
            w0 = 0.0f;
        } else if (w0 > 1.0f) {
            w0 = 1.0f;
        }
        w = w0 * c.opacity;
        return true;
    }
    if (d > c.fadeLength) return false;
    if (f < 1.0f) {
        w = c.opacity;
        return true;
    }
    return false;
}

bool HoldsPixels(const PixelBuffer& buffer) {
    return buffer.data != nullptr && buffer.width > 0 && buffer.height > 0 &&
           static_cast<int64_t>(buffer.rowBytes) >= static_cast<int64_t>(buffer.width) * PixelSize(buffer.depth);
}

// Truncation into an integer channel, saturating at the channel's range. Within the
// settings' ranges nothing saturates; out of them a value must still not wrap.
template <class Channel> inline Channel TruncateToChannel(float value) {
    const int32_t truncated = TruncateToInt32(value);
    return static_cast<Channel>(std::clamp<int32_t>(truncated, 0, std::numeric_limits<Channel>::max()));
}

// Everything the per-pixel walk reads, formed once per frame.
struct PassFrame {
    const ReflectionGeometry* geometry;
    SubpixelSampler* sampler;
    const PixelBuffer* work;
    FadeConstants fade;
    float tintRed, tintGreen, tintBlue;
    int64_t offsetX, offsetY;
    int64_t inputWidth, inputHeight;
    bool keepBounds;
};

ReflectionBounds StartingBounds(const PixelBuffer& work) {
    ReflectionBounds bounds;
    bounds.minRow = work.height;
    bounds.maxRow = 0;
    bounds.minColumn = work.width;
    bounds.maxColumn = 0;
    return bounds;
}

void Merge(ReflectionBounds& into, const ReflectionBounds& part) {
    into.minRow = std::min(into.minRow, part.minRow);
    into.maxRow = std::max(into.maxRow, part.maxRow);
    into.minColumn = std::min(into.minColumn, part.minColumn);
    into.maxColumn = std::max(into.maxColumn, part.maxColumn);
}

// Only the pixels of each row are cleared, not the padding after them, which a view
// onto part of a larger image does not own.
void ClearWork(const PixelBuffer& work) {
    const size_t pixelBytes = static_cast<size_t>(work.width) * static_cast<size_t>(PixelSize(work.depth));
    if (static_cast<int64_t>(work.rowBytes) == static_cast<int64_t>(pixelBytes)) {
        std::memset(work.data, 0, pixelBytes * static_cast<size_t>(work.height));
        return;
    }
    for (int32_t j = 0; j < work.height; ++j) std::memset(RowAddress(work, j), 0, pixelBytes);
}

// Copies the part of the layer that falls inside the work buffer: input pixel (x, y)
// onto work pixel (x - offsetX, y - offsetY). Offsets are 64-bit so no difference wraps.
void SeedLayer(const PixelBuffer& input, const PixelBuffer& work, int64_t offsetX, int64_t offsetY) {
    const int64_t rowBegin = std::max<int64_t>(0, offsetY);
    const int64_t rowEnd = std::min<int64_t>(input.height, offsetY + work.height);
    const int64_t columnBegin = std::max<int64_t>(0, offsetX);
    const int64_t columnEnd = std::min<int64_t>(input.width, offsetX + work.width);
    if (rowBegin >= rowEnd || columnBegin >= columnEnd) return;
    const size_t pixelSize = static_cast<size_t>(PixelSize(work.depth));
    const size_t bytes = static_cast<size_t>(columnEnd - columnBegin) * pixelSize;
    for (int64_t y = rowBegin; y < rowEnd; ++y) {
        const unsigned char* from = RowAddress(input, static_cast<int32_t>(y)) + columnBegin * pixelSize;
        unsigned char* to = RowAddress(work, static_cast<int32_t>(y - offsetY)) + (columnBegin - offsetX) * pixelSize;
        std::memcpy(to, from, bytes);
    }
}

template <class Channel>
inline void WriteReflection(typename ChannelTraits<Channel>::Pixel& pixel, const typename ChannelTraits<Channel>::Pixel& s,
                            float w, const PassFrame& frame) {
    if constexpr (std::is_floating_point_v<Channel>) {
        pixel.alpha = w * s.alpha;
        // A NaN alpha counts as not zero and takes the colour.
        if (pixel.alpha != 0.0f) {
            pixel.red = frame.tintRed * s.red;
            pixel.green = frame.tintGreen * s.green;
            pixel.blue = frame.tintBlue * s.blue;
        }
    } else {
        pixel.alpha = TruncateToChannel<Channel>(static_cast<float>(s.alpha) * w);
        // A reflection faded to nothing keeps the colour under it.
        if (pixel.alpha != 0) {
            pixel.red = TruncateToChannel<Channel>(static_cast<float>(s.red) * frame.tintRed);
            pixel.green = TruncateToChannel<Channel>(static_cast<float>(s.green) * frame.tintGreen);
            pixel.blue = TruncateToChannel<Channel>(static_cast<float>(s.blue) * frame.tintBlue);
        }
    }
}

// Current * t + prior * u with t + u = 1: within the channel's range, so the plain
// truncation cannot overflow.
template <class Channel> inline Channel MixChannel(Channel current, Channel prior, float t, float u) {
    if constexpr (std::is_floating_point_v<Channel>) {
        return t * current + u * prior;
    } else {
        return static_cast<Channel>(static_cast<float>(current) * t + static_cast<float>(prior) * u);
    }
}

// Draws work rows [rowBegin, rowEnd) and returns the bounds of the pixels among them
// that took a sample. Rows are independent of one another.
template <class Channel> ReflectionBounds DrawRows(const PassFrame& frame, int32_t rowBegin, int32_t rowEnd) {
    using Pixel = typename ChannelTraits<Channel>::Pixel;
    const ReflectionGeometry& g = *frame.geometry;
    const PixelBuffer& work = *frame.work;
    ReflectionBounds bounds = StartingBounds(work);

    for (int32_t j = rowBegin; j < rowEnd; ++j) {
        const int64_t y = j + frame.offsetY;
        const float yf = static_cast<float>(y);
        const float rowDistance = g.normalY * (yf - g.floorBufferY);
        const bool rowInsideInput = y >= 0 && y < frame.inputHeight;
        Pixel* row = PixelAt<Pixel>(work, 0, j);

        for (int32_t i = 0; i < work.width; ++i) {
            const int64_t x = i + frame.offsetX;
            const float xf = static_cast<float>(x);
            const float d = rowDistance + g.normalX * (xf - g.floorBufferX);
            if (!(d > -1.0f)) continue;  // the layer's side, and NaN

            Pixel& pixel = row[i];
            const bool inSeam = d < 1.0f && rowInsideInput && x >= 0 && x < frame.inputWidth;
            const Pixel prior = pixel;

            float w = 0.0f;
            const bool weighted = FadeWeight(frame.fade, d, w);
            if (!weighted || !(w > 0.0f) || g.skewBlocked) {
                pixel = Pixel{};
            } else {
                if (frame.keepBounds) {
                    bounds.minRow = std::min(bounds.minRow, j);
                    bounds.maxRow = std::max(bounds.maxRow, j);
                    bounds.minColumn = std::min(bounds.minColumn, i);
                    bounds.maxColumn = std::max(bounds.maxColumn, i);
                }
                const FixedPoint position = SamplePositionAt(g, xf, yf, d);
                Pixel s{};
                frame.sampler->sample(position.x, position.y, &s);
                WriteReflection<Channel>(pixel, s, w, frame);
            }

            if (inSeam) {
                const float t = (1.0f + d) * 0.5f;
                const float u = 1.0f - t;
                pixel.alpha = MixChannel<Channel>(pixel.alpha, prior.alpha, t, u);
                pixel.red = MixChannel<Channel>(pixel.red, prior.red, t, u);
                pixel.green = MixChannel<Channel>(pixel.green, prior.green, t, u);
                pixel.blue = MixChannel<Channel>(pixel.blue, prior.blue, t, u);
            }
        }
    }
    return bounds;
}

}  // namespace

ReflectionBounds ReflectionPass(const ReflectionSettings& settings, const ReflectionGeometry& geometry,
                                const PixelBuffer& input, SubpixelSampler& inputSampler,
                                const PixelBuffer& work) {
    ReflectionBounds bounds = StartingBounds(work);
    if (!HoldsPixels(work)) return bounds;
    ClearWork(work);
    // The sampler writes pixels of the input's depth: of another depth nothing is drawn.
    if (input.depth != work.depth) return bounds;

    PassFrame frame;
    frame.geometry = &geometry;
    frame.sampler = &inputSampler;
    frame.work = &work;
    frame.fade = MakeFadeConstants(settings, geometry);
    frame.tintRed = settings.tintRed;
    frame.tintGreen = settings.tintGreen;
    frame.tintBlue = settings.tintBlue;
    frame.offsetX = geometry.offsetX;
    frame.offsetY = geometry.offsetY;
    frame.inputWidth = input.width;
    frame.inputHeight = input.height;
    frame.keepBounds = geometry.blurReach > 0;

    if (settings.blendStyle == Composite && HoldsPixels(input)) {
        SeedLayer(input, work, frame.offsetX, frame.offsetY);
    }

    DispatchDepth(work.depth, [&](auto channel) {
        Merge(bounds, DrawRows<decltype(channel)>(frame, 0, work.height));
    });
    return bounds;
}

}  // namespace brevan
