/*
 * Turns the source's run-time depth into a typed sampleAs call behind the virtual interface.
 */
#include "renderer/BilinearSampler.h"

namespace brevan {

// pixel must point to a pixel of the source's depth; outside the source it is zeroed.
void BilinearSampler::sample(int32_t x, int32_t y, void* pixel) {
    DispatchDepth(source_.depth, [&](auto channel) {
        using Channel = decltype(channel);
        *static_cast<typename ChannelTraits<Channel>::Pixel*>(pixel) = sampleAs<Channel>(x, y);
    });
}

std::unique_ptr<SubpixelSampler> BilinearSamplerFactory::bind(const PixelBuffer& source) {
    return std::make_unique<BilinearSampler>(source);
}

}  // namespace brevan
