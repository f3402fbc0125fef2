/*
 * Turns the render options into written image files. RunRender hands video input or output to
 * RunVideoRender; for images it settles the frame list, checks the outputs against the inputs,
 * drops frames already written, and fixes what the frames share: colour spaces, memory limits and,
 * for a sequence, one canvas. RunFrames then calls RenderFrameFile for the frames, which reads the
 * layer, renders it and writes the result trimmed, as it is or placed on the canvas. Buffers and
 * sessions pass from frame to frame through a pool. The frame list must be final before memory is
 * divided among the frames.
 */
#include "standalone/frames/RenderJob.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <new>
#include <system_error>
#include <thread>

#include "standalone/frames/FramePattern.h"
#include "standalone/frames/FrameScheduler.h"
#include "standalone/media/image/ImageCompression.h"
#include "standalone/media/image/ImageFile.h"
#include "standalone/media/video/CodecChoice.h"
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

// A path without a frame pattern gives one entry whatever the frames are, even when the list is
// empty.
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
        text += " of " + std::to_string(todo.all.size()) + ")";
    }
    return text;
}

// Whether path's format keeps a display window apart from its data window (OpenEXR).
bool KeepsDisplayWindow(const std::string& path) {
    // The reason is dropped: a path for which no writer can be made simply counts as keeping no
    // display window.
    std::string why;
    const std::unique_ptr<ImageFileWriter> writer = CreateImageFile(path, &why);
    return writer && writer->formatName() == "openexr";
}

}  // namespace

// An explicit --frames list wins, then the input frames found on disk. A single input with a
// single output is frame 0, a number that matters only where the tracks are evaluated.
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
    // Tested before the frames are listed, so that RunRender can call this function just for its
    // refusal.
    if (options.shard && IsVideoPath(options.output)) {
        throw UsageError("--shard: " + options.output +
                         " is a video file, which many workers cannot write at "
                         "once; render the shards to an image sequence (such as out.%04d.png), then encode it");
    }
    FramesToDo todo;
    // all stays the whole run's list, since the canvas and the summary need it, while frames is
    // this shard's part.
    todo.all = FramesToRender(options);
    todo.frames = options.shard ? ShardFrames(todo.all, *options.shard) : todo.all;
    // Counted before --skip-existing shortens frames, so inShard, first and last go on describing
    // the shard as it was dealt out.
    todo.inShard = todo.frames.size();
    if (!todo.frames.empty()) {
        todo.first = todo.frames.front();
        todo.last = todo.frames.back();
    }
    return todo;
}

void SkipWrittenFrames(const std::string& output, uint64_t maxPixels, FramesToDo& todo) {
    // Outputs appear under their final name only when complete, but a file may still have
    // been cut short or emptied since (a full disk, a copy stopped half way, another
    // program): a frame counts as written only when its file reads back whole.
    const FramePattern pattern(output);
    // The error_code overloads report a missing or unreadable file without throwing, and the frame
    // then counts as not written.
    const auto done = [&](int64_t frame) {
        const std::string path = pattern.fileFor(frame);
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error) || std::filesystem::file_size(path, error) == 0)
            return false;
        try {
            // Decodes the image just to see whether it can be read, and drops the pixels. Any
            // exception means the frame is rendered again; it does not stop the run.
            ReadLayerImage(path, std::nullopt, maxPixels);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    const size_t before = todo.frames.size();
    // remove_if keeps the remaining frames in their order.
    todo.frames.erase(std::remove_if(todo.frames.begin(), todo.frames.end(), done), todo.frames.end());
    todo.skipped = before - todo.frames.size();
}

// The context takes a plain pointer to the colour spaces and the caller's budget pointer, so
// options and the budget must outlive it. A budget set in options later does not reach a context
// already made.
FrameContext ContextFor(const hostemu::PluginModule& module, const std::vector<hostemu::DeclaredParameter>& declared,
                        const RenderOptions& options) {
    FrameContext context{module, declared, FrameLimits{options.maxPixels, options.maxMemory}, options.makeSession};
    context.colour = options.spaces.get();
    context.budget = options.budget;
    return context;
}

