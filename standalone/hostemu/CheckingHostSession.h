// The emulated host with the tests' checks: the host HostSession plays, which also
// counts and logs every call the plug-in makes of it, fails the calls it is told to,
// and lays its memory out so that the plug-in's mistakes show. New handle blocks are
// filled with a fixed pattern and the output world with the request's outputFill, the
// input world is always a copy of its own, nothing is reused from frame to frame, and
// with guard bytes on, worlds and blocks lie between bytes of a fixed pattern that are
// checked after each command. Every sample is counted and its parameter block checked.
// The tests and the fuzzer use it.
//
// "Brevan Threaded Sampling Suite" is answered outside the event log and the suite
// counters, which show the plug-in's use of the host's own interface. Refusing it
// (HostFaults::refusedSuites) plays the compositing host, whose samplers belong to the
// command's thread.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "standalone/hostemu/HostChecks.h"
#include "standalone/hostemu/HostSession.h"

namespace brevan::hostemu {

class CheckingHostSession final : public HostSession {
public:
    explicit CheckingHostSession(const PluginModule& module);
    ~CheckingHostSession() override;

    // Faults apply to every later command of the session.
    HostFaults& faults() { return faults_; }
    // Later worlds and handle blocks get this many bytes of a fixed pattern before and
    // after them. Overwritten guards are counted when a block is disposed of and after
    // each command (for the blocks still allocated and for both worlds), as is any
    // change to the input world's bytes, its row padding included. 0: none.
    void setGuardBytes(size_t bytes) { guardBytes_ = bytes; }

    // Of the last command.
    const HostCounters& counters() const { return counters_; }
    const std::vector<HostEvent>& events() const { return events_; }
    // Every checkout_param of the last command: index and the time values passed.
    struct ParamCheckout {
        PF_ParamIndex index;
        A_long what_time, time_step;
        A_u_long time_scale;
        bool operator==(const ParamCheckout&) const = default;
    };
    const std::vector<ParamCheckout>& paramCheckouts() const { return paramCheckouts_; }
    // The first world record other than the input world that a sample of the last
    // command read through, as it was at that sample.
    const std::optional<PF_EffectWorld>& otherSampleSource() const { return otherSampleSource_; }
    // The output world's pixel address during the last smart render.
    const void* outputWorldData() const { return lastOutputData_; }

protected:
    PF_Err checkoutParam(PF_ParamIndex index, A_long what_time, A_long time_step, A_u_long time_scale,
                         PF_ParamDef* param) override;
    PF_Err checkinParam(PF_ParamDef* param) override;
    PF_Err addParam(PF_ParamIndex index, PF_ParamDefPtr def) override;
    PF_Handle newHandle(A_u_longlong size) override;
    void* lockHandle(PF_Handle handle) override;
    void unlockHandle(PF_Handle handle) override;
    void disposeHandle(PF_Handle handle) override;
    A_long formatText(A_char* buffer, const A_char* format, va_list args) override;
    A_char* copyText(A_char* dest, const A_char* src) override;
    SPErr acquireSuite(const char* name, A_long version, const void** suite) override;
    SPErr releaseSuite(const char* name, A_long version) override;
    PF_Err registerWithAEGP(AEGP_GlobalRefcon refcon, const A_char* name, AEGP_PluginID* id) override;
    PF_Err samplesFromAnyThread(A_long* from_any_thread) override;
    PF_Err checkoutLayer(PF_ParamIndex index, A_long checkout_id, const PF_RenderRequest* req, A_long what_time,
                         A_long time_step, A_u_long time_scale, PF_CheckoutResult* checkout_result) override;
    PF_Err checkoutLayerPixels(A_long checkout_id, PF_EffectWorld** pixels) override;
    PF_Err checkinLayerPixels(A_long checkout_id) override;
    PF_Err checkoutOutput(PF_EffectWorld** output) override;
    void misused() override { ++counters_.unexpectedCalls; }
    void textCut() override { ++counters_.textTruncated; }

    void commandStarts() override;
    void commandEnded() override;
    void makeWorlds(const SmartRenderRequest& request, int32_t outputWidth, int32_t outputHeight) override;
    void worldsReady() override;
    platform::FrameBytes takeOutput() override;

private:
    struct Samplers;  // CheckingSampling.cpp
    void installCheckedSamplers();
    void log(std::string call, int64_t value = 0, std::string name = {});

    // ---- Samples from any thread ----
    // The sampling callbacks count apart from counters_ while a command runs, since with
    // threaded sampling they come from several threads; in stripes, so that workers do
    // not share one cache line. Folded into the counters when the command returns.
    struct alignas(64) SampleStripe {
        std::atomic<int> sample8{0}, sample16{0}, sampleFloat{0}, ofInput{0}, ofOther{0}, blockNotZeroed{0},
            badSource{0}, unexpected{0}, offCommandThread{0};
    };
    SampleStripe& stripe();
    void foldSampleCounts();
    std::optional<PixelBuffer> sampleSource(const PF_SampPB* params, PixelDepth depth);

    HostFaults faults_;
    size_t guardBytes_ = 0;
    HostCounters counters_;
    std::vector<HostEvent> events_;
    std::vector<ParamCheckout> paramCheckouts_;

    size_t worldGuard_ = 0;             // of the running smart render's worlds
    platform::FrameBytes inputBefore_;  // the input world as the plug-in got it, guards included
    const void* lastOutputData_ = nullptr;

    std::array<SampleStripe, 16> sampleStripes_;
    std::optional<PF_EffectWorld> otherSampleSource_;
    std::mutex otherSourceMutex_;  // otherSampleSource_, taken by the first such sample
    std::atomic<bool> otherSourceSeen_{false};
};

}  // namespace brevan::hostemu
