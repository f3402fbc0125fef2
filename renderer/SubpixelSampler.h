// Reading a buffer between pixel centres, and making such readers for a render.
#pragma once

#include <cstdint>
#include <memory>

#include "renderer/PixelBuffer.h"
#include "renderer/RenderError.h"

namespace brevan {

// Bound to one source buffer. Positions are 16.16 fixed point in the source's pixel
// grid; the pixel written is of the source's depth. Interpolation and what lies
// outside the source are the sampler's business.
class SubpixelSampler {
public:
    virtual ~SubpixelSampler() = default;
    virtual void sample(int32_t x, int32_t y, void* pixel) = 0;
    // Non-zero once the sampler could not reach what it reads through (a host suite
    // that was refused, say). Such a sampler writes transparent black and never calls
    // through the missing service; the frame then ends with this code.
    virtual RenderError error() const { return RenderErrorNone; }
};

// Makes the samplers of one render: over the input for the reflection pass and over
// the work buffer for the skew smoothing pass.
class SamplerFactory {
public:
    virtual ~SamplerFactory() = default;
    virtual std::unique_ptr<SubpixelSampler> bind(const PixelBuffer& source) = 0;
    // True when one sampler may be called from several threads at once.
    virtual bool samplersAreThreadSafe() const { return false; }
};

}  // namespace brevan
