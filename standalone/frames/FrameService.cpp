/*
 * Renders one frame of the plug-in through an emulated host session. Constructing a FrameRenderer
 * fixes the frame's time, its defaults and its tracked values; Render then asks the plug-in for
 * its result rectangle, converts the layer to the working space if that differs, reserves memory,
 * renders and converts the result. PreRender and SmartRender offer the two plug-in calls
 * separately. Sessions live in FrameResources, which a FrameResourcePool hands out and takes back,
 * so a session is made once and serves later frames. The context is kept by pointer and must
 * outlive the renderer.
 */
#include "standalone/frames/FrameService.h"

#include <cmath>
#include <utility>

namespace brevan::cli {

// Counts two buffers of the layer's size, two of the result's, and 36 bytes more per result pixel.
// With 4-byte pixels and 100 pixels in both layer and result, that is 800 + 4400 = 5200 bytes.
uint64_t FrameByteCount(PixelDepth depth, uint64_t layerPixels, uint64_t resultPixels) {
    const uint64_t pixelSize = static_cast<uint64_t>(PixelSize(depth));
    return 2 * layerPixels * pixelSize + resultPixels * (2 * pixelSize + 36);
}

std::string DepthLabel(PixelDepth depth) {
    switch (depth) {
        case PixelDepth::Depth8: return "8-bit";
        case PixelDepth::Depth16: return "16-bit";
        case PixelDepth::Depth32: break;
    }
    return "32-bit float";
}

// Never waits for resources to come back: an empty pool makes new ones, so the callers'
// concurrency decides how many exist. The lock covers only the list, and new resources are built
// outside it.
std::unique_ptr<FrameResources> FrameResourcePool::Take() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!spare_.empty()) {
            std::unique_ptr<FrameResources> resources = std::move(spare_.back());
            spare_.pop_back();
            return resources;
        }
    }
    auto resources = std::make_unique<FrameResources>();
    resources->keepBlocks = keepBlocks_;
    return resources;
}

// Takes ownership back, with any session inside. The pool does not track what it handed out, so
// resources not given back are simply not reused.
void FrameResourcePool::Give(std::unique_ptr<FrameResources> resources) {
    std::lock_guard<std::mutex> lock(mutex_);
    spare_.push_back(std::move(resources));
}

FrameRenderer::FrameRenderer(const FrameContext& context, const std::vector<ParameterTrack>& tracks, int64_t frame,
                             int32_t width, int32_t height, std::string label)
    : context_(&context), tracks_(tracks), width_(width), height_(height), layerWidth_(width), layerHeight_(height),
      label_(std::move(label)) {
    // Maps a parameter's index to its track's position, -1 for none. If two tracks name the same
    // parameter, the later one wins.
    trackOf_.fill(-1);
    for (size_t t = 0; t < tracks_.size(); ++t) {
        const PF_ParamIndex index = tracks_[t].parameter->index;
        if (index > 0 && index < hostemu::ParameterSlots) trackOf_[static_cast<size_t>(index)] = static_cast<int>(t);
    }
    for (const ParameterTrack& track : tracks_) {
        // A trial write into a scratch copy: a value that cannot be computed for this frame fails
        // here, with the label, because Source swallows such errors during the render.
        PF_ParamDef scratch = track.parameter->declared;
        try {
            WriteValueAt(track, static_cast<double>(frame), width, height, scratch);
        } catch (const ToolError& error) {
            throw ToolError(Labelled(error.what()));
        }
    }
    // Source divides by the time step to get the frame number back, so the two must stay in
    // agreement.
    time_ = hostemu::FrameTime{static_cast<A_long>(frame * TimeStep), TimeStep, TimeScale};
    defaults_ = hostemu::DefaultValues(context.declared, width, height);
    // Comes last because Settings reads the track map, the time and the defaults set above.
    if (context.warnings) context.warnings->Say(label_, WhatWillNotShow(Settings(), width, height));
}

