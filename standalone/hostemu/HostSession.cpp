/*
 * Runs one command at a time against the loaded plug-in: the command methods fill the session's
 * shared records, pass them to the module's entry point through send, and copy out what the
 * plug-in left there. Request values are lent by pointer for the length of the call and dropped
 * afterwards. A frame is a pre-render followed by a smart render over the rectangle the first one
 * returned. Of the commands here, only preRender puts the layer's size into inData_, so a smart
 * render sent alone works with whatever size was there before.
 */
#include "standalone/hostemu/HostSession.h"

#include <algorithm>
#include <cstring>

namespace brevan::hostemu {

// The records point at one another and at the session itself: effect_ref is how a sampling
// callback finds its session, and paramPointers_ holds the addresses of paramArray_'s slots. They
// are set once, so the session has to stay where it was built. The module is kept by reference and
// must outlive it.
HostSession::HostSession(const PluginModule& module) : module_(module) {
    installCallbacks();
    installSamplers();
    for (int index = 0; index < ParameterSlots; ++index) paramPointers_[index] = &paramArray_[index];
    inData_.utils = &utils_;
    inData_.effect_ref = this;
    inData_.version = 0x000D0001;
    inData_.num_params = ParameterSlots;
    inData_.time_step = 1;
    inData_.time_scale = 1;
    inData_.downsample_x = inData_.downsample_y = inData_.pixel_aspect_ratio = PF_RationalScale{1, 1};
    inData_.pica_basicP = &basic_;
}

HostSession::~HostSession() = default;

// Only one storage is kept, so a second recycle before the next smart render replaces the first.
// The image is reset so that its sizes no longer describe pixels it has given away.
void HostSession::recycle(HostImage&& image) {
    spareOutput_ = std::move(image.bytes);
    image = HostImage{};
}

PF_Err HostSession::send(PF_Cmd cmd, void* extra) {
    paramsOut_ = 0;
    commandStarts();
    // Callbacks without an effect reference find their session through the thread.
    HostSession* const previous = running_;
    // The earlier value is put back afterwards rather than null, so a command sent from inside
    // another session's command on this thread leaves the outer session findable.
    running_ = this;
    const PF_Err err = module_.entry()(cmd, &inData_, &outData_, paramPointers_.data(), &outputParameter_, extra);
    running_ = previous;
    // Samples from other threads are over when the command returns.
    samplesFromAnyThread_.store(false);
    commandEnded();
    return err;
}

PF_Err HostSession::command(PF_Cmd cmd, void* extra) { return send(cmd, extra); }

AboutResult HostSession::about() {
    // Cleared first so that text from an earlier command is not taken for this one's. The strnlen
    // below stops at the buffer's end if the plug-in fills it without a terminator.
    std::memset(outData_.return_msg, 0, sizeof outData_.return_msg);
    AboutResult result;
    result.error = send(PF_Cmd_ABOUT, nullptr);
    result.text.assign(outData_.return_msg, strnlen(outData_.return_msg, sizeof outData_.return_msg));
    return result;
}

GlobalSetupResult HostSession::globalSetup() {
    // Forgets an earlier registration, so the result reports only one made during this command.
    registeredName_.reset();
    registeredWithNullRefcon_ = false;
    GlobalSetupResult result;
    result.error = send(PF_Cmd_GLOBAL_SETUP, nullptr);
    result.my_version = outData_.my_version;
    result.out_flags = outData_.out_flags;
    result.out_flags2 = outData_.out_flags2;
    result.registeredName = registeredName_;
    result.registeredWithNullRefcon = registeredWithNullRefcon_;
    return result;
}

ParamsSetupResult HostSession::paramsSetup() {
    // Emptied so that declarations from an earlier setup do not show up in this result.
    declared_.clear();
    ParamsSetupResult result;
    result.error = send(PF_Cmd_PARAMS_SETUP, nullptr);
    result.num_params = outData_.num_params;
    result.params = declared_;
    return result;
}

PreRenderResult HostSession::preRender(const PreRenderRequest& request) {
    inData_.width = request.layerWidth;
    inData_.height = request.layerHeight;
    inData_.extent_hint = PF_LRect{0, 0, request.layerWidth, request.layerHeight};
    inData_.current_time = request.time.current_time;
    inData_.time_step = request.time.time_step;
    inData_.time_scale = request.time.time_scale;
    values_ = &request.values;
    source_ = &request.source;
    layerResultRect_ = request.layerResultRect;
    layerMaxResultRect_ = request.layerMaxResultRect;

    PreRenderResult result;
    PF_PreRenderInput input{};
    input.output_request = request.request;
    input.bitdepth = 8;
    result.output = request.initialOutput;
    // extra points into result, so what the plug-in writes to its output lands there directly,
    // over the request's initial values.
    PF_PreRenderExtra extra{&input, &result.output, &preRenderCallbacks_};
    preRenderResult_ = &result;
    result.error = send(PF_Cmd_SMART_PRE_RENDER, &extra);
    // These pointers lead to this method's local result and to the caller's request, so they must
    // not outlast the command.
    preRenderResult_ = nullptr;
    values_ = nullptr;
    source_ = nullptr;
    return result;
}

void HostSession::makeWorlds(const SmartRenderRequest& request, int32_t outputWidth, int32_t outputHeight) {
    const PixelBuffer& in = request.input;
    const int32_t pixelSize = PixelSize(in.depth);
    const int64_t inputRowBytes = WorldRowBytes(in.width, pixelSize, request.inputRowPadding);
    // A real host's input world is the layer's own pixels: read in place when they are
    // laid out as the world is to be.
    if (in.data != nullptr && in.width > 0 && in.height > 0 && in.rowBytes == inputRowBytes) {
        // Rows must match exactly: at 4 bytes a pixel, a width of 100 and padding of 16 give 416,
        // so a layer with 400-byte rows is copied instead. Read in place, the world borrows the
        // layer's pixels, which must stay valid until the render returns.
        DescribeWorld(inputWorld_, in.width, in.height, inputRowBytes);
        inputWorld_.data = in.data;
    } else {
        CopyLayer(inputWorld_, inputPixels_, in, request.inputRowPadding, 0);
    }
    // The output world takes a recycled output's storage as it is.
    outputPixels_ = std::move(spareOutput_);
    spareOutput_ = {};
    // With no fill, pixels the plug-in leaves unwritten show what the storage held before.
    MakeWorld(outputWorld_, outputPixels_, outputWidth, outputHeight, pixelSize, request.outputRowPadding, 0,
              std::nullopt);
}

SmartRenderResult HostSession::smartRender(const SmartRenderRequest& request) {
    const PixelBuffer& in = request.input;
    const PF_LRect& out = request.outputRect;
    // Subtracted in 64 bits because the difference of two 32-bit edges can overflow. Left 10 and
    // right 4 give -6, taken as 0; left -10 and right 2147483647 give 2147483657, cut to INT32_MAX
    // in the call below.
    const int64_t outWidth = std::max<int64_t>(static_cast<int64_t>(out.right) - out.left, 0);
    const int64_t outHeight = std::max<int64_t>(static_cast<int64_t>(out.bottom) - out.top, 0);
    makeWorlds(request, static_cast<int32_t>(std::min<int64_t>(outWidth, INT32_MAX)),
               static_cast<int32_t>(std::min<int64_t>(outHeight, INT32_MAX)));
    inputWorld_.origin_x = in.originX;
    inputWorld_.origin_y = in.originY;
    inputWorld_.extent_hint = PF_LRect{in.extentHint.left, in.extentHint.top, in.extentHint.right,
                                       in.extentHint.bottom};
    outputWorld_.origin_x = out.left;
    outputWorld_.origin_y = out.top;

    SmartRenderResult result;
    // Taken before alterWorlds runs, so the result keeps describing the pixels as laid out even if
    // the callback changes the world records.
    result.output.depth = in.depth;
    result.output.width = outputWorld_.width;
    result.output.height = outputWorld_.height;
    result.output.rowBytes = outputWorld_.rowbytes;
    result.output.originX = out.left;
    result.output.originY = out.top;

    if (request.alterWorlds) request.alterWorlds(inputWorld_, outputWorld_);

    inData_.current_time = request.time.current_time;
    inData_.time_step = request.time.time_step;
    inData_.time_scale = request.time.time_scale;
    values_ = &request.values;
    source_ = &request.source;

    PF_SmartRenderInput input{};
    input.output_request.rect = out;
    // A requested depth of 0 stands for the layer's own.
    input.bitdepth = request.bitdepth != 0 ? request.bitdepth : BitsPerChannel(in.depth);
    PF_SmartRenderExtra extra{&input, &smartRenderCallbacks_};
    worldsReady();
    pool_.renderStarts();
    result.error = send(PF_Cmd_SMART_RENDER, &extra);
    pool_.renderEnded();
    values_ = nullptr;
    source_ = nullptr;

    // The pixels move to the result; the session keeps no frame between commands.
    result.output.bytes = takeOutput();
    outputPixels_ = {};
    inputPixels_ = {};
    // The records are wiped too, since their data pointers would otherwise refer to pixels that
    // have moved, been freed or belong to the caller.
    std::memset(&inputWorld_, 0, sizeof inputWorld_);
    std::memset(&outputWorld_, 0, sizeof outputWorld_);
    return result;
}

// A failed pre-render ends the frame with no smart render and no output. A failed smart render
// sets the error but still hands over its output.
FrameResult HostSession::renderFrame(const FrameRequest& request) {
    FrameResult frame;
    PreRenderRequest pre;
    pre.layerWidth = request.input.width;
    pre.layerHeight = request.input.height;
    pre.request.rect = PF_LRect{0, 0, request.input.width, request.input.height};
    pre.time = request.time;
    pre.values = request.values;
    pre.source = request.source;
    const PreRenderResult preResult = preRender(pre);
    frame.error = preResult.error;
    if (frame.error != PF_Err_NONE) return frame;
    frame.resultRect = preResult.output.result_rect;

    SmartRenderRequest render;
    render.input = request.input;
    const Rect& hint = render.input.extentHint;
    // An all-zero hint counts as not given and becomes the whole layer; only this copy changes,
    // not the caller's request.
    if (hint.left == 0 && hint.top == 0 && hint.right == 0 && hint.bottom == 0)
        render.input.extentHint = Rect{0, 0, request.input.width, request.input.height};
    // The plug-in's own result rectangle sizes the output, so the output may differ from the layer
    // in size.
    render.outputRect = frame.resultRect;
    render.bitdepth = request.bitdepth;
    render.time = request.time;
    render.values = request.values;
    render.source = request.source;
    SmartRenderResult result = smartRender(render);
    frame.error = result.error;
    frame.output = std::move(result.output);
    return frame;
}

}  // namespace brevan::hostemu
