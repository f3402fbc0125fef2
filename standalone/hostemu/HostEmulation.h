// An emulated compositing host: loads the built plug-in module and sends it the
// host's commands, playing every callback and suite the plug-in calls. Used by the
// command-line tool and by the tests that drive the real module.
//
// One HostSession is the host's state for one command sequence (typically one frame):
// its own PF_InData, worlds, handles, counters and event log. Sessions share nothing
// but the loaded module, so frames may be rendered on several threads at once, each
// with its own session. A session itself is used by one thread at a time, except for
// its sampling callbacks: the session offers "Brevan Threaded Sampling Suite", and once
// the plug-in has asked through it, samples may come from any thread until the command
// returns. That suite is an extension of ours, not the compositing host's: it is
// answered outside the event log and the suite counters, which show the plug-in's use of
// the host's own interface. Refusing it (HostFaults::refusedSuites) plays the
// compositing host, whose samplers belong to the command's thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/FrameMemory.h"
#include "host/HostInterface.h"
#include "renderer/EffectParameters.h"
#include "renderer/PixelBuffer.h"
#include "renderer/ReflectionSettings.h"

namespace brevan::hostemu {

// The plug-in's parameter count, input layer included.
constexpr int ParameterSlots = ParamCount;

// ---- The loaded module ----

// The plug-in module loaded at run time. Move-only; unloads in its destructor.
class PluginModule {
public:
    // Loads path and looks up "EntryPointFunc". On failure returns nullptr and, when
    // error is given, says why.
    static std::unique_ptr<PluginModule> Load(const std::string& path, std::string* error = nullptr);
    ~PluginModule();
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    PF_EntryPointFunc entry() const { return entry_; }
    const std::string& path() const { return path_; }

private:
    PluginModule(void* library, PF_EntryPointFunc entry, std::string path)
        : library_(library), entry_(entry), path_(std::move(path)) {}
    void* library_ = nullptr;
    PF_EntryPointFunc entry_ = nullptr;
    std::string path_;
};

// ---- Parameter values ----

// What checkout_param hands back: one PF_ParamDef per ParamIndex (slot 0, the input
// layer, is unused). The host copies the whole definition into the plug-in's record
// and sets uu.id to the index.
struct ParameterValues {
    std::array<PF_ParamDef, ParameterSlots> defs{};

    void setPoint(int index, PF_Fixed x, PF_Fixed y);
    void setAngle(int index, PF_Fixed degrees);
    void setFloat(int index, double value);
    void setColor(int index, PF_Pixel color);
    void setPopup(int index, A_long value);