// Copies the part of the result that lies on the canvas; both rectangles are in layer coordinates.
// With a canvas of (0, 0, 100, 100) and a result of (-20, 10, 50, 60), rows 10 to 59 each copy 50
// pixels, starting at pixel 20 of the result's row. Pixels outside the overlap stay as the new
// image was made.
LayerImage PlaceOnCanvas(const PixelBuffer& result, const PF_LRect& resultRect, const PF_LRect& canvas) {
    LayerImage placed(result.depth, canvas.right - canvas.left, canvas.bottom - canvas.top);
    const PixelBuffer view = placed.view();
    const int32_t pixelSize = PixelSize(result.depth);
    const int32_t left = std::max(canvas.left, resultRect.left), right = std::min(canvas.right, resultRect.right);
    const int32_t top = std::max(canvas.top, resultRect.top), bottom = std::min(canvas.bottom, resultRect.bottom);
    for (int32_t y = top; y < bottom && left < right; ++y) {
        // Each row's address is worked out anew on both sides, because the two buffers have
        // different widths.
        std::copy_n(RowAddress(result, y - resultRect.top) + static_cast<ptrdiff_t>(left - resultRect.left) * pixelSize,
                    static_cast<ptrdiff_t>(right - left) * pixelSize,
                    RowAddress(view, y - canvas.top) + static_cast<ptrdiff_t>(left - canvas.left) * pixelSize);
    }
    return placed;
}

std::string ExtraChannelNames(const FileLayout& layout) {
    std::string names = layout.extraChannels.size() == 1 ? "channel " : "channels ";
    for (size_t c = 0; c < layout.extraChannels.size(); ++c) names += (c == 0 ? "" : ", ") + layout.extraChannels[c];
    return names;
}

// Returns quietly if there is nothing to carry or the output can hold it, and throws otherwise. A
// non-empty unaligned is itself the reason for refusing, so the output format is not even asked.
void RefuseExtraChannels(const FileLayout& layout, const std::string& output, const std::string& unaligned) {
    if (layout.extraChannels.empty()) return;
    std::string why = unaligned;
    if (why.empty()) {
        std::string ignored;
        // A video path gets no writer, and so ends in the refusal below like an image format
        // without extra channels.
        std::unique_ptr<ImageFileWriter> writer = IsVideoPath(output) ? nullptr : CreateImageFile(output, &ignored);
        if (writer && writer->supportsExtraChannels()) return;
        const std::string extension = LowerExtension(output);
        why = WithArticle(extension.empty() ? "such" : extension.substr(1)) + " file holds colour and alpha only";
    }
    throw ToolError("the input's " + ExtraChannelNames(layout) + " cannot be carried into " + output + ": " + why +
                    (unaligned.empty() ? "" : " (--keep-size writes the layer's own pixels)") +
                    "; --drop-channels leaves " + (layout.extraChannels.size() == 1 ? "it" : "them") + " out");
}

