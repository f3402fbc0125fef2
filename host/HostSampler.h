// The renderer's samplers over the host's sub-pixel sampling: the 8- and 16-bit
// callbacks of the frame's utilities and the float suite's subpixel_sample_float.
#pragma once

#include <memory>

#include "host/AEGP_SuiteHandler.h"
#include "host/HostInterface.h"
#include "renderer/PixelBuffer.h"
#include "renderer/SubpixelSampler.h"

class HostSamplerFactory : public brevan::SamplerFactory {
public:
    // input and inputWorld are the same layer pixels; a sampler bound to input reads
    // through the host's own world record, any other buffer through a record made
    // for it. The float suite is fetched through suites at the first float sample.
    // fromAnyThread: the host said its samplers may be called from any thread; the
    // samplers may then be shared, and a float sampler fetches the suite when it is
    // made, on the command's thread, since suites are asked for there.
    HostSamplerFactory(PF_ProgPtr effect_ref, const PF_UtilCallbacks* utils, AEGP_SuiteHandler& suites,
                       PF_EffectWorld* inputWorld, const brevan::PixelBuffer& input, bool fromAnyThread = false)
        : effectRef_(effect_ref), utils_(utils), suites_(suites), inputWorld_(inputWorld), input_(input),
          fromAnyThread_(fromAnyThread) {}

    std::unique_ptr<brevan::SubpixelSampler> bind(const brevan::PixelBuffer& source) override;
    bool samplersAreThreadSafe() const override { return fromAnyThread_; }

private:
    PF_ProgPtr effectRef_;
    const PF_UtilCallbacks* utils_;
    AEGP_SuiteHandler& suites_;
    PF_EffectWorld* inputWorld_;
    brevan::PixelBuffer input_;
    bool fromAnyThread_;
};

// Whether the host offers "Brevan Threaded Sampling Suite" and says through it that its
// samplers may be called from any thread. A host without the suite says no.
bool HostSamplesFromAnyThread(AEGP_SuiteHandler& suites, PF_ProgPtr effect_ref);

// Returned by a sampler's error() when the host lacks what it samples through (the
// float suite, or a sampling callback).
constexpr PF_Err SamplerUnavailableError = PF_Err_INVALID_CALLBACK;
