#include "standalone/frames/RenderJob.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "standalone/frames/FramePattern.h"
#include "standalone/frames/FrameScheduler.h"
#include "standalone/media/image/ImageFile.h"
#include "standalone/media/video/MediaKind.h"
#include "standalone/frames/OpaqueBounds.h"
#include "standalone/frames/OutputChecks.h"
#include "standalone/media/image/PngFile.h"
#include "standalone/frames/VideoRender.h"

namespace brevan::cli {

namespace {

std::string FrameLabel(const FramePattern& pattern, int64_t frame) {
    return pattern.isSequence() ? "frame " + std::to_string(frame) + " (" + pattern.fileFor(frame) + ")"
                                : pattern.fileFor(frame);
}

// The tracks by parameter index, for the host's checkouts.
std::vector<const ParameterTrack*> TracksByIndex(const std::vector<ParameterTrack>& tracks) {
    std::vector<const ParameterTrack*> byIndex(hostemu::ParameterSlots, nullptr);
    for (const ParameterTrack& track : tracks) {
        const PF_ParamIndex index = track.parameter->index;
        if (index > 0 && index < hostemu::ParameterSlots) byIndex[index] = &track;
    }
    return byIndex;
}

std::vector<std::string> FilesOf(const FramePattern& pattern, const std::vector<int64_t>& frames) {
    if (!pattern.isSequence()) return {pattern.text()};
    std::vector<std::string> files;
    files.reserve(frames.size());
    for (int64_t frame : frames) files.push_back(pattern.fileFor(frame));
    return files;
}

// What the summary line adds for --shard and --skip-existing: ", 3 skipped as already
// written (shard 1/4: frames 13 to 24 of 48)".
std::string FarmSummary(const RenderOptions& options, const FramesToDo& todo) {
    std::string text;
    if (options.skipExisting) text += ", " + std::to_string(todo.skipped) + " skipped as already written";
    if (options.shard) {
        text += " (shard " + std::to_string(options.shard->index) + "/" + std::to_string(options.shard->count) + ": ";
        if (todo.inShard == 0) {
            text += "no frames";
        } else if (todo.inShard == 1) {
            text += "frame " + std::to_string(todo.first);
        } else {
            text += "frames " + std::to_string(todo.first) + " to " + std::to_string(todo.last);
        }
        text += " of " + std::to_string(todo.listed) + ")";
    }
    return text;
}

// One frame's parameter values and times, resolved for a layer of its size, and its
// pre-render.
struct FrameRender {
    FrameRender(const hostemu::PluginModule& module, const std::vector<hostemu::DeclaredParameter>& declared,
                const RenderOptions& options, int64_t frame, int32_t width, int32_t height, const std::string& label)
        : module(module), options(options), width(width), height(height), label(label),
          tracks(TracksByIndex(options.tracks)) {
        // Resolve every value once here, where a failure can still be reported: the
        // checkouts run inside the plug-in's call and must not throw.
        for (const ParameterTrack* track : tracks) {
            if (!track) continue;
            PF_ParamDef scratch = track->parameter->declared;
            try {
                WriteValueAt(*track, static_cast<double>(frame), width, height, scratch);
            } catch (const ToolError& error) {
                throw ToolError(label + ": " + error.what());
            }
        }
        source = [this](PF_ParamIndex index, A_long what_time, A_long time_step, A_u_long, PF_ParamDef& value) {
            if (index <= 0 || index >= hostemu::ParameterSlots || !tracks[index]) return;
            const double at =
                time_step != 0 ? static_cast<double>(what_time) / time_step : static_cast<double>(what_time);
            try {
                WriteValueAt(*tracks[index], at, this->width, this->height, value);
            } catch (const ToolError&) {
                // Only a time other than the frame's can fail here; the value keeps its default.
            }
        };
        time = hostemu::FrameTime{static_cast<A_long>(frame * TimeStep), TimeStep, TimeScale};
        values = hostemu::DefaultValues(declared, width, height);
    }
    FrameRender(const FrameRender&) = delete;
    FrameRender& operator=(const FrameRender&) = delete;