// Renders one frame from reading to writing, and returns the rectangle written, in layer
// coordinates, with the result's own. resources, source and canvas may each be null: the frame
// then uses buffers of its own, reads the input file by its path, and works out its canvas from
// its own result.
FrameWritten RenderFrameFile(const hostemu::PluginModule& module,
                             const std::vector<hostemu::DeclaredParameter>& declared, const RenderOptions& options,
                             int64_t frame, FrameResources* resources, const FrameSource* source,
                             const PF_LRect* canvas) {
    FrameResources own;
    FrameResources& reused = resources != nullptr ? *resources : own;
    const FramePattern inputPattern(options.input), outputPattern(options.output);
    const std::string inputPath = inputPattern.fileFor(frame);
    const std::string outputPath = outputPattern.fileFor(frame);
    // Zero stands for no limit here, while the reader takes a plain maximum.
    const uint64_t maxBytes = options.maxMemory != 0 ? options.maxMemory : UINT64_MAX;
    const std::string label = source != nullptr ? source->label : FrameLabel(inputPattern, frame);
    ReadImage layer = source != nullptr
                          ? ReadLayerImage(*source->reader, label, options.depth, options.maxPixels, maxBytes,
                                           &reused.layer)
                          : ReadLayerImage(inputPath, options.depth, options.maxPixels, maxBytes, &reused.layer);
    const int32_t width = layer.image.width(), height = layer.image.height();
    const FrameContext context = ContextFor(module, declared, options);
    RenderedLayer rendered =
        FrameRenderer(context, options.tracks, frame, width, height, label).Render(reused, layer.image.view());
    hostemu::HostSession& session = *reused.session;
    const PF_LRect rect = rendered.rect;
    // A caller writing a sequence passes the run's canvas; one worked out here fits this frame
    // alone and could differ from its neighbours.
    const PF_LRect place = canvas != nullptr ? *canvas : FrameCanvas(options.canvas, rect, LayerSize{width, height});

    // Starts from the input's layout, so what is not overridden below carries over to the output.
    // Without a chosen depth the channel type stays the input's.
    FileLayout layout = layer.layout;
    if (options.depth) layout.channelType = ChannelTypeFor(*options.depth);
    layout.background = options.background;
    layout.compression = options.compression.value_or("");
    if (!layout.extraChannels.empty() && !options.dropChannels) {
        // Only where the written pixels are the layer's own does a pixel's depth or
        // matte still describe it.
        const PF_LRect own{0, 0, width, height};
        // The canvas must be exactly the layer and the result must cover all of it. For a 100 x
        // 100 layer, a result of (-5, 0, 100, 100) passes and one of (5, 0, 100, 100) does not.
        // Trimming rules it out, as the written box then depends on the pixels.
        const bool linedUp = !options.trim && SameRect(place, own) && rect.left <= 0 && rect.top <= 0 &&
                             rect.right >= width && rect.bottom >= height;
        RefuseExtraChannels(layout, outputPath,
                            linedUp ? "" : "the result reaches beyond the layer, where it has no such values");
        // Reached only when RefuseExtraChannels has not thrown. The channels come from the input
        // file by its path, in a read separate from the layer's.
        layout.extras = ReadExtraChannels(inputPath, maxBytes);
    }
    // Files that keep windows hold the written rectangle where it lies relative to the
    // layer, and the input's display window when it had one. Without one, the display
    // window is the canvas: readers that show only the display window (ffmpeg's) then
    // still show the reflection outside the layer, every frame at one size.
    auto at = [&](int64_t left, int64_t top) { return FileWindow{layout.originX + left, layout.originY + top, 0, 0}; };
    const PixelBuffer result = rendered.view();
    FrameWritten written{result.width, result.height, rect.left, rect.top, result.depth, rect};
    if (options.trim) {
        // All transparent: a single transparent pixel at the result's origin.
        const Rect box = OpaqueBounds(result).value_or(Rect{0, 0, 1, 1});
        // The box is relative to the result, so the result's origin is added: a box starting at
        // (5, 0) in a result at (-20, -10) is written at (-15, -10).
        written = FrameWritten{box.right - box.left, box.bottom - box.top, rect.left + box.left,
                               rect.top + box.top,   result.depth,         rect};
        WriteLayerImage(outputPath, result, box.left, box.top, written.width, written.height, layout,
                        at(written.left, written.top));
    } else if (SameRect(place, rect)) {
        // The canvas and the result coincide, so the pixels are written straight from the result
        // with no copy.
        WriteLayerImage(outputPath, result, 0, 0, result.width, result.height, layout, at(rect.left, rect.top));
    } else {
        written =
            FrameWritten{place.right - place.left, place.bottom - place.top, place.left, place.top, result.depth, rect};
        // The overlap of canvas and result, still in layer coordinates. It can come out empty,
        // with left not below right; the test below then takes the other branch, since a data
        // window needs at least one pixel.
        const PF_LRect shown{std::max(place.left, rect.left), std::max(place.top, rect.top),
                             std::min(place.right, rect.right), std::min(place.bottom, rect.bottom)};
        if (shown.left < shown.right && shown.top < shown.bottom && KeepsDisplayWindow(outputPath)) {
            // The canvas as the display window, the data window only where the result lies on it.
            FileLayout windowed = layout;
            // A display window that came with the input is kept; only a missing one is replaced by
            // the canvas.
            if (windowed.display.width == 0) {
                windowed.display = at(place.left, place.top);
                // at() leaves the width and height zero, so the size is filled in separately.
                windowed.display.width = written.width;
                windowed.display.height = written.height;
            }
            // The offsets into the buffer are relative to the result, while the window passed last
            // is relative to the layer.
            WriteLayerImage(outputPath, result, shown.left - rect.left, shown.top - rect.top, shown.right - shown.left,
                            shown.bottom - shown.top, windowed, at(shown.left, shown.top));
        } else {
            // Whatever of the canvas the result does not reach stays transparent.
            const LayerImage placed = PlaceOnCanvas(result, rect, place);
            WriteLayerImage(outputPath, placed.view(), 0, 0, written.width, written.height, layout,
                            at(place.left, place.top));
        }
    }
    // Must come after the last write, because result is a view of this output's pixels. The
    // layer's buffer goes back too, for the next frame that uses these resources.
    session.recycle(std::move(rendered.output));
    reused.layer = std::move(layer.image);
    return written;
}