// Starts from the defaults and lets the same Source the plug-in gets overwrite the tracked ones,
// so the decoded settings match what is rendered. Slot 0, the input layer in this plug-in
// interface, is skipped.
ReflectionSettings FrameRenderer::Settings() const {
    hostemu::ParameterValues values = defaults_;
    const hostemu::ParameterSource source = Source();
    for (PF_ParamIndex index = 1; index < hostemu::ParameterSlots; ++index) {
        source(index, time_.current_time, time_.time_step, time_.time_scale, values.defs[static_cast<size_t>(index)]);
    }
    const auto at = [&](ParamIndex index) -> const PF_ParamDefUnion& {
        return values.defs[static_cast<size_t>(index)].u;
    };
    RawParameterValues raw;
    raw.floorXFixed = at(ParamFloorPosition).td.x_value;
    raw.floorYFixed = at(ParamFloorPosition).td.y_value;
    raw.angleFixed = at(ParamReflectionAngle).ad.value;
    raw.distance = at(ParamReflectionDistance).fs_d.value;
    raw.falloff = at(ParamReflectionFalloff).fs_d.value;
    raw.skew = at(ParamSkew).fs_d.value;
    const PF_Pixel tint = at(ParamTint).cd.value;
    raw.tint = Pixel8{tint.alpha, tint.red, tint.green, tint.blue};
    raw.opacity = at(ParamOpacity).fs_d.value;
    raw.blurType = at(ParamBlurType).pd.value;
    raw.blurAmount = at(ParamBlurAmount).fs_d.value;
    raw.blurOffset = at(ParamBlurOffset).fs_d.value;
    raw.blurFalloff = at(ParamBlurFalloff).fs_d.value;
    raw.blendStyle = at(ParamBlendStyle).pd.value;
    return DecodeSettings(raw);
}

// Only the layer size and the defaults change. width_ and height_ keep the original size, at which
// tracks are still evaluated; Source then scales their points. From 1920 to 960 wide, a tracked x
// of 400 becomes 200, while default points are computed for the new size directly.
FrameRenderer FrameRenderer::ScaledTo(int32_t width, int32_t height) const {
    FrameRenderer scaled = *this;
    scaled.layerWidth_ = width;
    scaled.layerHeight_ = height;
    scaled.defaults_ = hostemu::DefaultValues(context_->declared, width, height);
    return scaled;
}

std::string FrameRenderer::Labelled(const std::string& text) const {
    return label_.empty() ? text : label_ + ": " + text;
}

// The function returned captures this, so it must not outlive the renderer, and a copy such as
// ScaledTo's needs its own.
hostemu::ParameterSource FrameRenderer::Source() const {
    const double scaleX = static_cast<double>(layerWidth_) / width_;
    const double scaleY = static_cast<double>(layerHeight_) / height_;
    return [this, scaleX, scaleY](PF_ParamIndex index, A_long what_time, A_long time_step, A_u_long,
                                  PF_ParamDef& value) {
        // Returning without a write leaves the default already in value.
        if (index <= 0 || index >= hostemu::ParameterSlots || trackOf_[static_cast<size_t>(index)] < 0) return;
        // The plug-in may ask for times other than the frame's, so the position is a fraction of
        // frames. A zero step would divide by zero; the time itself is then used.
        const double at = time_step != 0 ? static_cast<double>(what_time) / time_step : static_cast<double>(what_time);
        try {
            WriteValueAt(tracks_[static_cast<size_t>(trackOf_[static_cast<size_t>(index)])], at, width_, height_,
                         value);
        } catch (const ToolError&) {
            return;  // only a time other than the frame's can fail here; the value keeps its default
        }
        // Points alone depend on the layer's size here; other kinds of parameter pass through
        // unscaled.
        if (value.param_type == PF_Param_POINT && (layerWidth_ != width_ || layerHeight_ != height_)) {
            value.u.td.x_value = static_cast<PF_Fixed>(std::lround(value.u.td.x_value * scaleX));
            value.u.td.y_value = static_cast<PF_Fixed>(std::lround(value.u.td.y_value * scaleY));
        }
    };
}

// Makes the session on first use and leaves it in resources for later frames. Nothing is locked,
// so one FrameResources must not serve two threads at once.
hostemu::HostSession& FrameRenderer::SessionOf(FrameResources& resources) const {
    // The tool plays the host only: the plug-in's checks are the tests' business.
    if (!resources.session) {
        resources.session = context_->makeSession ? context_->makeSession(context_->module)
                                                  : std::make_unique<hostemu::HostSession>(context_->module);
    }
    return *resources.session;
}

PF_LRect FrameRenderer::PreRenderIn(hostemu::HostSession& session) const {
    hostemu::PreRenderRequest request;
    request.layerWidth = layerWidth_;
    request.layerHeight = layerHeight_;
    request.request.rect = PF_LRect{0, 0, layerWidth_, layerHeight_};
    request.time = time_;
    request.values = defaults_;
    request.source = Source();
    const hostemu::PreRenderResult extent = session.preRender(request);
    if (extent.error != PF_Err_NONE) {
        throw ToolError(Labelled("the plug-in failed at pre-render with " + hostemu::DescribeError(extent.error)));
    }
    const PF_LRect rect = extent.output.result_rect;
    // Widened to 64 bits before subtracting, so extreme edges cannot overflow.
    const int64_t resultWidth = int64_t{rect.right} - rect.left, resultHeight = int64_t{rect.bottom} - rect.top;
    // Must precede the pixel limit: a negative size cast to unsigned would turn into a huge one.
    if (resultWidth <= 0 || resultHeight <= 0) throw ToolError(Labelled("the plug-in's result is empty"));
    if (static_cast<uint64_t>(resultWidth) * static_cast<uint64_t>(resultHeight) > context_->limits.maxPixels) {
        throw ToolError(Labelled("the result, " + std::to_string(resultWidth) + " x " + std::to_string(resultHeight) +
                                 " pixels, is more than the limit of " + std::to_string(context_->limits.maxPixels) +
                                 " pixels (--max-pixels)"));
    }
    return rect;
}

