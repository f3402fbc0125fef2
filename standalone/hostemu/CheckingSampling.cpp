// A checking session's sub-pixel samplers: each sample counted, its parameter block and
// source world checked, and served by a sampler of its own.
#include <cstring>
#include <type_traits>

#include "renderer/BilinearSampler.h"
#include "standalone/hostemu/CheckingHostSession.h"
#include "standalone/hostemu/HostGuards.h"
#include "standalone/hostemu/HostSampling.h"

namespace brevan::hostemu {

CheckingHostSession::SampleStripe& CheckingHostSession::stripe() {
    static std::atomic<unsigned> nextThread{0};
    thread_local const unsigned thread = nextThread.fetch_add(1, std::memory_order_relaxed);
    return sampleStripes_[thread % sampleStripes_.size()];
}

void CheckingHostSession::foldSampleCounts() {
    HostCounters& c = counters_;
    for (SampleStripe& t : sampleStripes_) {
        c.sample8 += t.sample8.exchange(0);
        c.sample16 += t.sample16.exchange(0);
        c.sampleFloat += t.sampleFloat.exchange(0);
        c.samplesOfInput += t.ofInput.exchange(0);
        c.samplesOfOther += t.ofOther.exchange(0);
        c.sampleBlockNotZeroed += t.blockNotZeroed.exchange(0);
        c.sampleBadSource += t.badSource.exchange(0);
        c.unexpectedCalls += t.unexpected.exchange(0);
        c.samplesOffCommandThread += t.offCommandThread.exchange(0);
    }
}

// The source world of a sample as a view of depth, or nothing when the block is
// unusable. The block must be zero but for src.
std::optional<PixelBuffer> CheckingHostSession::sampleSource(const PF_SampPB* params, PixelDepth depth) {
    SampleStripe& c = stripe();
    if (params == nullptr || params->src == nullptr) {
        c.badSource.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    if (params->src == &inputWorld_) {
        c.ofInput.fetch_add(1, std::memory_order_relaxed);
    } else {
        c.ofOther.fetch_add(1, std::memory_order_relaxed);
        if (!otherSourceSeen_.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(otherSourceMutex_);
            if (!otherSampleSource_) otherSampleSource_ = *params->src;
            otherSourceSeen_.store(true, std::memory_order_release);
        }
    }
    PF_SampPB rest = *params;
    rest.src = nullptr;
    if (!AllZero(&rest, sizeof rest)) c.blockNotZeroed.fetch_add(1, std::memory_order_relaxed);
    std::optional<PixelBuffer> view = WorldView(*params->src, depth);
    if (!view) c.badSource.fetch_add(1, std::memory_order_relaxed);
    return view;
}

struct CheckingHostSession::Samplers {
    // The checking session of a sample. A reference that may not sample here is counted
    // against the session running on this thread; one to a session that does not check
    // is refused too, its samples being none of ours to count.
    static CheckingHostSession* Session(PF_ProgPtr effect_ref) {
        HostSession* s = SamplingSession(effect_ref);
        auto* checking = dynamic_cast<CheckingHostSession*>(s);
        if (checking == nullptr) {
            if (auto* running = dynamic_cast<CheckingHostSession*>(Running()))
                running->stripe().unexpected.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        if (s != Running()) checking->stripe().offCommandThread.fetch_add(1, std::memory_order_relaxed);
        return checking;
    }

    template <class Pixel>
    static PF_Err Sample(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, Pixel* dst,
                         PixelDepth depth, std::atomic<int> SampleStripe::*counter) {
        CheckingHostSession* s = Session(effect_ref);
        if (s == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
        (s->stripe().*counter).fetch_add(1, std::memory_order_relaxed);
        const std::optional<PixelBuffer> source = s->sampleSource(params, depth);
        if (!source || dst == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
        BilinearSampler(*source).sample(x, y, dst);
        return PF_Err_NONE;
    }

    static PF_Err Sample8(PF_ProgPtr r, PF_Fixed x, PF_Fixed y, const PF_SampPB* p, PF_Pixel* dst) {
        return Sample(r, x, y, p, dst, PixelDepth::Depth8, &SampleStripe::sample8);
    }
    static PF_Err Sample16(PF_ProgPtr r, PF_Fixed x, PF_Fixed y, const PF_SampPB* p, PF_Pixel16* dst) {
        return Sample(r, x, y, p, dst, PixelDepth::Depth16, &SampleStripe::sample16);
    }
    static PF_Err SampleFloat(PF_ProgPtr r, PF_Fixed x, PF_Fixed y, const PF_SampPB* p, PF_PixelFloat* dst) {
        return Sample(r, x, y, p, dst, PixelDepth::Depth32, &SampleStripe::sampleFloat);
    }
    static PF_Err Unexpected(PF_ProgPtr r, PF_Fixed, PF_Fixed, const PF_SampPB*, PF_PixelFloat*) {
        if (CheckingHostSession* s = Session(r)) s->stripe().unexpected.fetch_add(1, std::memory_order_relaxed);
        return PF_Err_INVALID_CALLBACK;
    }
};

void CheckingHostSession::installCheckedSamplers() {
    utils_.subpixel_sample = &Samplers::Sample8;
    utils_.subpixel_sample16 = &Samplers::Sample16;
    floatSuite_.nn_sample_float = &Samplers::Unexpected;
    floatSuite_.subpixel_sample_float = &Samplers::SampleFloat;
    floatSuite_.area_sample_float = &Samplers::Unexpected;
}

}  // namespace brevan::hostemu
