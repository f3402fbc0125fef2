// The host's sub-pixel samplers: subpixel_sample, subpixel_sample16 and the float
// suite's, served as a real host serves them, nothing counted or compared.
#include "standalone/hostemu/HostSampling.h"

#include <cstdint>
#include <cstring>

#include "renderer/BilinearSampler.h"
#include "standalone/hostemu/HostSession.h"

namespace brevan::hostemu {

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