// Expects a rectangle PreRenderIn has accepted, since its sides are cast to unsigned. The result
// is counted at the layer's depth.
uint64_t FrameRenderer::MemoryNeeded(const PixelBuffer& layer, const PF_LRect& rect) {
    const int64_t resultWidth = int64_t{rect.right} - rect.left, resultHeight = int64_t{rect.bottom} - rect.top;
    return FrameByteCount(layer.depth, static_cast<uint64_t>(layer.width) * static_cast<uint64_t>(layer.height),
                          static_cast<uint64_t>(resultWidth) * static_cast<uint64_t>(resultHeight));
}

void FrameRenderer::CheckMemory(const PixelBuffer& layer, const PF_LRect& rect) const {
    const int64_t resultWidth = int64_t{rect.right} - rect.left, resultHeight = int64_t{rect.bottom} - rect.top;
    // A limit of 0 means no limit.
    const uint64_t maxBytes = context_->limits.maxMemory != 0 ? context_->limits.maxMemory : UINT64_MAX;
    const uint64_t frameBytes = MemoryNeeded(layer, rect);
    if (frameBytes > maxBytes) {
        throw ToolError(Labelled("the result, " + std::to_string(resultWidth) + " x " + std::to_string(resultHeight) +
                                 " pixels at " + DepthLabel(layer.depth) + ", needs " + DescribeBytes(frameBytes) +
                                 ", more than the " + DescribeBytes(maxBytes) + " a frame may use (--max-memory)"));
    }
}

hostemu::HostImage FrameRenderer::SmartRenderIn(hostemu::HostSession& session, FrameResources& resources,
                                                const PixelBuffer& layer, const PF_LRect& rect) const {
    CheckMemory(layer, rect);
    hostemu::SmartRenderRequest request;
    request.input = layer;
    request.outputRect = rect;
    request.time = time_;
    request.values = defaults_;
    request.source = Source();
    hostemu::SmartRenderResult rendered = session.smartRender(request);
    // Done before the error test, so a failed render also lets its disposed blocks go.
    if (!resources.keepBlocks) session.releaseDisposedBlocks();
    if (rendered.error != PF_Err_NONE) {
        throw ToolError(Labelled("the plug-in failed with " + hostemu::DescribeError(rendered.error)));
    }
    // The move is explicit because a member of a local is not moved on return by itself.
    return std::move(rendered.output);
}

PF_LRect FrameRenderer::PreRender(FrameResources& resources) const { return PreRenderIn(SessionOf(resources)); }

// Checks the frame's memory against the limit but neither reserves from the budget nor converts
// colours; only Render does those.
hostemu::HostImage FrameRenderer::SmartRender(FrameResources& resources, const PixelBuffer& layer,
                                              const PF_LRect& rect) const {
    return SmartRenderIn(SessionOf(resources), resources, layer, rect);
}

RenderedLayer FrameRenderer::Render(FrameResources& resources, const PixelBuffer& layer) const {
    hostemu::HostSession& session = SessionOf(resources);
    const FrameColour* colour = context_->colour;
    RenderedLayer rendered;
    rendered.rect = PreRenderIn(session);
    LayerImage working;  // the layer in the working space, where that is another
    if (colour != nullptr && colour->convertsInput()) working = colour->ToWorking(layer);
    // Refers to working or to the caller's layer, so working has to live until the render is done.
    // Memory is counted from this buffer, since a converted layer is 32-bit float whatever the
    // input's depth.
    const PixelBuffer rendering = working.width() > 0 ? working.view() : layer;
    if (context_->budget != nullptr) {
        CheckMemory(rendering, rendered.rect);  // a frame too large is refused, not waited for
        // Reserved before the render allocates, and handed out with the result.
        rendered.memory = context_->budget->hold(MemoryNeeded(rendering, rendered.rect));
    }
    rendered.output = SmartRenderIn(session, resources, rendering, rendered.rect);
    // Filled only when the output space differs from the working one; otherwise output already
    // holds the final pixels.
    if (colour != nullptr && colour->convertsOutput()) rendered.converted = colour->ToOutput(rendered.output.view());
    return rendered;
}

}  // namespace brevan::cli
