// The emulated compositing host: sends the loaded plug-in module the host's commands
// and answers every callback and suite the plug-in calls, the way a host does. Handle
// blocks are taken again from a pool kept from frame to frame, the output world takes a
// recycled output's storage, and the input world reads the layer's pixels in place when
// their rows are laid out as the world's are to be; nothing is cleared, nothing counted.
// The command-line tool renders with it. CheckingHostSession (CheckingHostSession.h)
// is the same host with the tests' checks around every call.
//
// One HostSession is the host's state for one command sequence (a frame, or the frames
// of one worker): its own PF_InData, worlds and handles. Sessions share nothing but
// the loaded module, so frames may be rendered on several threads at once, each with
// its own session. A session itself is used by one thread at a time, except for its
// sampling callbacks: the session offers "Brevan Threaded Sampling Suite", and once the
// plug-in has asked through it, samples may come from any thread until the command
// returns. That suite is an extension of ours, not the compositing host's.
#pragma once

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/HostInterface.h"
#include "host/ThreadedSamplingSuite.h"
#include "platform/FrameMemory.h"
#include "standalone/hostemu/HostCommands.h"
#include "standalone/hostemu/HostMemory.h"
#include "standalone/hostemu/HostValues.h"
#include "standalone/hostemu/PluginModule.h"

namespace brevan::hostemu {

class HostSession {
public:
    explicit HostSession(const PluginModule& module);
    virtual ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // The id AEGP_RegisterWithAEGP hands back.
    void setPluginId(AEGP_PluginID id) { pluginId_ = id; }
    // Gives the storage of an output back, for the next smart render's output world to
    // take as it is.
    void recycle(HostImage&& image);
    // Frees the blocks disposed of and waiting to be taken again.
    void releaseDisposedBlocks() { pool_.clear(); }

    AboutResult about();
    GlobalSetupResult globalSetup();  // out_data's flags keep what the host set before
    ParamsSetupResult paramsSetup();
    PreRenderResult preRender(const PreRenderRequest& request);
    SmartRenderResult smartRender(const SmartRenderRequest& request);
    // Pre-render asking for the whole layer, then smart render of its result rectangle.
    FrameResult renderFrame(const FrameRequest& request);

    // Sends any selector with the session's records as they stand; extra as given.
    PF_Err command(PF_Cmd cmd, void* extra = nullptr);

    // The records the session passes; a test may preset or inspect them.
    PF_InData& inData() { return inData_; }
    PF_OutData& outData() { return outData_; }
    PF_LayerDef& outputParameter() { return outputParameter_; }  // the `output` argument

    // What the plug-in holds of the session's memory: handles it has not disposed of,
    // and locks it has not given back (a block disposed of while locked keeps its).
    int handlesHeld() const { return static_cast<int>(blocks_.all().size()); }
    int locksHeld() const { return locksHeld_; }

protected:
    // ---- The host's answers to the plug-in's calls ----
    // A checking session overrides them to count, log and fail the calls around the
    // host's own answer. Arguments the C callback cannot do without are checked before.
    virtual PF_Err checkoutParam(PF_ParamIndex index, A_long what_time, A_long time_step, A_u_long time_scale,
                                 PF_ParamDef* param);
    virtual PF_Err checkinParam(PF_ParamDef* param);
    virtual PF_Err addParam(PF_ParamIndex index, PF_ParamDefPtr def);
    virtual PF_Handle newHandle(A_u_longlong size);
    virtual void* lockHandle(PF_Handle handle);
    virtual void unlockHandle(PF_Handle handle);
    virtual void disposeHandle(PF_Handle handle);
    virtual A_long formatText(A_char* buffer, const A_char* format, va_list args);  // sprintf
    virtual A_char* copyText(A_char* dest, const A_char* src);                      // strcpy
    virtual SPErr acquireSuite(const char* name, A_long version, const void** suite);
    virtual SPErr releaseSuite(const char* name, A_long version);
    virtual PF_Err registerWithAEGP(AEGP_GlobalRefcon refcon, const A_char* name, AEGP_PluginID* id);
    virtual PF_Err samplesFromAnyThread(A_long* from_any_thread);
    virtual PF_Err checkoutLayer(PF_ParamIndex index, A_long checkout_id, const PF_RenderRequest* req, A_long what_time,
                                 A_long time_step, A_u_long time_scale, PF_CheckoutResult* checkout_result);
    virtual PF_Err checkoutLayerPixels(A_long checkout_id, PF_EffectWorld** pixels);
    virtual PF_Err checkinLayerPixels(A_long checkout_id);
    virtual PF_Err checkoutOutput(PF_EffectWorld** output);
    // A call the plug-in should not have made, refused by the host.
    virtual void misused() {}
    // Text written by sprintf or strcpy was cut to its destination's size.
    virtual void textCut() {}

