#include "host/HostSampler.h"

#include <atomic>
#include <cstring>

namespace {

bool SameBuffer(const brevan::PixelBuffer& a, const brevan::PixelBuffer& b) {
    return a.data == b.data && a.width == b.width && a.height == b.height && a.rowBytes == b.rowBytes;
}

class HostSampler : public brevan::SubpixelSampler {
public:
    HostSampler(PF_ProgPtr effect_ref, const PF_UtilCallbacks* utils, AEGP_SuiteHandler& suites,
                brevan::PixelDepth depth, PF_EffectWorld* sourceWorld)
        : effectRef_(effect_ref), utils_(utils), suites_(suites), depth_(depth) {
        std::memset(&world_, 0, sizeof world_);
        std::memset(&block_, 0, sizeof block_);
        block_.src = sourceWorld;
    }

    // Describes source in a zeroed world record of the sampler's own.
    HostSampler(PF_ProgPtr effect_ref, const PF_UtilCallbacks* utils, AEGP_SuiteHandler& suites,
                const brevan::PixelBuffer& source)
        : HostSampler(effect_ref, utils, suites, source.depth, nullptr) {
        world_.data = source.data;
        world_.rowbytes = source.rowBytes;
        world_.width = source.width;
        world_.height = source.height;
        block_.src = &world_;
    }

    void sample(int32_t x, int32_t y, void* pixel) override {
        // A sample the host does not make leaves transparent black, not stale memory.
        std::memset(pixel, 0, brevan::PixelSize(depth_));
        switch (depth_) {
            case brevan::PixelDepth::Depth8:
                if (utils_ != nullptr && utils_->subpixel_sample != nullptr) {
                    utils_->subpixel_sample(effectRef_, x, y, &block_, static_cast<PF_Pixel*>(pixel));
                } else {
                    error_.store(SamplerUnavailableError, std::memory_order_relaxed);
                }
                return;
            case brevan::PixelDepth::Depth16:
                if (utils_ != nullptr && utils_->subpixel_sample16 != nullptr) {
                    utils_->subpixel_sample16(effectRef_, x, y, &block_, static_cast<PF_Pixel16*>(pixel));
                } else {
                    error_.store(SamplerUnavailableError, std::memory_order_relaxed);
                }
                return;
            case brevan::PixelDepth::Depth32:
                if (const PF_SamplingFloatSuite1* suite = FloatSuite()) {
                    suite->subpixel_sample_float(effectRef_, x, y, &block_, static_cast<PF_PixelFloat*>(pixel));
                }
                return;
        }
    }

    brevan::RenderError error() const override { return error_.load(std::memory_order_relaxed); }

    // Fetches the float suite now, so that samples on other threads only read it.
    void fetchFloatSuite() {
        if (depth_ == brevan::PixelDepth::Depth32) FloatSuite();
    }

private:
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
    brevan::PixelDepth depth_;
    PF_EffectWorld world_;
    PF_SampPB block_;
    bool floatSuiteAsked_ = false;
    const PF_SamplingFloatSuite1* floatSuite_ = nullptr;
    // Set from whichever thread finds a sampling callback missing.
    std::atomic<brevan::RenderError> error_{brevan::RenderErrorNone};
};

}  // namespace

std::unique_ptr<brevan::SubpixelSampler> HostSamplerFactory::bind(const brevan::PixelBuffer& source) {
    std::unique_ptr<HostSampler> sampler = SameBuffer(source, input_)
                                               ? std::make_unique<HostSampler>(effectRef_, utils_, suites_,
                                                                               source.depth, inputWorld_)
                                               : std::make_unique<HostSampler>(effectRef_, utils_, suites_, source);
    if (fromAnyThread_) sampler->fetchFloatSuite();
    return sampler;
}

bool HostSamplesFromAnyThread(AEGP_SuiteHandler& suites, PF_ProgPtr effect_ref) {
    const BrevanThreadedSamplingSuite1* suite = suites.ThreadedSamplingSuite1();
    if (suite == nullptr || suite->SamplesFromAnyThread == nullptr) return false;
    A_long fromAnyThread = 0;
    return suite->SamplesFromAnyThread(effect_ref, &fromAnyThread) == PF_Err_NONE && fromAnyThread != 0;
}