// Returns 0 on success and 1 when a frame failed, after printing why. Options that cannot be used
// are thrown instead, before any frame is rendered.
int RunRender(const hostemu::PluginModule& module, const std::vector<hostemu::DeclaredParameter>& declared,
              const RenderOptions& given) {
    if (given.compression) {
        const std::string why = CheckImageCompression(given.output, *given.compression);
        if (!why.empty()) throw UsageError("--compression " + *given.compression + ": " + why);
    }
    if (IsVideoPath(given.input) || IsVideoPath(given.output)) {
        // Called for its exception alone: a shard with a video output is refused there, so the
        // video render below never sees one.
        if (given.shard && IsVideoPath(given.output)) FramesForThisRun(given);  // refused, saying why
        return RunVideoRender(module, declared, given);
    }
    FramesToDo todo = FramesForThisRun(given);
    const std::vector<std::string> outputs = FilesOf(FramePattern(given.output), todo.frames);
    // Checked over the shard's full list, before skipping: a path that is both input and output is
    // refused even if its frame would have been skipped as already written.
    RefuseOutputsOverInputs(FilesOf(FramePattern(given.input), todo.frames), outputs);
    for (const std::string& output : outputs) RefuseDirectoryAsOutput(output);
    if (given.skipExisting) SkipWrittenFrames(given.output, given.maxPixels, todo);
    const std::vector<int64_t>& frames = todo.frames;
    // Frames rendered at once share the machine's memory.
    RenderOptions options = given;
    // Made once from the first frame's file and shared by all the others. Spaces the caller
    // already supplied are kept.
    if (!options.spaces && !frames.empty()) {
        options.spaces = std::make_shared<FrameColour>(
            options.colour, InputImageSpaceFor(FramePattern(options.input).fileFor(frames.front())),
            ImageSpaceFor(options.output));
    }
    // Divides by the frames that can really run at once: 8 jobs but 4 frames left gives each a
    // quarter of the memory. The inner max treats zero or negative jobs as one, and the outer one
    // avoids dividing by zero when no frames are left.
    if (options.maxMemory == 0) {
        options.maxMemory = MachineMemory() /
                            std::max<uint64_t>(1, std::min<uint64_t>(std::max(options.jobs, 1), frames.size()));
    }
    // The PNG writer's threads start beside the first frame's reading, not after it,
    // when the frames are large enough to need them (the result is at least the layer).
    const FramePattern input(options.input);
    int64_t layerWidth = 0, layerHeight = 0;
    // The name is tested first, so the input's header is read for its size only when the output is
    // a PNG.
    if (!frames.empty() && HasPngName(options.output) &&
        PngImageSize(input.fileFor(frames.front()), &layerWidth, &layerHeight) &&
        PngWrittenInParts(layerWidth, layerHeight)) {
        try {
            std::thread(StartPngWriterThreads).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the writer starts its own when it needs them, or does without.
        }
    }
    // Every frame of a sequence on one canvas, chosen over the whole run so that the
    // shards of a farm fit together.
    const FramePattern output(options.output);
    std::optional<Canvas> canvas;
    if (output.isSequence() && !options.trim && !frames.empty()) {
        ImageHeaders headers(options.input);
        const FrameContext context = ContextFor(module, declared, options);
        canvas = ChooseCanvas(options.canvas, CanvasFrames{context, options.tracks, todo.all,
                                                           [&](int64_t frame) { return headers.layerSize(frame); },
                                                           [&](int64_t frame) { return FrameLabel(input, frame); }});
        // Refused here, before the first frame is rendered, and not part of the way through the
        // run.
        RefuseCanvasOverLimit(*canvas, options.maxPixels, options.output);
        if (options.report) options.report->canvas = canvas->rect;
    }
    const auto start = std::chrono::steady_clock::now();
    FrameWritten last;  // read only when there is a single frame
    // Frames wait for those in progress to leave them room in the run's memory.
    FrameBudget budget(RunMemoryBudget(given.maxMemory));
    // Has to be set before RunFrames, since each RenderFrameFile copies the pointer into its own
    // context.
    options.budget = &budget;
    // Freed once every file is written.
    FrameResourcePool pool(options.jobs <= 1 || frames.size() == 1);
    const ScheduleResult result = RunFrames(frames, options.jobs, [&](int64_t frame) {
        try {
            std::unique_ptr<FrameResources> resources = pool.Take();
            const FrameWritten written = RenderFrameFile(module, declared, options, frame, resources.get(), nullptr,
                                                         canvas ? &canvas->rect : nullptr);
            // Reached only on success. When a frame throws, its resources are destroyed with the
            // pointer and do not return to the pool.
            pool.Give(std::move(resources));
            // Written without a lock, which holds because it happens only when there is one frame
            // and so one writer.
            if (frames.size() == 1) last = written;
            if (options.report) options.report->Add({frame, FramePattern(options.output).fileFor(frame), written});
        } catch (const std::bad_alloc&) {
            // Turned into a ToolError so that the message names the frame and the options that
            // lower memory use.
            throw ToolError(FrameLabel(input, frame) +
                            ": not enough memory (fewer --jobs, or a lower --max-pixels, "
                            "may help)");
        }
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    if (result.failed) {
        std::fprintf(stderr, "brevan: %s\n", result.message.c_str());
        if (frames.size() > 1) {
            std::fprintf(stderr, "brevan: %zu of %zu frames were written before the failure\n", result.framesDone,
                         frames.size());
        }
        return 1;
    }
    if (!options.printSummary) return 0;
    // The shard had no frames, or every one was skipped as already written; either still counts as
    // success.
    if (frames.empty()) {
        std::printf("nothing rendered to %s%s\n", options.output.c_str(), FarmSummary(options, todo).c_str());
    } else if (output.isSequence()) {
        const std::string onCanvas = canvas ? " on " + CanvasText(*canvas) : "";
        // The job count is capped by the frames, so 8 jobs on 3 frames are reported as 3, the
        // number that could work at once.
        std::printf("%s rendered to %s%s in %.2f s (%.1f frames/s, %s)%s\n", Counted(frames.size(), "frame").c_str(),
                    options.output.c_str(), onCanvas.c_str(), seconds, seconds > 0 ? frames.size() / seconds : 0.0,
                    Counted(std::min<size_t>(std::max(options.jobs, 1), frames.size()), "job").c_str(),
                    FarmSummary(options, todo).c_str());
    } else {
        // last is filled in here: an output without a pattern allows at most one frame, and the
        // case of none was handled above.
        std::printf("%s: %d x %d pixels from (%d, %d) of the layer, %s, rendered in %.2f s\n", options.output.c_str(),
                    last.width, last.height, last.left, last.top, DepthLabel(last.depth).c_str(), seconds);
    }
    return 0;
}

}  // namespace brevan::cli