    // ---- Commands and worlds ----
    virtual void commandStarts() {}
    virtual void commandEnded() {}
    // Lays out a smart render's worlds. The host's: the input read in place when it can
    // be, else copied; the output in a recycled output's storage.
    virtual void makeWorlds(const SmartRenderRequest& request, int32_t outputWidth, int32_t outputHeight);
    // The worlds as the plug-in is to get them, just before the smart render is sent.
    virtual void worldsReady() {}
    // The output world's pixels, when the smart render has returned.
    virtual platform::FrameBytes takeOutput() { return std::move(outputPixels_); }

    // What checkout_layer is given, for the pre-render's result.
    void recordLayerCheckout(PF_ParamIndex index, A_long checkout_id, const PF_RenderRequest* req);
    int extensionSuitesHeld() const { return extensionSuitesHeld_; }

    // The session whose command runs on this thread, if any.
    static HostSession* Running() { return running_; }
    // The session an effect reference names, when it may sample: the running session
    // on its own thread, and on any thread once the plug-in was told it may sample there.
    // Inline: every sample asks.
    static HostSession* SamplingSession(PF_ProgPtr effect_ref) {
        HostSession* s = static_cast<HostSession*>(effect_ref);
        if (s != nullptr && s == running_) return s;
        if (running_ == nullptr && s != nullptr && s->samplesFromAnyThread_.load(std::memory_order_acquire)) return s;
        return nullptr;
    }

    PF_UtilCallbacks utils_{};
    PF_SamplingFloatSuite1 floatSuite_{};
    PF_EffectWorld inputWorld_{}, outputWorld_{};
    platform::FrameBytes inputPixels_, outputPixels_;  // the worlds' own (none for an input read in place)
    platform::FrameBytes spareOutput_;                 // a recycled output's storage
    HeldBlocks blocks_;

private:
    struct Calls;     // the callbacks the plug-in calls, finding their session (HostCallbacks.cpp)
    struct Samplers;  // the host's sub-pixel samplers (HostSampling.cpp)
    void installCallbacks();
    void installSamplers();
    PF_Err send(PF_Cmd cmd, void* extra);
    size_t destinationSize(const A_char* dest) const;

    const PluginModule& module_;
    AEGP_PluginID pluginId_ = 0x5301;
    PF_InData inData_{};
    PF_OutData outData_{};
    PF_LayerDef outputParameter_{};
    SPBasicSuite basic_{};
    AEGP_UtilitySuite10 utilitySuite_{};
    BrevanThreadedSamplingSuite1 threadedSamplingSuite_{};
    PF_PreRenderCallbacks preRenderCallbacks_{};
    PF_SmartRenderCallbacks smartRenderCallbacks_{};

    // The command's parameter values.
    const ParameterValues* values_ = nullptr;
    const ParameterSource* source_ = nullptr;
    std::array<PF_ParamDef, ParameterSlots> paramArray_{};
    std::array<PF_ParamDef*, ParameterSlots> paramPointers_{};
    int paramsOut_ = 0;  // checked out in this command and not checked in

    // Pre-render.
    std::optional<PF_LRect> layerResultRect_, layerMaxResultRect_;
    PreRenderResult* preRenderResult_ = nullptr;

    // Setup.
    std::vector<DeclaredParameter> declared_;
    std::optional<std::string> registeredName_;
    bool registeredWithNullRefcon_ = false;

    BlockPool pool_;
    std::multiset<std::pair<std::string, A_long>> heldSuites_;
    int extensionSuitesHeld_ = 0;
    int locksHeld_ = 0;
    std::atomic<bool> samplesFromAnyThread_{false};  // granted for the running command

    // Constant-initialised where it is declared, so that reading it (at every sample)
    // costs no call to see whether it needs initialising.
    static inline constinit thread_local HostSession* running_ = nullptr;
};

}  // namespace brevan::hostemu