    // The result rectangle, checked against the limits.
    PF_LRect preRender(hostemu::HostSession& session) const {
        hostemu::PreRenderRequest request;
        request.layerWidth = width;
        request.layerHeight = height;
        request.request.rect = PF_LRect{0, 0, width, height};
        request.time = time;
        request.values = values;
        request.source = source;
        const hostemu::PreRenderResult extent = session.preRender(request);
        if (extent.error != PF_Err_NONE) {
            throw ToolError(label + ": the plug-in failed at pre-render with " + hostemu::DescribeError(extent.error));
        }
        const PF_LRect rect = extent.output.result_rect;
        const int64_t resultWidth = int64_t{rect.right} - rect.left, resultHeight = int64_t{rect.bottom} - rect.top;
        if (resultWidth <= 0 || resultHeight <= 0) throw ToolError(label + ": the plug-in's result is empty");
        if (static_cast<uint64_t>(resultWidth) * static_cast<uint64_t>(resultHeight) > options.maxPixels) {
            throw ToolError(label + ": the result, " + std::to_string(resultWidth) + " x " +
                            std::to_string(resultHeight) + " pixels, is more than the limit of " +
                            std::to_string(options.maxPixels) + " pixels (--max-pixels)");
        }
        return rect;
    }

    const hostemu::PluginModule& module;
    const RenderOptions& options;
    const int32_t width, height;
    const std::string label;
    const std::vector<const ParameterTrack*> tracks;
    hostemu::ParameterSource source;
    hostemu::FrameTime time;
    hostemu::ParameterValues values;
};

// The session of resources, made on first need; the tool plays the host only: the
// plug-in's checks are the tests' business.
hostemu::HostSession& SessionOf(const hostemu::PluginModule& module, const RenderOptions& options,
                                FrameResources& resources) {
    if (!resources.session) {
        resources.session = options.makeSession ? options.makeSession(module)
                                                : std::make_unique<hostemu::HostSession>(module);
    }
    return *resources.session;
}

}  // namespace

std::string DepthLabel(PixelDepth depth) {
    switch (depth) {
        case PixelDepth::Depth8: return "8-bit";
        case PixelDepth::Depth16: return "16-bit";
        case PixelDepth::Depth32: break;
    }
    return "32-bit float";
}

uint64_t FrameBytes(PixelDepth depth, uint64_t layerPixels, uint64_t resultPixels) {
    const uint64_t pixelSize = static_cast<uint64_t>(PixelSize(depth));
    return 2 * layerPixels * pixelSize + resultPixels * (2 * pixelSize + 36);
}

std::vector<int64_t> FramesToRender(const RenderOptions& options) {
    const FramePattern input(options.input), output(options.output);
    std::vector<int64_t> frames;
    if (options.frames) {
        frames = ParseFrameList(*options.frames);
    } else if (input.isSequence()) {
        frames = input.framesOnDisk();
        if (frames.empty()) throw ToolError("no frames of " + options.input + " were found");
    } else if (output.isSequence()) {
        throw UsageError("the output " + options.output + " is a frame pattern: say which frames with --frames");
    } else {
        frames.push_back(0);
    }
    if (frames.size() > 1 && !output.isSequence()) {
        throw UsageError("several frames need an output frame pattern such as out.%04d.png or out.####.png, not " +
                         options.output);
    }
    return frames;
}

FramesToDo FramesForThisRun(const RenderOptions& options) {
    if (options.shard && IsVideoPath(options.output)) {
        throw UsageError("--shard: " + options.output + " is a video file, which many workers cannot write at "
                         "once; render the shards to an image sequence (such as out.%04d.png), then encode it");
    }
    FramesToDo todo;
    todo.frames = FramesToRender(options);
    todo.listed = todo.frames.size();
    if (options.shard) todo.frames = ShardFrames(todo.frames, *options.shard);
    todo.inShard = todo.frames.size();
    if (!todo.frames.empty()) {
        todo.first = todo.frames.front();
        todo.last = todo.frames.back();
    }
    return todo;
}

void SkipWrittenFrames(const std::string& output, FramesToDo& todo) {
    // Outputs appear under their final name only when complete: one that exists is done.
    const FramePattern pattern(output);
    const auto done = [&](int64_t frame) {
        std::error_code error;
        return std::filesystem::exists(pattern.fileFor(frame), error);
    };
    const size_t before = todo.frames.size();
    todo.frames.erase(std::remove_if(todo.frames.begin(), todo.frames.end(), done), todo.frames.end());
    todo.skipped = before - todo.frames.size();
}

PF_LRect PreRenderFrame(const hostemu::PluginModule& module, const std::vector<hostemu::DeclaredParameter>& declared,
                        const RenderOptions& options, int64_t frame, int32_t width, int32_t height,
                        const std::string& label) {
    FrameResources resources;
    return FrameRender(module, declared, options, frame, width, height, label)
        .preRender(SessionOf(module, options, resources));
}

RenderedLayer RenderLayer(const hostemu::PluginModule& module, const std::vector<hostemu::DeclaredParameter>& declared,
                          const RenderOptions& options, int64_t frame, const LayerImage& layer,
                          const std::string& label, FrameResources& resources) {
    const FrameRender render(module, declared, options, frame, layer.width(), layer.height(), label);
    hostemu::HostSession& session = SessionOf(module, options, resources);
    RenderedLayer result;
    result.rect = render.preRender(session);
    const PF_LRect& rect = result.rect;
    const int64_t resultWidth = int64_t{rect.right} - rect.left, resultHeight = int64_t{rect.bottom} - rect.top;
    const uint64_t maxBytes = options.maxMemory != 0 ? options.maxMemory : UINT64_MAX;
    const uint64_t resultPixels = static_cast<uint64_t>(resultWidth) * static_cast<uint64_t>(resultHeight);
    const uint64_t frameBytes =
        FrameBytes(layer.depth(), static_cast<uint64_t>(layer.width()) * layer.height(), resultPixels);
    if (frameBytes > maxBytes) {
        throw ToolError(label + ": the result, " + std::to_string(resultWidth) + " x " +
                        std::to_string(resultHeight) + " pixels at " + DepthLabel(layer.depth()) + ", needs " +
                        DescribeBytes(frameBytes) + ", more than the " + DescribeBytes(maxBytes) +
                        " a frame may use (--max-memory)");
    }

    hostemu::SmartRenderRequest request;
    request.input = layer.view();
    request.outputRect = rect;
    request.time = render.time;
    request.values = render.values;
    request.source = render.source;
    hostemu::SmartRenderResult rendered = session.smartRender(request);
    if (!resources.keepBlocks) session.releaseDisposedBlocks();
    if (rendered.error != PF_Err_NONE) {
        throw ToolError(label + ": the plug-in failed with " + hostemu::DescribeError(rendered.error));
    }
    result.output = std::move(rendered.output);
    return result;
}

LayerImage PlaceOnCanvas(const PixelBuffer& result, const PF_LRect& resultRect, const PF_LRect& canvas) {
    LayerImage placed(result.depth, canvas.right - canvas.left, canvas.bottom - canvas.top);
    const PixelBuffer view = placed.view();
    const int32_t pixelSize = PixelSize(result.depth);
    const int32_t left = std::max(canvas.left, resultRect.left), right = std::min(canvas.right, resultRect.right);
    const int32_t top = std::max(canvas.top, resultRect.top), bottom = std::min(canvas.bottom, resultRect.bottom);
    for (int32_t y = top; y < bottom && left < right; ++y) {
        std::copy_n(RowAddress(result, y - resultRect.top) + static_cast<ptrdiff_t>(left - resultRect.left) * pixelSize,
                    static_cast<ptrdiff_t>(right - left) * pixelSize,
                    RowAddress(view, y - canvas.top) + static_cast<ptrdiff_t>(left - canvas.left) * pixelSize);
    }
    return placed;
}

FrameWritten RenderFrameFile(const hostemu::PluginModule& module, const std::vector<hostemu::DeclaredParameter>& declared,
                     const RenderOptions& options, int64_t frame, FrameResources* resources,
                     const FrameSource* source) {
    FrameResources own;
    FrameResources& reused = resources != nullptr ? *resources : own;
    const FramePattern inputPattern(options.input), outputPattern(options.output);
    const std::string inputPath = inputPattern.fileFor(frame);
    const std::string outputPath = outputPattern.fileFor(frame);
    const uint64_t maxBytes = options.maxMemory != 0 ? options.maxMemory : UINT64_MAX;
    const std::string label = source != nullptr ? source->label : FrameLabel(inputPattern, frame);
    ReadImage layer =
        source != nullptr
            ? ReadLayerImage(*source->reader, label, options.depth, options.maxPixels, maxBytes, &reused.layer)
            : ReadLayerImage(inputPath, options.depth, options.maxPixels, maxBytes, &reused.layer);
    const int32_t width = layer.image.width(), height = layer.image.height();
    RenderedLayer rendered = RenderLayer(module, declared, options, frame, layer.image, label, reused);
    hostemu::HostSession& session = *reused.session;
    const PF_LRect rect = rendered.rect;

    FileLayout layout = layer.layout;
    if (options.depth) layout.channelType = ChannelTypeFor(*options.depth);
    layout.background = options.background;
    // Files that keep windows hold the written rectangle where it lies relative to the
    // layer, and the input's display window when it had one. Without one, the display
    // window is the data window: readers that show only the display window (ffmpeg's)
    // then still show the reflection outside the layer.
    auto at = [&](int64_t left, int64_t top) { return FileWindow{layout.originX + left, layout.originY + top, 0, 0}; };
    const PixelBuffer result = rendered.output.view();
    if (options.trim) {
        // All transparent: a single transparent pixel at the result's origin.
        const Rect box = OpaqueBounds(result).value_or(Rect{0, 0, 1, 1});
        const int32_t boxWidth = box.right - box.left, boxHeight = box.bottom - box.top;
        WriteLayerImage(outputPath, result, box.left, box.top, boxWidth, boxHeight, layout,
                        at(int64_t{rect.left} + box.left, int64_t{rect.top} + box.top));
        const FrameWritten written{boxWidth, boxHeight, rect.left + box.left, rect.top + box.top, result.depth};
        session.recycle(std::move(rendered.output));
        reused.layer = std::move(layer.image);
        return written;
    }
    if (!options.keepSize) {
        WriteLayerImage(outputPath, result, 0, 0, result.width, result.height, layout, at(rect.left, rect.top));
        const FrameWritten written{result.width, result.height, rect.left, rect.top, result.depth};
        session.recycle(std::move(rendered.output));
        reused.layer = std::move(layer.image);
        return written;
    }
    // The layer's own rectangle of the result; whatever of it lies outside stays transparent.
    const LayerImage kept = PlaceOnCanvas(result, rect, PF_LRect{0, 0, width, height});
    WriteLayerImage(outputPath, kept.view(), 0, 0, width, height, layout, at(0, 0));
    session.recycle(std::move(rendered.output));
    reused.layer = std::move(layer.image);
    return FrameWritten{width, height, 0, 0, result.depth};
}

int RunRender(const hostemu::PluginModule& module, const std::vector<hostemu::DeclaredParameter>& declared,
              const RenderOptions& given) {
    if (IsVideoPath(given.input) || IsVideoPath(given.output)) {
        if (given.shard && IsVideoPath(given.output)) FramesForThisRun(given);  // refused, saying why
        return RunVideoRender(module, declared, given);
    }
    FramesToDo todo = FramesForThisRun(given);
    const std::vector<std::string> outputs = FilesOf(FramePattern(given.output), todo.frames);
    RefuseOutputsOverInputs(FilesOf(FramePattern(given.input), todo.frames), outputs);
    for (const std::string& output : outputs) RefuseDirectoryAsOutput(output);
    if (given.skipExisting) SkipWrittenFrames(given.output, todo);
    const std::vector<int64_t>& frames = todo.frames;
    // Frames rendered at once share the machine's memory.
    RenderOptions options = given;
    if (options.maxMemory == 0) {
        options.maxMemory =
            MachineMemory() / std::max<uint64_t>(1, std::min<uint64_t>(std::max(options.jobs, 1), frames.size()));
    }
    // The PNG writer's threads start beside the first frame's reading, not after it,
    // when the frames are large enough to need them (the result is at least the layer).
    const FramePattern input(options.input);
    int64_t layerWidth = 0, layerHeight = 0;
    if (!frames.empty() && HasPngName(options.output) &&
        PngImageSize(input.fileFor(frames.front()), &layerWidth, &layerHeight) &&
        PngWrittenInParts(layerWidth, layerHeight)) {
        try {
            std::thread(StartPngWriterThreads).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the writer starts its own when it needs them, or does without.
        }
    }
    const auto start = std::chrono::steady_clock::now();
    FrameWritten last;  // read only when there is a single frame
    // Each frame takes a worker's resources from here and gives them back: frames reuse
    // the memory of those before them. Freed once every file is written.
    std::mutex spareMutex;
    std::vector<std::unique_ptr<FrameResources>> spare;
    const ScheduleResult result = RunFrames(frames, options.jobs, [&](int64_t frame) {
        try {
            std::unique_ptr<FrameResources> resources;
            {
                std::lock_guard<std::mutex> lock(spareMutex);
                if (!spare.empty()) {
                    resources = std::move(spare.back());
                    spare.pop_back();
                }
            }
            if (!resources) {
                resources = std::make_unique<FrameResources>();
                resources->keepBlocks = options.jobs <= 1 || frames.size() == 1;
            }
            const FrameWritten written = RenderFrameFile(module, declared, options, frame, resources.get());
            {
                std::lock_guard<std::mutex> lock(spareMutex);
                spare.push_back(std::move(resources));
            }
            if (frames.size() == 1) last = written;
        } catch (const std::bad_alloc&) {
            throw ToolError(FrameLabel(input, frame) + ": not enough memory (fewer --jobs, or a lower --max-pixels, "
                                                       "may help)");
        }
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const FramePattern output(options.output);
    if (result.failed) {
        std::fprintf(stderr, "brevan: %s\n", result.message.c_str());
        if (frames.size() > 1) {
            std::fprintf(stderr, "brevan: %zu of %zu frames were written before the failure\n", result.framesDone,
                         frames.size());
        }
        return 1;
    }
    if (frames.empty()) {
        std::printf("nothing rendered to %s%s\n", options.output.c_str(), FarmSummary(options, todo).c_str());
    } else if (output.isSequence()) {
        std::printf("%s rendered to %s in %.2f s (%.1f frames/s, %s)%s\n", Counted(frames.size(), "frame").c_str(),
                    options.output.c_str(), seconds, seconds > 0 ? frames.size() / seconds : 0.0,
                    Counted(std::min<size_t>(std::max(options.jobs, 1), frames.size()), "job").c_str(),
                    FarmSummary(options, todo).c_str());
    } else {
        std::printf("%s: %d x %d pixels from (%d, %d) of the layer, %s, rendered in %.2f s\n",
                    options.output.c_str(), last.width, last.height, last.left, last.top,
                    DepthLabel(last.depth).c_str(), seconds);
    }
    return 0;
}

}  // namespace brevan::cli
