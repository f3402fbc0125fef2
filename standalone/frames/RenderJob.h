// `brevan render`: image files or frame sequences through the plug-in, one emulated
// host session per frame.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "standalone/frames/FrameShard.h"
#include "standalone/hostemu/HostEmulation.h"
#include "standalone/media/image/ImageFile.h"
#include "platform/MachineMemory.h"
#include "standalone/frames/ParameterOptions.h"
#include "renderer/PixelBuffer.h"

namespace brevan::cli {

// Large enough for a 16384 x 16384 frame.
constexpr uint64_t DefaultMaxPixels = uint64_t{1} << 28;

// The most one frame holds at once, in bytes: the layer twice (the tool's pixels and
// the host's input world), and for the result the output world, the work buffer and
// the blur's two tables (36 bytes a pixel), as if the frame were blurred.
uint64_t FrameBytes(PixelDepth depth, uint64_t layerPixels, uint64_t resultPixels);

// The memory of this machine, or of the control group the tool runs in when that is
// less, in bytes.
using platform::MachineMemory;

struct RenderOptions {
    std::string input, output;         // files or frame patterns
    std::optional<std::string> frames; // --frames text
    int jobs = 1;
    std::optional<PixelDepth> depth;   // unset: each file's own
    bool keepSize = false;
    bool trim = false;  // only the bounding box of the result's pixels that are not transparent
    std::array<uint8_t, 3> background{0, 0, 0};  // under results written without alpha (--background)
    // Video outputs: --codec, --fps (for image inputs), --no-audio.
    std::optional<std::string> codec, fps;
    bool noAudio = false;
    uint64_t maxPixels = DefaultMaxPixels;
    // Bytes one frame may hold (FrameBytes); 0: MachineMemory() shared by the frames
    // rendered at once.
    uint64_t maxMemory = 0;
    std::vector<ParameterTrack> tracks;  // the parameters given on the command line
    std::optional<Shard> shard;          // render only this slice of the frames
    bool skipExisting = false;           // leave frames whose output file exists
    // Makes each worker's session; unset: the host's own. Tests give a checking session
    // with host faults here.
    std::function<std::unique_ptr<hostemu::HostSession>(const hostemu::PluginModule&)> makeSession;
};

// The frames to render: --frames, else those of the input pattern found on disk, else
// frame 0 of a single file. Throws UsageError or ToolError.
std::vector<int64_t> FramesToRender(const RenderOptions& options);

// The frames this run renders: its shard of FramesToRender, less those SkipWrittenFrames
// takes out.
struct FramesToDo {
    std::vector<int64_t> frames;  // to render
    size_t listed = 0;            // in the whole frame list, before sharding
    size_t inShard = 0;           // of those, in this run's shard
    int64_t first = 0, last = 0;  // the shard's first and last frame, when it has any
    size_t skipped = 0;           // of the shard, whose output exists
};
// The shard of FramesToRender (all of it without --shard). Throws UsageError or ToolError.
FramesToDo FramesForThisRun(const RenderOptions& options);
// Takes out of todo the frames whose output file exists, counting them in todo.skipped.
void SkipWrittenFrames(const std::string& output, FramesToDo& todo);

// What one frame wrote: its size, its place in the layer's coordinates, its depth.
struct FrameWritten {
    int32_t width = 0, height = 0;
    int32_t left = 0, top = 0;
    PixelDepth depth = PixelDepth::Depth8;
};

// What one worker keeps from frame to frame of a sequence, as a host keeps its memory:
// its session (with the handle blocks and output storage it reuses) and the layer's
// pixels. Made on the first frame.
struct FrameResources {
    std::unique_ptr<hostemu::HostSession> session;
    LayerImage layer;
    // Blocks kept for the next frame through the writing of this one. Off when frames
    // render at once: each would hold its blocks while it writes, more memory at once
    // than frames that let them go first.
    bool keepBlocks = true;
};

// The result rectangle of frame for a width x height layer, from the plug-in's
// pre-render alone. Throws ToolError beginning with label.
PF_LRect PreRenderFrame(const hostemu::PluginModule& module, const std::vector<hostemu::DeclaredParameter>& declared,
                        const RenderOptions& options, int64_t frame, int32_t width, int32_t height,
                        const std::string& label);

// One frame rendered from the layer: the output world and its place in the layer's coordinates.
struct RenderedLayer {
    hostemu::HostImage output;
    PF_LRect rect{};
};

// Renders frame of layer in resources' session (made when it has none). Throws
// ToolError beginning with label.
RenderedLayer RenderLayer(const hostemu::PluginModule& module, const std::vector<hostemu::DeclaredParameter>& declared,
                          const RenderOptions& options, int64_t frame, const LayerImage& layer,
                          const std::string& label, FrameResources& resources);

// result, whose place in the layer's coordinates is resultRect, on a canvas of its
// own rectangle, transparent where the result does not reach.
LayerImage PlaceOnCanvas(const PixelBuffer& result, const PF_LRect& resultRect, const PF_LRect& canvas);

// "8-bit", "16-bit", "32-bit float".
std::string DepthLabel(PixelDepth depth);

// Renders one frame from its input file into its output file, in a session of its own
// unless resources hold one from an earlier frame; its layer from source when given.
// Throws ToolError naming the frame and the file.
// Where a frame's layer comes from when it is not the input pattern's file: a frame of
// a video, named label in messages.
struct FrameSource {
    ImageFileReader* reader = nullptr;
    std::string label;
};

FrameWritten RenderFrameFile(const hostemu::PluginModule& module, const std::vector<hostemu::DeclaredParameter>& declared,
                     const RenderOptions& options, int64_t frame, FrameResources* resources = nullptr,
                     const FrameSource* source = nullptr);

// Renders every frame, prints the summary, and returns the exit code (0 or 1).
int RunRender(const hostemu::PluginModule& module, const std::vector<hostemu::DeclaredParameter>& declared,
              const RenderOptions& options);

}  // namespace brevan::cli
