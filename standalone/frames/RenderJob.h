// `brevan render`: image files or frame sequences through the plug-in, frame by frame
// through the frame service, on several threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/MachineMemory.h"
#include "renderer/PixelBuffer.h"
#include "standalone/frames/Canvas.h"
#include "standalone/frames/ColourText.h"
#include "standalone/frames/FrameService.h"
#include "standalone/frames/FrameShard.h"
#include "standalone/frames/ParameterOptions.h"
#include "standalone/hostemu/HostEmulation.h"
#include "standalone/media/image/ImageFile.h"

namespace brevan::cli {

// The memory of this machine, or of the control group the tool runs in when that is
// less, in bytes.
using platform::MachineMemory;

struct RenderReport;

struct RenderOptions {
    std::string input, output;          // files or frame patterns
    std::optional<std::string> frames;  // --frames text
    int jobs = 1;
    std::optional<PixelDepth> depth;  // unset: each file's own
    CanvasRequest canvas;             // what every frame is written on (--canvas; --keep-size is the layer)
    bool trim = false;                // only the bounding box of the result's pixels that are not transparent
    std::array<uint8_t, 3> background{0, 0, 0};  // under results written without alpha (ParseBackground)
    // Video outputs: --codec, --fps (for image inputs), --no-audio.
    std::optional<std::string> codec, fps;
    bool noAudio = false;
    std::optional<int> crf;              // --crf
    std::optional<std::string> bitrate;  // --bitrate text
    std::optional<std::string> audio;    // --audio: "copy", "convert" or "none"; unset: each stream as it fits
    // Image outputs: --compression (else the input's, in a file of its format), and
    // --drop-channels, which leaves out the input's channels beside colour and alpha.
    std::optional<std::string> compression;
    bool dropChannels = false;
    uint64_t maxPixels = DefaultMaxPixels;
    // Bytes one frame may hold (FrameByteCount); 0: MachineMemory() shared by the frames
    // rendered at once.
    uint64_t maxMemory = 0;
    std::vector<ParameterTrack> tracks;  // the parameters given on the command line
    ColourOptions colour;                // --colorspace, --working-space, --output-colorspace
    // The run's spaces, made from colour and the files once the run starts; unset: none.
    std::shared_ptr<const FrameColour> spaces;
    std::optional<Shard> shard;      // render only this slice of the frames
    bool skipExisting = false;       // leave frames whose output file exists
    bool printSummary = true;        // the line on standard output once done (not with --quiet)
    RenderReport* report = nullptr;  // filled in when given
    // Makes each worker's session; unset: the host's own. Tests give a checking session
    // with host faults here.
    std::function<std::unique_ptr<hostemu::HostSession>(const hostemu::PluginModule&)> makeSession;
    // Shared by the frames rendered at once (RunMemoryBudget); set by the run.
    FrameBudget* budget = nullptr;
};

// The frames to render: --frames, else those of the input pattern found on disk, else
// frame 0 of a single file. Throws UsageError or ToolError.
std::vector<int64_t> FramesToRender(const RenderOptions& options);

// The frames this run renders: its shard of FramesToRender, less those SkipWrittenFrames
// takes out.
struct FramesToDo {
    std::vector<int64_t> frames;  // to render
    std::vector<int64_t> all;     // the whole frame list, before sharding: the canvas is chosen over it
    size_t inShard = 0;           // of those, in this run's shard
    int64_t first = 0, last = 0;  // the shard's first and last frame, when it has any
    size_t skipped = 0;           // of the shard, whose output exists
};
// The shard of FramesToRender (all of it without --shard). Throws UsageError or ToolError.
FramesToDo FramesForThisRun(const RenderOptions& options);
// Takes out of todo the frames whose output file exists, counting them in todo.skipped.
void SkipWrittenFrames(const std::string& output, uint64_t maxPixels, FramesToDo& todo);

// What one frame wrote: its size, its place in the layer's coordinates, its depth (the
// canvas, unless trimmed), and the plug-in's result rectangle it was cut from.
struct FrameWritten {
    int32_t width = 0, height = 0;
    int32_t left = 0, top = 0;
    PixelDepth depth = PixelDepth::Depth8;
    PF_LRect result{};
};

// What a run rendered, frame by frame, for `brevan render --json`.
struct FrameReport {
    int64_t frame = 0;
    std::string file;  // written; for a video output, the video
    FrameWritten written;
};
struct RenderReport {
    std::mutex mutex;
    std::vector<FrameReport> frames;  // as they finished
    std::optional<PF_LRect> canvas;   // the rectangle every frame of the output lies on, when there is one
    void Add(FrameReport frame) {
        std::lock_guard<std::mutex> lock(mutex);
        frames.push_back(std::move(frame));
    }
};

// The frame service's context for the frames options asks for, their limits given.
FrameContext ContextFor(const hostemu::PluginModule& module, const std::vector<hostemu::DeclaredParameter>& declared,
                        const RenderOptions& options);

// result, whose place in the layer's coordinates is resultRect, on a canvas of its
// own rectangle, transparent where the result does not reach.
LayerImage PlaceOnCanvas(const PixelBuffer& result, const PF_LRect& resultRect, const PF_LRect& canvas);

// Where a frame's layer comes from when it is not the input pattern's file: a frame of
// a video, named label in messages.
struct FrameSource {
    ImageFileReader* reader = nullptr;
    std::string label;
};

// The input's channels beside colour and alpha, for messages: "channel Z", "channels Z, N".
std::string ExtraChannelNames(const FileLayout& layout);
// Throws ToolError naming layout's extra channels when output cannot hold them beside
// the result: unaligned says why its pixels are not the input's, "" when they are.
void RefuseExtraChannels(const FileLayout& layout, const std::string& output, const std::string& unaligned);

// Renders one frame from its input file into its output file, in a session of its own
// unless resources hold one from an earlier frame; its layer from source when given.
// The frame is written on canvas (in the layer's coordinates), or when that is null on
// the one options.canvas makes for this frame alone; --trim writes its own rectangle.
// Throws ToolError naming the frame and the file.
FrameWritten RenderFrameFile(const hostemu::PluginModule& module,
                             const std::vector<hostemu::DeclaredParameter>& declared, const RenderOptions& options,
                             int64_t frame, FrameResources* resources = nullptr, const FrameSource* source = nullptr,
                             const PF_LRect* canvas = nullptr);

// Renders every frame, prints the summary, and returns the exit code (0 or 1).
int RunRender(const hostemu::PluginModule& module, const std::vector<hostemu::DeclaredParameter>& declared,
              const RenderOptions& options);

}  // namespace brevan::cli
