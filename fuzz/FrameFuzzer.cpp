// One whole frame through the plug-in module's EntryPointFunc in the emulated host:
// the pre-render, then the smart render of (a variant of) its result rectangle, with
// the case's layer, worlds, parameter values and failing host call. After each command
// the host's books must balance (every handle disposed, every lock and suite released,
// no parameter left checked out, no unexpected call), no guard byte around a world or a
// handle may have changed, nor the input world or the output's row padding, and the
// result must be a code the binding may give for that case. Any breach aborts, which
// libFuzzer (or the replay tool) reports as a crash.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "fuzz/FrameCase.h"
#include "renderer/EffectParameters.h"
#include "standalone/hostemu/CheckingHostSession.h"
#include "host/ThreadedSamplingSuite.h"

namespace {

using namespace brevan;
using namespace brevan::hostemu;
using namespace brevan::fuzz;

// Outputs beyond these are refused by the harness, not by the plug-in: they only make
// an execution slow. A frame of this size still takes every path of the passes.
constexpr int64_t MaxOutputPixels = int64_t{1} << 18;
constexpr int64_t MaxWorldBytes = int64_t{8} << 20;
constexpr size_t GuardBytes = 64;

// A slider's value as the case chooses it, an in-range choice spanning the valid range.
double InValidRange(const DoubleChoice& choice, ParamIndex index) {
    const ValueRange valid = EffectParameterAt(index).valid;
    return DecodeDouble(choice, valid.min, valid.max);
}

// The case being run, described when a check fails.
const FrameCase* current = nullptr;

std::string Describe(const FrameCase& c) {
    char text[1024];
    auto rect = [](const FuzzRect& r) {
        return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ", " + std::to_string(r.right) + ", " +
               std::to_string(r.bottom) + ")";
    };
    std::snprintf(text, sizeof text,
                  "depth %d (told %d bits), layer %d x %d at (%d, %d), hint %s, padding %d/%d, fill 0x%02X, "
                  "request mode %d %s, layer rects mode %d %s %s, output mode %d %s, floor (%d, %d)/65536, "
                  "angle %d/65536, distance %g, falloff %g, skew %g, tint %d %d %d %d, opacity %g, blur type %d, "
                  "blur amount %g, offset %g, falloff %g, blend style %d, fault %d call %d error %d, samplers %s, "
                  "%zu pixel bytes",
                  c.depth % 3, c.toldBits, c.width % 65, c.height % 65, c.originX, c.originY,
                  c.hintMode & 1 ? rect(c.hint).c_str() : "whole layer", c.inputPadding % 64, c.outputPadding % 64,
                  c.outputFill, c.requestMode % 3, rect(c.request).c_str(), c.layerRectMode & 3,
                  rect(c.layerResult).c_str(), rect(c.layerMaxResult).c_str(), c.outputMode % 3, rect(c.output).c_str(),
                  c.floorX, c.floorY, c.angle, InValidRange(c.distance, ParamReflectionDistance),
                  InValidRange(c.falloff, ParamReflectionFalloff), InValidRange(c.skew, ParamSkew), c.tint[0],
                  c.tint[1], c.tint[2], c.tint[3], InValidRange(c.opacity, ParamOpacity), c.blurType,
                  InValidRange(c.blurAmount, ParamBlurAmount), InValidRange(c.blurOffset, ParamBlurOffset),
                  InValidRange(c.blurFalloff, ParamBlurFalloff), c.blendStyle, c.fault % static_cast<int>(Fault::Count),
                  c.faultCall, c.faultError, c.hostThreads & 1 ? "on the command's thread" : "on any thread",
                  c.pixels.size());
    return text;
}

[[noreturn]] void Fail(const char* phase, const std::string& what) {
    std::fprintf(stderr, "brevan fuzz: %s: %s\n", phase, what.c_str());
    if (current != nullptr) std::fprintf(stderr, "brevan fuzz: the case: %s\n", Describe(*current).c_str());
    std::fflush(stderr);
    std::abort();
}

const PluginModule& Module() {
    static const std::unique_ptr<PluginModule> module = [] {
        const char* override = std::getenv("BREVAN_FUZZ_MODULE");
        const std::string path = override != nullptr ? override : BREVAN_MODULE_PATH;
        std::string error;
        std::unique_ptr<PluginModule> loaded = PluginModule::Load(path, &error);
        if (!loaded) Fail("load", error);
        // A host starts the effect once before its first frame.
        CheckingHostSession session(*loaded);
        if (const PF_Err err = session.globalSetup().error; err != PF_Err_NONE)
            Fail("global setup", DescribeError(err));
        if (const PF_Err err = session.paramsSetup().error; err != PF_Err_NONE)
            Fail("parameter setup", DescribeError(err));
        return loaded;
    }();
    return *module;
}

PF_LRect ToLRect(const FuzzRect& r) { return PF_LRect{r.left, r.top, r.right, r.bottom}; }

int32_t Saturate(int64_t value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

ParameterValues ValuesOf(const FrameCase& c) {
    ParameterValues values;
    values.setPoint(ParamFloorPosition, c.floorX, c.floorY);
    values.setAngle(ParamReflectionAngle, c.angle);
    values.setFloat(ParamReflectionDistance, InValidRange(c.distance, ParamReflectionDistance));
    values.setFloat(ParamReflectionFalloff, InValidRange(c.falloff, ParamReflectionFalloff));
    values.setFloat(ParamSkew, InValidRange(c.skew, ParamSkew));
    values.setColor(ParamTint, PF_Pixel{c.tint[0], c.tint[1], c.tint[2], c.tint[3]});
    values.setFloat(ParamOpacity, InValidRange(c.opacity, ParamOpacity));
    values.setPopup(ParamBlurType, c.blurType);
    values.setFloat(ParamBlurAmount, InValidRange(c.blurAmount, ParamBlurAmount));
    values.setFloat(ParamBlurOffset, InValidRange(c.blurOffset, ParamBlurOffset));
    values.setFloat(ParamBlurFalloff, InValidRange(c.blurFalloff, ParamBlurFalloff));
    values.setPopup(ParamBlendStyle, c.blendStyle);
    return values;
}

// The layer's pixels, packed, from the case's pixel data repeated as needed.
std::vector<unsigned char> LayerPixels(const FrameCase& c, PixelDepth depth, int32_t width, int32_t height) {
    const size_t channels = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    std::vector<unsigned char> bytes(channels * static_cast<size_t>(PixelSize(depth)) / 4, 0);
    if (c.pixels.empty()) return bytes;
    size_t at = 0;
    auto next = [&] {
        const uint8_t b = c.pixels[at];
        at = (at + 1) % c.pixels.size();
        return b;
    };
    for (size_t i = 0; i < channels; ++i) {
        switch (depth) {
            case PixelDepth::Depth8: bytes[i] = next(); break;
            case PixelDepth::Depth16: {
                const uint8_t low = next(), high = next();
                const uint16_t value = Channel16(low, high);
                std::memcpy(bytes.data() + i * 2, &value, sizeof value);
                break;
            }
            case PixelDepth::Depth32: {
                uint32_t bits = 0;
                for (int k = 0; k < 4; ++k) bits |= static_cast<uint32_t>(next()) << (8 * k);
                const float value = ChannelFloat(bits);
                std::memcpy(bytes.data() + i * 4, &value, sizeof value);
                break;
            }
        }
    }
    return bytes;
}

// The books of the last command.
void CheckBooks(const CheckingHostSession& session, const char* phase) {
    const HostCounters& c = session.counters();
    auto require = [&](bool ok, const char* what, int value) {
        if (!ok) Fail(phase, std::string(what) + " (" + std::to_string(value) + ")");
    };
    require(c.paramsCheckedOut == 0, "parameters left checked out", c.paramsCheckedOut);
    require(c.handlesAlive == 0, "handles left allocated", c.handlesAlive);
    require(c.locksHeld == 0, "handle locks left held", c.locksHeld);
    require(c.suitesHeld == 0, "suites left acquired", c.suitesHeld);
    require(c.extensionSuitesHeld == 0, "threaded sampling suite left acquired", c.extensionSuitesHeld);
    require(c.unexpectedCalls == 0, "unexpected host calls", c.unexpectedCalls);
    require(c.sampleBadSource == 0, "samples of a damaged or absent world", c.sampleBadSource);
    require(c.guardBytesDamaged == 0, "guard bytes overwritten around worlds or handles", c.guardBytesDamaged);
    require(c.inputWorldWritten == 0, "the input world was written", c.inputWorldWritten);
}

void CheckResult(PF_Err err, const std::set<PF_Err>& allowed, const char* phase) {
    if (allowed.count(err) == 0) Fail(phase, "unexpected result " + DescribeError(err));
}

// Row padding is not the output's to write: a world may be a view into a larger image.
void CheckOutputPadding(const HostImage& output, int32_t rowLength, uint8_t fill) {
    if (output.rowBytes <= rowLength) return;
    for (int32_t row = 0; row < output.height; ++row) {
        const size_t begin = static_cast<size_t>(row) * static_cast<size_t>(output.rowBytes);
        for (size_t b = begin + static_cast<size_t>(rowLength); b < begin + static_cast<size_t>(output.rowBytes); ++b)
            if (output.bytes[b] != fill)
                Fail("render", "the output's row padding was written at row " + std::to_string(row));
    }
}

// A callback the host leaves out, restored when the frame ends.
class MissingCallback {
public:
    MissingCallback(CheckingHostSession& session, uint8_t which) : session_(session), saved_(session.inData()) {
        PF_InData& in = session.inData();
        utils_ = *in.utils;
        switch (which % 8) {
            case 0: in.utils = nullptr; return;
            case 1: utils_.subpixel_sample = nullptr; break;
            case 2: utils_.subpixel_sample16 = nullptr; break;
            case 3: utils_.host_new_handle = nullptr; break;
            case 4: utils_.host_lock_handle = nullptr; break;
            case 5: in.pica_basicP = nullptr; return;
            case 6: in.inter.checkout_param = nullptr; return;
            default: in.inter.checkin_param = nullptr; return;
        }
        in.utils = &utils_;
    }
    ~MissingCallback() { session_.inData() = saved_; }

private:
    CheckingHostSession& session_;
    PF_InData saved_;
    PF_UtilCallbacks utils_{};
};

void DamageWorld(PF_EffectWorld& world, int32_t pixelSize, uint8_t how) {
    switch (how % 5) {
        case 0: world.width = -world.width - 1; break;
        case 1: world.height = -world.height - 1; break;
        case 2: world.rowbytes = world.width * pixelSize - 1; break;
        case 3:
            world.data = nullptr;
            if (world.width == 0 || world.height == 0) world.rowbytes = -1;
            break;
        default: world.rowbytes = -world.rowbytes - 1; break;
    }
}

// Global and parameter setup once more, with the utility suite refused, the
// registration failing, or the host refusing one of the twelve definitions. The
// effect still renders afterwards: setup keeps nothing the frame reads.
void Setup(CheckingHostSession& session, uint8_t which, PF_Err injected) {
    switch (which % 3) {
        case 0: session.faults().refusedSuites.insert(kAEGPUtilitySuite); break;
        case 1: session.faults().registerError = injected; break;
        default: session.faults().addParam = CallFault{which / 3 % 12 + 1, injected}; break;
    }
    const PF_Err global = session.globalSetup().error;
    CheckBooks(session, "global setup");
    CheckResult(global, {PF_Err_NONE, PF_Err_INVALID_CALLBACK, injected}, "global setup");
    const ParamsSetupResult params = session.paramsSetup();
    CheckBooks(session, "parameter setup");
    CheckResult(params.error, {PF_Err_NONE, injected}, "parameter setup");
    session.faults() = HostFaults{};
}

// Any selector, sent without an extra record: the smart commands refuse the missing
// record, every other command ignores it.
void StrayCommand(CheckingHostSession& session, PF_Cmd cmd) {
    const PF_Err err = session.command(cmd, nullptr);
    CheckBooks(session, "stray command");
    CheckResult(err, {PF_Err_NONE, PF_Err_INTERNAL_STRUCT_DAMAGED}, "stray command");
}

void RunFrame(const FrameCase& c) {
    const PixelDepth depth = static_cast<PixelDepth>(c.depth % 3);
    const int32_t pixelSize = PixelSize(depth);
    const int32_t width = c.width % 65, height = c.height % 65;
    const Fault fault = static_cast<Fault>(c.fault % static_cast<uint8_t>(Fault::Count));
    const PF_Err injected = c.faultError != 0 ? c.faultError : PF_Err_INVALID_CALLBACK;
    const ParameterValues values = ValuesOf(c);
    std::vector<unsigned char> layer = LayerPixels(c, depth, width, height);

    CheckingHostSession session(Module());
    session.setGuardBytes(GuardBytes);
    if (fault == Fault::SetupFailure) Setup(session, c.faultCall, injected);
    if (fault == Fault::StrayCommand) StrayCommand(session, c.faultError);

    // ---- Pre-render ----
    PreRenderRequest pre;
    pre.layerWidth = width;
    pre.layerHeight = height;
    switch (c.requestMode % 3) {
        case 0: pre.request.rect = PF_LRect{0, 0, width, height}; break;
        case 1: pre.request.rect = PF_LRect{0, 0, 0, 0}; break;
        default: pre.request.rect = ToLRect(c.request); break;
    }
    if (c.layerRectMode & 1) pre.layerResultRect = ToLRect(c.layerResult);
    if (c.layerRectMode & 2) pre.layerMaxResultRect = ToLRect(c.layerMaxResult);
    pre.values = values;

    std::set<PF_Err> allowed = {PF_Err_NONE};
    const bool preRenderCallbackMissing = fault == Fault::MissingCallback && c.faultCall % 8 == 6;
    if (fault == Fault::PreRenderLayerCheckout) {
        session.faults().checkoutLayer = CallFault{1, injected};
        allowed.insert(injected);
    } else if (fault == Fault::PreRenderParamCheckout) {
        session.faults().checkoutParam = CallFault{c.faultCall % 5 + 1, injected};
        allowed.insert(injected);
    } else if (preRenderCallbackMissing) {
        allowed.insert(PF_Err_INVALID_CALLBACK);
    }
    PreRenderResult preResult;
    {
        std::optional<MissingCallback> missing;
        if (preRenderCallbackMissing) missing.emplace(session, c.faultCall);
        preResult = session.preRender(pre);
    }
    CheckBooks(session, "pre-render");
    CheckResult(preResult.error, allowed, "pre-render");
    if (preResult.error != PF_Err_NONE) return;
    session.faults() = HostFaults{};

    // ---- The output's rectangle ----
    PF_LRect rect = preResult.output.result_rect;
    if (c.outputMode % 3 == 1) {
        rect = PF_LRect{Saturate(int64_t{rect.left} + static_cast<int8_t>(c.output.left)),
                        Saturate(int64_t{rect.top} + static_cast<int8_t>(c.output.top)),
                        Saturate(int64_t{rect.right} + static_cast<int8_t>(c.output.right)),
                        Saturate(int64_t{rect.bottom} + static_cast<int8_t>(c.output.bottom))};
    } else if (c.outputMode % 3 == 2) {
        rect = ToLRect(c.output);
    }
    const int64_t outWidth = std::max<int64_t>(int64_t{rect.right} - rect.left, 0);
    const int64_t outHeight = std::max<int64_t>(int64_t{rect.bottom} - rect.top, 0);
    const int32_t outputPadding = c.outputPadding % 64;
    if (outWidth > MaxOutputPixels || outHeight > MaxOutputPixels || outWidth * outHeight > MaxOutputPixels ||
        (outWidth * pixelSize + outputPadding) * outHeight > MaxWorldBytes)
        return;

    // ---- Smart render ----
    SmartRenderRequest render;
    render.input.data = layer.data();
    render.input.width = width;
    render.input.height = height;
    render.input.rowBytes = width * pixelSize;
    render.input.originX = c.originX;
    render.input.originY = c.originY;
    render.input.extentHint = c.hintMode & 1 ? Rect{c.hint.left, c.hint.top, c.hint.right, c.hint.bottom}
                                             : Rect{0, 0, width, height};
    render.input.depth = depth;
    render.outputRect = rect;
    render.bitdepth = c.toldBits;
    render.inputRowPadding = c.inputPadding % 64;
    render.outputRowPadding = outputPadding;
    render.outputFill = c.outputFill;
    render.values = values;

    allowed = {PF_Err_NONE, PF_Err_INTERNAL_STRUCT_DAMAGED};
    HostFaults& faults = session.faults();
    if (c.hostThreads & 1) faults.refusedSuites.insert(kBrevanThreadedSamplingSuite);
    switch (fault) {
        case Fault::LayerPixelsCheckout:
            faults.checkoutLayerPixels = CallFault{1, injected};
            allowed.insert(injected);
            break;
        case Fault::OutputCheckout:
            faults.checkoutOutput = CallFault{1, injected};
            allowed.insert(injected);
            break;
        case Fault::RenderParamCheckout:
            faults.checkoutParam = CallFault{c.faultCall % 12 + 1, injected};
            allowed.insert(injected);
            break;
        case Fault::NewHandle:
            faults.newHandle = CallFault{c.faultCall % 3 + 1};
            allowed.insert(PF_Err_OUT_OF_MEMORY);
            break;
        case Fault::LockHandle:
            faults.lockHandle = CallFault{c.faultCall % 3 + 1};
            allowed.insert(PF_Err_OUT_OF_MEMORY);
            break;
        case Fault::MissingInputWorld: faults.missingInputWorld = true; break;
        case Fault::MissingOutputWorld: faults.missingOutputWorld = true; break;
        case Fault::RefusedFloatSuite:
            faults.refusedSuites.insert(kPFSamplingFloatSuite);
            allowed.insert(PF_Err_INVALID_CALLBACK);
            break;
        case Fault::DamagedInputWorld:
            render.alterWorlds = [&](PF_EffectWorld& input, PF_EffectWorld&) {
                DamageWorld(input, pixelSize, c.faultCall);
            };
            break;
        case Fault::DamagedOutputWorld:
            render.alterWorlds = [&](PF_EffectWorld&, PF_EffectWorld& output) {
                DamageWorld(output, pixelSize, c.faultCall);
            };
            break;
        case Fault::MissingCallback:
            allowed.insert(PF_Err_INVALID_CALLBACK);
            allowed.insert(PF_Err_OUT_OF_MEMORY);
            break;
        default: break;
    }
    SmartRenderResult result;
    {
        std::optional<MissingCallback> missing;
        if (fault == Fault::MissingCallback && !preRenderCallbackMissing) missing.emplace(session, c.faultCall);
        result = session.smartRender(render);
    }
    CheckBooks(session, "render");
    CheckResult(result.error, allowed, "render");
    // The plug-in lays the worlds out by the depth it is told, which may not be theirs.
    PixelDepth told = depth;
    if (c.toldBits != 0 && !DepthFromBitsPerChannel(c.toldBits, &told)) told = depth;
    // A damaged output record that still describes a valid world at the told depth (a
    // shorter row stride, say) is rendered at its own stride, so its rows need not line
    // up with the allocation's padding; the guard bytes still catch any stray write.
    if (fault != Fault::DamagedOutputWorld)
        CheckOutputPadding(result.output, static_cast<int32_t>(outWidth) * PixelSize(told), c.outputFill);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Module();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FrameCase c = FrameCase::Decode(data, size);
    current = &c;
    RunFrame(c);
    current = nullptr;
    return 0;
}
