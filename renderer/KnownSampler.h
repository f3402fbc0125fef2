// Calling a pass's sampler once per pixel without a virtual call where that can be
// done: the standalone BilinearSampler is final and its sample can be inlined.
#pragma once

#include <cstdint>

#include "renderer/BilinearSampler.h"
#include "renderer/PixelBuffer.h"
#include "renderer/SubpixelSampler.h"

namespace brevan {

// Any sampler, through its virtual sample. The pixel starts as transparent black.
// row(y) gives the samples at one y.
struct AnySampler {
    SubpixelSampler* sampler;
    template <class Channel> typename ChannelTraits<Channel>::Pixel at(int32_t x, int32_t y) const {
        typename ChannelTraits<Channel>::Pixel pixel{};
        sampler->sample(x, y, &pixel);
        return pixel;
    }
    template <class Channel> struct Row {
        const AnySampler& samples;
        int32_t y;
        typename ChannelTraits<Channel>::Pixel at(int32_t x) const { return samples.at<Channel>(x, y); }
    };
    template <class Channel> Row<Channel> row(int32_t y) const { return Row<Channel>{*this, y}; }
};

// The standalone sampler, called directly. Gives what its sample would.
struct KnownSampler {
    const BilinearSampler* sampler;
    template <class Channel> typename ChannelTraits<Channel>::Pixel at(int32_t x, int32_t y) const {
        return sampler->sampleAs<Channel>(x, y);
    }
    template <class Channel> BilinearSampler::Row<Channel> row(int32_t y) const {
        return BilinearSampler::Row<Channel>(*sampler, y);
    }
};

// Calls body with a KnownSampler when sampler is a BilinearSampler, else an AnySampler.
template <class Body> void WithSampler(SubpixelSampler& sampler, Body&& body) {
    if (const auto* bilinear = dynamic_cast<const BilinearSampler*>(&sampler)) {
        body(KnownSampler{bilinear});
    } else {
        body(AnySampler{&sampler});
    }
}

}  // namespace brevan
