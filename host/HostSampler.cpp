#include "host/HostSampler.h"

#include <atomic>
#include <cstring>
#include <type_traits>

namespace {

bool SameBuffer(const brevan::PixelBuffer& a, const brevan::PixelBuffer& b) {
    return a.data == b.data && a.width == b.width && a.height == b.height && a.rowBytes == b.rowBytes;
}

// The host's sampler of one depth. The callback is looked up once, when the sampler is
// made: the frame's utilities stay the same for the whole render, and the samples, one
// host call each, are the passes' inner loop.
template <brevan::PixelDepth Depth> class HostSampler : public brevan::SubpixelSampler {
public:
    HostSampler(PF_ProgPtr effect_ref, const PF_UtilCallbacks* utils, AEGP_SuiteHandler& suites,
                PF_EffectWorld* sourceWorld)
        : effectRef_(effect_ref), utils_(utils), suites_(suites) {
        std::memset(&world_, 0, sizeof world_);
        std::memset(&block_, 0, sizeof block_);
        block_.src = sourceWorld;
        if constexpr (Depth == brevan::PixelDepth::Depth8) {
            callback_ = utils != nullptr ? utils->subpixel_sample : nullptr;
        } else if constexpr (Depth == brevan::PixelDepth::Depth16) {
            callback_ = utils != nullptr ? utils->subpixel_sample16 : nullptr;
        }
    }

    // Describes source in a zeroed world record of the sampler's own.
    HostSampler(PF_ProgPtr effect_ref, const PF_UtilCallbacks* utils, AEGP_SuiteHandler& suites,
                const brevan::PixelBuffer& source)
        : HostSampler(effect_ref, utils, suites, nullptr) {
        world_.data = source.data;
        world_.rowbytes = source.rowBytes;
        world_.width = source.width;
        world_.height = source.height;
        block_.src = &world_;
    }

    void sample(int32_t x, int32_t y, void* pixel) override {
        HostPixel* const destination = static_cast<HostPixel*>(pixel);
        // A sample the host does not make leaves transparent black, not stale memory.
        std::memset(destination, 0, sizeof(HostPixel));
        if constexpr (Depth == brevan::PixelDepth::Depth32) {
            if (const PF_SamplingFloatSuite1* suite = FloatSuite())
                suite->subpixel_sample_float(effectRef_, x, y, &block_, destination);
        } else {
            if (callback_ != nullptr) {
                callback_(effectRef_, x, y, &block_, destination);
            } else {
                error_.store(SamplerUnavailableError, std::memory_order_relaxed);
            }
        }
    }

    brevan::RenderError error() const override { return error_.load(std::memory_order_relaxed); }

    // Fetches the float suite now, so that samples on other threads only read it.
    void fetchFloatSuite() {
        if constexpr (Depth == brevan::PixelDepth::Depth32) FloatSuite();
    }

private:
    using HostPixel =
        std::conditional_t<Depth == brevan::PixelDepth::Depth8, PF_Pixel,
                           std::conditional_t<Depth == brevan::PixelDepth::Depth16, PF_Pixel16, PF_PixelFloat>>;
    using Callback = PF_Err (*)(PF_ProgPtr, PF_Fixed, PF_Fixed, const PF_SampPB*, HostPixel*);

    // Asked for once per sampler; the handler keeps the suite for the whole render.
    const PF_SamplingFloatSuite1* FloatSuite() {
        if (!floatSuiteAsked_) {
            floatSuiteAsked_ = true;
            floatSuite_ = suites_.SamplingFloatSuite1();
            if (floatSuite_ != nullptr && floatSuite_->subpixel_sample_float == nullptr) floatSuite_ = nullptr;
            if (floatSuite_ == nullptr) error_.store(SamplerUnavailableError, std::memory_order_relaxed);
        }
        return floatSuite_;
    }

    PF_ProgPtr effectRef_;
    const PF_UtilCallbacks* utils_;
    AEGP_SuiteHandler& suites_;
    Callback callback_ = nullptr;  // the 8- or 16-bit callback
    PF_EffectWorld world_;
    PF_SampPB block_;
    bool floatSuiteAsked_ = false;
    const PF_SamplingFloatSuite1* floatSuite_ = nullptr;
    // Set from whichever thread finds a sampling callback missing.
    std::atomic<brevan::RenderError> error_{brevan::RenderErrorNone};
};

// For a buffer of no known depth: no host sampler reads it, and nothing is written.
class NoSamples : public brevan::SubpixelSampler {
public:
    void sample(int32_t, int32_t, void*) override {}
};

// A sampler of the input reads through the host's own world record (inputWorld), any
// other buffer through a record made for it.
template <brevan::PixelDepth Depth>
std::unique_ptr<brevan::SubpixelSampler> Bind(PF_ProgPtr effect_ref, const PF_UtilCallbacks* utils,
                                              AEGP_SuiteHandler& suites, bool isInput, PF_EffectWorld* inputWorld,
                                              const brevan::PixelBuffer& source, bool fromAnyThread) {
    std::unique_ptr<HostSampler<Depth>> sampler =
        isInput ? std::make_unique<HostSampler<Depth>>(effect_ref, utils, suites, inputWorld)
                : std::make_unique<HostSampler<Depth>>(effect_ref, utils, suites, source);
    if (fromAnyThread) sampler->fetchFloatSuite();
    return sampler;
}

}  // namespace

std::unique_ptr<brevan::SubpixelSampler> HostSamplerFactory::bind(const brevan::PixelBuffer& source) {
    const bool isInput = SameBuffer(source, input_);
    switch (source.depth) {
        case brevan::PixelDepth::Depth8:
            return Bind<brevan::PixelDepth::Depth8>(effectRef_, utils_, suites_, isInput, inputWorld_, source,
                                                    fromAnyThread_);
        case brevan::PixelDepth::Depth16:
            return Bind<brevan::PixelDepth::Depth16>(effectRef_, utils_, suites_, isInput, inputWorld_, source,
                                                     fromAnyThread_);
        case brevan::PixelDepth::Depth32:
            return Bind<brevan::PixelDepth::Depth32>(effectRef_, utils_, suites_, isInput, inputWorld_, source,
                                                     fromAnyThread_);
    }
    return std::make_unique<NoSamples>();
}

bool HostSamplesFromAnyThread(AEGP_SuiteHandler& suites, PF_ProgPtr effect_ref) {
    const BrevanThreadedSamplingSuite1* suite = suites.ThreadedSamplingSuite1();
    if (suite == nullptr || suite->SamplesFromAnyThread == nullptr) return false;
    A_long fromAnyThread = 0;
    return suite->SamplesFromAnyThread(effect_ref, &fromAnyThread) == PF_Err_NONE && fromAnyThread != 0;
}
