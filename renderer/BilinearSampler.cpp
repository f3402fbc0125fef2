#include "renderer/BilinearSampler.h"

namespace brevan {

BilinearSampler::BilinearSampler(const PixelBuffer& source)
    : source_(source),
      readable_(source.data != nullptr && source.width > 0 && source.height > 0 &&
                static_cast<int64_t>(source.rowBytes) >= static_cast<int64_t>(source.width) * PixelSize(source.depth)) {
}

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
