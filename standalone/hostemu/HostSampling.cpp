// The host's sub-pixel samplers: subpixel_sample, subpixel_sample16 and the float
// suite's, served as a real host serves them, nothing counted or compared.
#include "standalone/hostemu/HostSampling.h"

#include <cstdint>
#include <cstring>

#include "renderer/BilinearSampler.h"
#include "standalone/hostemu/HostSession.h"

namespace brevan::hostemu {

std::optional<PixelBuffer> WorldView(const PF_EffectWorld& world, PixelDepth depth) {
    const int64_t rowLength = static_cast<int64_t>(world.width) * PixelSize(depth);
    if (world.width < 0 || world.height < 0 || world.rowbytes < rowLength ||
        (world.data == nullptr && world.width > 0 && world.height > 0))
        return std::nullopt;
    PixelBuffer view;
    view.data = world.data;
    view.width = world.width;
    view.height = world.height;
    view.rowBytes = world.rowbytes;
    view.depth = depth;
    return view;
}

HostSession* HostSession::SamplingSession(PF_ProgPtr effect_ref) {
    HostSession* s = static_cast<HostSession*>(effect_ref);
    if (s != nullptr && s == running_) return s;
    if (running_ == nullptr && s != nullptr && s->samplesFromAnyThread_.load(std::memory_order_acquire)) return s;
    return nullptr;
}

struct HostSession::Samplers {
    // A sampler over the world made at each sample: it only copies the world's fields,
    // cheaper than finding one kept from an earlier sample, and shares nothing between
    // threads.
    template <class Channel, class Pixel>
    static PF_Err Sample(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, Pixel* dst) {
        if (SamplingSession(effect_ref) == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
        if (params == nullptr || params->src == nullptr || dst == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
        constexpr PixelDepth depth = ChannelTraits<Channel>::depth;
        const std::optional<PixelBuffer> view = WorldView(*params->src, depth);
        if (!view) return PF_Err_BAD_CALLBACK_PARAM;
        const typename ChannelTraits<Channel>::Pixel pixel = BilinearSampler(*view).template sampleAs<Channel>(x, y);
        static_assert(sizeof pixel == sizeof *dst);
        std::memcpy(dst, &pixel, sizeof pixel);
        return PF_Err_NONE;
    }

    static PF_Err Unexpected(PF_ProgPtr, PF_Fixed, PF_Fixed, const PF_SampPB*, PF_PixelFloat*) {
        return PF_Err_INVALID_CALLBACK;
    }
};

void HostSession::installSamplers() {
    utils_.subpixel_sample = &Samplers::Sample<uint8_t, PF_Pixel>;
    utils_.subpixel_sample16 = &Samplers::Sample<uint16_t, PF_Pixel16>;
    floatSuite_.nn_sample_float = &Samplers::Unexpected;
    floatSuite_.subpixel_sample_float = &Samplers::Sample<float, PF_PixelFloat>;
    floatSuite_.area_sample_float = &Samplers::Unexpected;
}

}  // namespace brevan::hostemu
