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

#include "PixelBuffer.h"
#include "SubpixelSampler.h"

namespace brevan {

class BilinearSampler : public SubpixelSampler {
public:
    explicit BilinearSampler(const PixelBuffer& source) : source_(source) {}
    void sample(int32_t x, int32_t y, void* pixel) override;

private:
    PixelBuffer source_;
};

// Bilinear samplers read their source only, so one may serve several threads.
class BilinearSamplerFactory : public SamplerFactory {
public:
    std::unique_ptr<SubpixelSampler> bind(const PixelBuffer& source) override;
    bool samplersAreThreadSafe() const override { return true; }
};

}  // namespace brevan