    // The twelve values as the renderer's record states them (parameter order).
    static ParameterValues FromRaw(const RawParameterValues& raw);
};

// A parameter as the plug-in declared it: a copy of its definition, and for a popup
// the choice string its namesptr pointed at ("A|B|C"). In the copy, namesptr still
// points into the module.
struct DeclaredParameter {
    PF_ParamDef def{};
    std::string choices;
};

// A new effect instance's values: each declared default, the point default read as a
// percentage of the layer's width and height, as the host does.
ParameterValues DefaultValues(const std::vector<DeclaredParameter>& declared, A_long layerWidth,
                              A_long layerHeight);

// Optional per-time values: called for each checkout after the fixed value has been
// copied, with the time the plug-in asked for; it may rewrite the value.
using ParameterSource = std::function<void(PF_ParamIndex index, A_long what_time, A_long time_step,
                                           A_u_long time_scale, PF_ParamDef& value)>;

struct FrameTime {
    A_long current_time = 0;
    A_long time_step = 1;
    A_u_long time_scale = 1;
};

// ---- Fault injection ----

// Makes the Nth call (1-based, counted within one command) of a host operation fail.
// 0 never fails.
struct CallFault {
    int call = 0;
    PF_Err error = PF_Err_INVALID_CALLBACK;  // for new_handle/lock_handle: a null result instead
};

struct HostFaults {
    CallFault addParam;
    CallFault checkoutParam;
    CallFault checkoutLayer;
    CallFault checkoutLayerPixels;
    CallFault checkoutOutput;
    CallFault newHandle;   // returns a null handle
    CallFault lockHandle;  // returns a null address
    bool missingInputWorld = false;   // checkout_layer_pixels succeeds with a null world
    bool missingOutputWorld = false;  // checkout_output succeeds with a null world
    std::set<std::string> refusedSuites;  // AcquireSuite of these names fails
    PF_Err registerError = PF_Err_NONE;   // result of AEGP_RegisterWithAEGP
};

// ---- What the host saw ----

// Counted within one command (reset when the next command starts).
struct HostCounters {
    int addParam = 0;
    int checkoutParam = 0;        // calls, failed ones included
    int checkinParam = 0;
    int paramsCheckedOut = 0;     // successful checkouts not yet checked in
    int checkoutParamNotZeroed = 0;  // definitions handed to checkout_param that were not all zero
    int checkoutLayer = 0;
    int checkoutLayerPixels = 0;
    int checkinLayerPixels = 0;
    int checkoutOutput = 0;
    int newHandle = 0;            // calls, failed ones included
    int disposeHandle = 0;
    int handlesAlive = 0;
    int lockHandle = 0;
    int unlockHandle = 0;
    int locksHeld = 0;
    int suitesAcquired = 0;       // successful acquisitions
    int suitesReleased = 0;
    int suitesHeld = 0;
    int sample8 = 0, sample16 = 0, sampleFloat = 0;
    int samplesOfInput = 0;        // samples whose src is the checked-out input world
    int samplesOfOther = 0;        // samples through any other world record
    int sampleBlockNotZeroed = 0;  // PF_SampPB with anything but src set
    int sampleBadSource = 0;       // null or damaged src world, wrong effect_ref
    int unexpectedCalls = 0;       // callbacks the plug-in is not expected to use
    int textTruncated = 0;         // sprintf/strcpy output cut to the destination's size
    // With guard bytes on (HostSession::setGuardBytes):
    int guardBytesDamaged = 0;     // worlds and handle blocks whose guard bytes were overwritten
    int inputWorldWritten = 0;     // smart renders that changed a byte of the input world
    // "Brevan Threaded Sampling Suite", kept apart from the suite counters above:
    int extensionSuitesHeld = 0;   // acquired and not released
    int samplesFromAnyThreadGranted = 0;  // SamplesFromAnyThread calls that said yes
    int samplesOffCommandThread = 0;      // samples made on a thread other than the command's
};

// One host call of the event log, e.g. {"checkout_param", 1}, {"new_handle", 40000},
// {"lock_handle", 1}, {"acquire_suite", 1, "PF SamplingFloat Suite"}. Handles are
// numbered 1, 2, ... in the order of allocation within the session. Samples are
// counted, not logged.
struct HostEvent {
    std::string call;
    int64_t value = 0;
    std::string name;
    bool operator==(const HostEvent&) const = default;
};

// ---- Command inputs and results ----

struct AboutResult {
    PF_Err error = PF_Err_NONE;
    std::string text;  // return_msg up to its terminating zero
};

struct GlobalSetupResult {
    PF_Err error = PF_Err_NONE;
    A_u_long my_version = 0;
    PF_OutFlags out_flags = 0;
    PF_OutFlags2 out_flags2 = 0;
    std::optional<std::string> registeredName;  // the name given to AEGP_RegisterWithAEGP
    bool registeredWithNullRefcon = false;
};

struct ParamsSetupResult {
    PF_Err error = PF_Err_NONE;
    A_long num_params = 0;  // as out_data holds it after the command
    std::vector<DeclaredParameter> params;  // every definition add_param accepted, in order
};

struct PreRenderRequest {
    A_long layerWidth = 0, layerHeight = 0;  // PF_InData width and height
    PF_RenderRequest request{};              // output_request as the host asks it
    // What checkout_layer reports; unset: result_rect is the request's rectangle cut to
    // the layer (empty when either is), max_result_rect the whole layer.
    std::optional<PF_LRect> layerResultRect, layerMaxResultRect;
    PF_PreRenderOutput initialOutput{};       // the output record as the host prepares it
    FrameTime time;
    ParameterValues values;
    ParameterSource source;
};

struct PreRenderResult {
    PF_Err error = PF_Err_NONE;
    PF_PreRenderOutput output{};
    std::optional<PF_RenderRequest> layerRequest;  // what checkout_layer was given
    PF_ParamIndex layerIndex = -1;
    A_long layerCheckoutId = -1;
};

// Owned pixels of one world, kept after the command.
struct HostImage {
    PixelDepth depth = PixelDepth::Depth8;
    int32_t width = 0, height = 0, rowBytes = 0;
    int32_t originX = 0, originY = 0;  // in the layer's coordinates
    platform::FrameBytes bytes;
    PixelBuffer view() const;  // a view of bytes (extentHint the whole image)
};

struct SmartRenderRequest {
    // The layer's pixels (copied into a world the session owns), with their origin and
    // extent hint as the input world reports them.
    PixelBuffer input;
    PF_LRect outputRect{};  // the output world's place in the layer's coordinates
    // Bits per channel the plug-in is told; 0: the input's depth. The worlds are laid
    // out in the input's depth whatever this says.
    A_short bitdepth = 0;
    int32_t inputRowPadding = 0;   // extra bytes at the end of each world row
    int32_t outputRowPadding = 0;
    unsigned char outputFill = 0;  // every byte of the output before the command, when checking
    FrameTime time;
    ParameterValues values;
    ParameterSource source;
    // Called on the worlds after they are set up and before the command, to damage them.
    std::function<void(PF_EffectWorld& input, PF_EffectWorld& output)> alterWorlds;
};

struct SmartRenderResult {
    PF_Err error = PF_Err_NONE;
    HostImage output;  // the output world after the command, padding included
};

// The whole frame as a host renders it: the pre-render rectangles, then the output.
struct FrameRequest {
    // The layer's pixels, with the origin and extent hint its world reports (normally
    // (0, 0) and the whole layer; an all-zero extent hint is taken as the whole layer).
    // The layer's size in the pre-render is the input's width and height.
    PixelBuffer input;
    A_short bitdepth = 0;     // 0: the input's depth
    FrameTime time;
    ParameterValues values;
    ParameterSource source;
};

struct FrameResult {
    PF_Err error = PF_Err_NONE;  // of the pre-render, or else of the render
    PF_LRect resultRect{};       // the output's place in the layer's coordinates
    HostImage output;            // width/height of resultRect; empty when an error came first
};

// A short text for a host error code ("PF_Err_OUT_OF_MEMORY (4)").
std::string DescribeError(PF_Err error);

// ---- The session ----

class HostSession {
public:
    explicit HostSession(const PluginModule& module);
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // Faults apply to every later command of the session.
    HostFaults& faults() { return faults_; }
    // The id AEGP_RegisterWithAEGP hands back.
    void setPluginId(AEGP_PluginID id) { pluginId_ = id; }
    // Test option: later worlds and handle blocks get this many bytes of a fixed pattern
    // before and after them. Overwritten guards are counted when a block is disposed of
    // and after each command (for the blocks still allocated and for both worlds), as is
    // any change to the input world's bytes, its row padding included. 0: none.
    void setGuardBytes(size_t bytes) { guardBytes_ = bytes; }
    // Whether the session checks the plug-in beyond playing the host (on from the
    // start, as the tests and the fuzzer want). On: new handle blocks are filled with a
    // fixed pattern, every sample is counted and its parameter block checked, the output
    // world is filled with outputFill and the input world is the session's own copy.
    // Off, as a real host and the tool run: blocks and the output world come as they
    // are (not cleared, reused from command to command: a disposed block waits for the
    // next smart render to take it again, or is freed after it), the input world reads
    // the request's pixels in place when their rows are laid out as asked, and samples
    // are served without counting; guard bytes are still honoured.
    void setChecking(bool checking) { checking_ = checking; }
    bool checking() const { return checking_; }
    // Gives the storage of an output back, for the next smart render's output world to
    // reuse. Kept only when the session is not checking.
    void recycle(HostImage&& image);
    // Frees the blocks disposed of and waiting to be taken again.
    void releaseDisposedBlocks();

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
    const void* outputWorldData() const;

    // Callback plumbing, used by the emulation's own callbacks.
    struct Impl;

private:
    PF_Err send(PF_Cmd cmd, void* extra);
    void beginCommand();

    const PluginModule& module_;
    HostFaults faults_;
    AEGP_PluginID pluginId_ = 0x5301;
    size_t guardBytes_ = 0;
    bool checking_ = true;
    PF_InData inData_{};
    PF_OutData outData_{};
    PF_LayerDef outputParameter_{};
    HostCounters counters_;
    std::vector<HostEvent> events_;
    std::vector<ParamCheckout> paramCheckouts_;
    std::optional<PF_EffectWorld> otherSampleSource_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brevan::hostemu
