// The frame service: one frame of a layer through the plug-in in the emulated host, as
// a host renders it. The parameters' values at the frame's time, the pre-render, the
// limits a frame is held to (pixels, memory) and the smart render are written here
// only: `brevan render` (images and videos), `brevan sheet`, `brevan preview` and the
// end-to-end bench all render their frames through it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "renderer/PixelBuffer.h"
#include "standalone/frames/FrameColour.h"
#include "standalone/frames/FrameBudget.h"
#include "standalone/frames/ParameterOptions.h"
#include "standalone/frames/SettingWarnings.h"
#include "standalone/hostemu/HostEmulation.h"
#include "standalone/media/image/ImageFile.h"

namespace brevan::cli {

// Large enough for a 16384 x 16384 frame.
constexpr uint64_t DefaultMaxPixels = uint64_t{1} << 28;

// The most one frame holds at once, in bytes: the layer twice (the tool's pixels and
// the host's input world), and for the result the output world, the work buffer and
// the blur's two tables (36 bytes a pixel), as if the frame were blurred.
uint64_t FrameByteCount(PixelDepth depth, uint64_t layerPixels, uint64_t resultPixels);

// "8-bit", "16-bit", "32-bit float".
std::string DepthLabel(PixelDepth depth);

// What one frame may take.
struct FrameLimits {
    uint64_t maxPixels = DefaultMaxPixels;  // of the result (--max-pixels)
    uint64_t maxMemory = 0;                 // FrameByteCount (--max-memory); 0: no limit
};

// What every frame of a job shares. The module and the declarations must outlive the
// frames rendered with it.
struct FrameContext {
    const hostemu::PluginModule& module;
    const std::vector<hostemu::DeclaredParameter>& declared;
    FrameLimits limits;
    // Makes a worker's session; unset, the host's own. Tests make checking sessions here,
    // with the faults they inject.
    std::function<std::unique_ptr<hostemu::HostSession>(const hostemu::PluginModule&)> makeSession;
    // What the frames' settings leave out of their pictures, said once a run.
    WarningsOnce* warnings = &RunWarnings();
    // The spaces Render takes the layer through: unset, none.
    const FrameColour* colour = nullptr;
    // Shared by the frames rendered at once; unset, no frame waits for another.
    FrameBudget* budget = nullptr;
};

// What one worker keeps from frame to frame, as a host keeps its memory: its session
// (with the handle blocks and output storage it reuses) and the layer's pixels. The
// session is made on the first frame.
struct FrameResources {
    std::unique_ptr<hostemu::HostSession> session;
    LayerImage layer;
    // Blocks kept for the next frame through the writing of this one. Off when frames
    // render at once: each would hold its blocks while it writes, more memory at once
    // than frames that let them go first.
    bool keepBlocks = true;
};

// Resources handed from frame to frame across the workers of a job: a frame takes a
// worker's and gives them back, so frames reuse the memory of those before them.
class FrameResourcePool {
public:
    explicit FrameResourcePool(bool keepBlocks = true) : keepBlocks_(keepBlocks) {}
    std::unique_ptr<FrameResources> Take();
    void Give(std::unique_ptr<FrameResources> resources);

private:
    const bool keepBlocks_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<FrameResources>> spare_;
};

// One frame rendered from the layer: the output world and its place in the layer's
// coordinates.
struct RenderedLayer {
    FrameBudget::Held memory;  // of the context's budget, until the result is written and let go
    hostemu::HostImage output;
    PF_LRect rect{};
    // The result in the output's colour space, where it is not the working space.
    LayerImage converted;
    PixelBuffer view() const { return converted.width() > 0 ? converted.view() : output.view(); }
};

// One frame of a layer: the given parameters' values at its time, resolved for a layer
// of its size, the declared defaults for the others. Every failure is a ToolError whose
// message begins with the frame's label (when it has one).
class FrameRenderer {
public:
    // Resolves every track at frame for a width x height layer, where a failure can
    // still be reported: the host's checkouts run inside the plug-in's call.
    FrameRenderer(const FrameContext& context, const std::vector<ParameterTrack>& tracks, int64_t frame, int32_t width,
                  int32_t height, std::string label);

    // The same frame for the layer scaled to width x height: the values are those of the
    // layer at its own size, points moved with the scale.
    FrameRenderer ScaledTo(int32_t width, int32_t height) const;

    // The result rectangle, from the plug-in's pre-render, checked against the pixel limit.
    PF_LRect PreRender(FrameResources& resources) const;
    // Refuses the frame when its layer and a result of rect need more than the memory limit.
    void CheckMemory(const PixelBuffer& layer, const PF_LRect& rect) const;
    // FrameByteCount of the layer and a result of rect.
    static uint64_t MemoryNeeded(const PixelBuffer& layer, const PF_LRect& rect);
    // The smart render of layer (of the frame's size) into rect, a result of PreRender,
    // once the frame's memory is checked.
    hostemu::HostImage SmartRender(FrameResources& resources, const PixelBuffer& layer, const PF_LRect& rect) const;
    // Both, in one session, with the layer taken into the working space and the result
    // out of it where the context's colour says so, and the frame's memory held of the
    // context's budget between them.
    RenderedLayer Render(FrameResources& resources, const PixelBuffer& layer) const;

    const std::string& label() const { return label_; }
    // The values the plug-in reads at the frame's time, as the renderer decodes them.
    ReflectionSettings Settings() const;

private:
    hostemu::HostSession& SessionOf(FrameResources& resources) const;
    PF_LRect PreRenderIn(hostemu::HostSession& session) const;
    hostemu::HostImage SmartRenderIn(hostemu::HostSession& session, FrameResources& resources, const PixelBuffer& layer,
                                     const PF_LRect& rect) const;
    hostemu::ParameterSource Source() const;
    std::string Labelled(const std::string& text) const;

    const FrameContext* context_;
    std::vector<ParameterTrack> tracks_;
    std::array<int, hostemu::ParameterSlots> trackOf_{};  // by parameter index: into tracks_, or -1
    hostemu::FrameTime time_;
    int32_t width_ = 0, height_ = 0;            // the layer the values are resolved for
    int32_t layerWidth_ = 0, layerHeight_ = 0;  // the layer rendered
    hostemu::ParameterValues defaults_;         // for the layer rendered
    std::string label_;
};

}  // namespace brevan::cli
