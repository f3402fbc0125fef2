// Small images, a whole-pixel sampler that logs what it is asked for, and hand-made
// geometry, shared by the tests of the skew, table, blur and frame passes.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "renderer/PixelBuffer.h"
#include "renderer/ReflectionGeometry.h"
#include "renderer/SubpixelSampler.h"

namespace brevan::testing {

// Owns width x height pixels, optionally with padding at the end of each row.
template <class Pixel> class Image {
public:
    Image(int32_t width, int32_t height, Pixel fill = Pixel{}, int32_t paddingPixels = 0)
        : width_(width), height_(height), stride_(width + paddingPixels),
          pixels_(static_cast<size_t>(stride_) * (height > 0 ? height : 0) + 1, fill) {}

    Pixel& at(int32_t x, int32_t y) { return pixels_[static_cast<size_t>(y) * stride_ + x]; }
    const Pixel& at(int32_t x, int32_t y) const { return pixels_[static_cast<size_t>(y) * stride_ + x]; }

    PixelBuffer buffer() {
        PixelBuffer b;
        b.data = pixels_.data();
        b.width = width_;
        b.height = height_;
        b.rowBytes = stride_ * static_cast<int32_t>(sizeof(Pixel));
        b.extentHint = Rect{0, 0, width_, height_};
        b.depth = ChannelTraits<decltype(Pixel{}.alpha)>::depth;
        return b;
    }

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }

private:
    int32_t width_, height_, stride_;
    std::vector<Pixel> pixels_;
};

template <class Pixel> bool SamePixel(const Pixel& a, const Pixel& b) {
    return std::memcmp(&a, &b, sizeof(Pixel)) == 0;
}

// The same size and every pixel's bytes the same.
template <class Pixel> bool SameImage(const Image<Pixel>& a, const Image<Pixel>& b) {
    if (a.width() != b.width() || a.height() != b.height()) return false;
    for (int32_t y = 0; y < a.height(); ++y)
        for (int32_t x = 0; x < a.width(); ++x)
            if (!SamePixel(a.at(x, y), b.at(x, y))) return false;
    return true;
}

// Reads the pixel whose square holds the position (x >> 16, y >> 16) of its source,
// transparent black outside it, and logs every position asked for. Reading the live
// source makes the in-place order of a pass visible.
class WholePixelSampler : public SubpixelSampler {
public:
    explicit WholePixelSampler(const PixelBuffer& source) : source_(source) {}

    void sample(int32_t x, int32_t y, void* pixel) override {
        positions.push_back(FixedPoint{x, y});
        const size_t size = static_cast<size_t>(PixelSize(source_.depth));
        const int32_t px = x >> 16, py = y >> 16;
        if (Contains(source_, px, py)) {
            std::memcpy(pixel, RowAddress(source_, py) + static_cast<size_t>(px) * size, size);
        } else {
            std::memset(pixel, 0, size);
        }
    }
    RenderError error() const override { return failure; }

    std::vector<FixedPoint> positions;
    RenderError failure = RenderErrorNone;

private:
    PixelBuffer source_;
};

// The floor through (floorX, floorY) of the buffer's grid at angle degrees, the normal
// formed the way the renderer forms it; no offset between input and work buffer.
inline ReflectionGeometry GeometryAt(float angleDegrees, float floorX, float floorY) {
    ReflectionGeometry g;
    g.floorBufferX = floorX;
    g.floorBufferY = floorY;
    g.angleRadians = angleDegrees * 0.017453292f;
    g.normalX = -std::sin(g.angleRadians);
    g.normalY = std::cos(g.angleRadians);
    return g;
}

}  // namespace brevan::testing
