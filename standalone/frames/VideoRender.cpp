#include "standalone/frames/VideoRender.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <numeric>

#include "standalone/frames/FramePattern.h"
#include "standalone/media/video/MediaKind.h"
#include "standalone/frames/OutputChecks.h"
#include "standalone/frames/ProgressBar.h"
#include "standalone/media/image/TemporaryFile.h"
#include "standalone/frames/VideoPipeline.h"

namespace brevan::cli {

namespace {

// Frames between decoding and encoding beyond one a rendering thread: enough for the
// encoder to take one while the decoder makes the next. Each is a whole canvas.
constexpr size_t FramesInFlightBeyondJobs = 2;

struct VideoItem final : PipelineItem {
    std::unique_ptr<VideoFrame> decoded;
    int64_t pts = 0, duration = 0;
    std::unique_ptr<ImageFileWriter> encoded;
};

std::string CodecList() {
    std::string list;
    const std::vector<std::string> names = VideoCodecNames();
    for (size_t i = 0; i < names.size(); ++i) list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return list;
}

std::string CodecDescription(const std::string& codec) {
    if (codec == "prores") return "ProRes 4444";
    if (codec == "ffv1") return "FFV1";
    if (codec == "vp9") return "VP9";
    if (codec == "h264") return "H.264";
    return codec;
}

void RefusePlaceholder(const std::string& path) {
    if (IsVideoPath(path) && FramePattern(path).isSequence()) {
        throw UsageError(path +
                         " names a video, one file holding every frame, yet has a frame number placeholder: "
                         "name one video file, or images such as frame.%04d.png");
    }
}

// The frames asked of a video, numbered from 1. Of one cut short, only frames it holds.
std::vector<int64_t> VideoFrames(const RenderOptions& options, const VideoHeader& source) {
    const int64_t count = source.frameCount;
    auto refuseCut = [&] {
        const std::string held = " (--frames 1-" + std::to_string(count) + " renders the frames it holds)";
        return ToolError("cannot read frame " + std::to_string(count + 1) + " of " + options.input + ": " +
                         source.cutShort + (count > 0 ? held : ""));
    };
    if (!options.frames) {
        if (!source.cutShort.empty()) throw refuseCut();
        if (count <= 0) throw ToolError("cannot read " + options.input + ": it holds no video frames");
        std::vector<int64_t> frames(static_cast<size_t>(count));
        std::iota(frames.begin(), frames.end(), int64_t{1});
        return frames;
    }
    std::vector<int64_t> frames = ParseFrameList(*options.frames);
    if (frames.front() < 1) {
        throw UsageError("--frames " + *options.frames + ": the frames of a video count from 1, its first frame");
    }
    if (frames.back() > count && !source.cutShort.empty()) throw refuseCut();
    if (count > 0 && frames.back() > count) {
        throw UsageError("--frames " + *options.frames + ": " + options.input + " has " + std::to_string(count) +
                         " frames (1-" + std::to_string(count) + "), not frame " + std::to_string(frames.back()));
    }
    return frames;
}

// The frames of an image input: --frames, else the pattern's frames on disk, else the file as frame 0.
std::vector<int64_t> ImageFrames(const RenderOptions& options) {
    const FramePattern input(options.input);
    if (options.frames) return ParseFrameList(*options.frames);
    if (!input.isSequence()) return {0};
    std::vector<int64_t> frames = input.framesOnDisk();
    if (frames.empty()) throw ToolError("no frames of " + options.input + " were found");
    return frames;
}

PF_LRect Union(const PF_LRect& a, const PF_LRect& b) {
    return PF_LRect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                    std::max(a.bottom, b.bottom)};
}

bool SameRect(const PF_LRect& a, const PF_LRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// What the decoder may hold for one frame before the frames rendered at once are known.
ReadLimits VideoLimits(const RenderOptions& options) {
    return ReadLimits{options.maxPixels, options.maxMemory != 0 ? options.maxMemory : MachineMemory()};
}

double Seconds(int64_t pts, const Rational& base) {
    return static_cast<double>(pts) * static_cast<double>(base.num) / static_cast<double>(base.den);
}

}  // namespace

Rational ParseFrameRate(const std::string& text) {
    auto refuse = [&] {
        return UsageError("--fps " + text + ": give frames a second from 0.001 to 1000, e.g. 24, 29.97 or 30000/1001");
    };
    const size_t slash = text.find('/');
    try {
        size_t used = 0;
        if (slash != std::string::npos) {
            const long long num = std::stoll(text.substr(0, slash), &used);
            if (used != slash) throw refuse();
            const std::string denText = text.substr(slash + 1);
            const long long den = std::stoll(denText, &used);
            if (used != denText.size() || num <= 0 || den <= 0 || num > 1000LL * den || 1000LL * num < den ||
                num > INT32_MAX || den > INT32_MAX) {
                throw refuse();
            }
            return Rational{num, den};
        }
        const double rate = std::stod(text, &used);
        if (used != text.size() || !(rate >= 0.001 && rate <= 1000)) throw refuse();
        // The NTSC rates, 24000/1001 and the like, as they are usually written.
        const double ntsc = std::round(rate * 1.001);
        if (ntsc >= 1 && std::fabs(rate - ntsc / 1.001) < 0.006 && std::fabs(rate - ntsc) > 0.006) {
            return Rational{static_cast<int64_t>(ntsc) * 1000, 1001};
        }
        int64_t num = std::llround(rate * 1000), den = 1000;
        const int64_t divisor = std::gcd(num, den);
        return Rational{num / divisor, den / divisor};
    } catch (const std::logic_error&) {
        throw refuse();
    }
}

VideoFrame& VideoCursor::At(int64_t frame) {
    if (frame < 1) throw ToolError("cannot read " + path_ + ": the frames of a video count from 1");
    if (current_ && frame == position_) return *current_;
    if (!reader_ || frame < position_) {
        current_.reset();
        reader_.reset();
        position_ = 0;
        std::string why;
        reader_ = OpenVideoFile(path_, &why, limits_);
        if (!reader_) throw ToolError("cannot read " + path_ + ": " + why);
    }
    while (position_ < frame) {
        current_ = reader_->next();
        if (!current_) {
            const std::string error = reader_->error();
            const int64_t read = position_, failed = reader_->failedFrame();
            reader_.reset();
            position_ = 0;
            if (!error.empty())
                throw ToolError("cannot read frame " + std::to_string(failed) + " of " + path_ + ": " + error);
            throw ToolError("cannot read " + path_ + ": it has " + std::to_string(read) + " frames, not frame " +
                            std::to_string(frame));
        }
        ++position_;
    }
    return *current_;
}

ReadImage ReadVideoFrame(const std::string& path, int64_t frame, std::optional<PixelDepth> depth, uint64_t maxPixels) {
    VideoCursor cursor(path, ReadLimits{maxPixels, MachineMemory()});
    return ReadLayerImage(cursor.At(frame), "frame " + std::to_string(frame) + " of " + path, depth, maxPixels);
}

int RunVideoRender(const hostemu::PluginModule& module, const std::vector<hostemu::DeclaredParameter>& declared,
                   const RenderOptions& given) {
    RenderOptions options = given;
    const bool videoIn = IsVideoPath(options.input), videoOut = IsVideoPath(options.output);
    RefusePlaceholder(options.input);
    RefusePlaceholder(options.output);
    const FramePattern inputPattern(options.input), outputPattern(options.output);
    if (!videoOut && options.codec) {
        throw UsageError("--codec is for video outputs (.mov, .mp4, .mkv, .webm), not " + options.output);
    }
    RefuseOutputOverInput(options.input, options.output);
    RefuseDirectoryAsOutput(options.output);
    if (options.shard || options.skipExisting) {
        throw UsageError(std::string(options.shard ? "--shard" : "--skip-existing") +
                         " is for frames read from images: " + options.input +
                         " is a video; extract its frames to an image sequence first");
    }
    if (videoOut && options.trim) {
        throw UsageError("--trim is for image outputs: every frame of a video lies on one canvas");
    }
    if (options.fps && (videoIn || !videoOut)) {
        throw UsageError(videoIn ? "--fps is for image inputs: a video keeps its own frame rate"
                                 : "--fps is for video outputs (.mov, .mp4, .mkv, .webm)");
    }

    // ---- The input and its frames ----
    std::unique_ptr<VideoReader> reader;
    VideoHeader source;
    std::vector<int64_t> frames;
    if (videoIn) {
        std::string why;
        reader = OpenVideoFile(options.input, &why, VideoLimits(options));
        if (!reader) throw ToolError("cannot read " + options.input + ": " + why);
        source = reader->header();
        if (source.width <= 0 || source.height <= 0)
            throw ToolError("cannot read " + options.input + ": the picture is empty");
        frames = VideoFrames(options, source);
        if (!videoOut && frames.size() > 1 && !outputPattern.isSequence()) {
            throw UsageError(options.input + " is a video of " + std::to_string(frames.size()) +
                             " frames: write them to a frame pattern such as out.%04d.png or to a video, or "
                             "choose one with --frames");
        }
    } else {
        frames = ImageFrames(options);
    }
    const std::string inputLabel = options.input;
    auto frameLabel = [&](int64_t frame) {
        if (videoIn) return "frame " + std::to_string(frame) + " of " + options.input;
        return inputPattern.isSequence() ? "frame " + std::to_string(frame) + " (" + inputPattern.fileFor(frame) + ")"
                                         : inputPattern.fileFor(frame);
    };
    int jobs = static_cast<int>(std::min<size_t>(std::max(options.jobs, 1), frames.size()));
    if (options.maxMemory == 0) options.maxMemory = MachineMemory() / static_cast<uint64_t>(jobs);
    const uint64_t maxBytes = options.maxMemory;
    // Frames written to images wait for room in the run's memory once their results are
    // known; those of a video share a canvas, and as many as fit render at once.
    FrameBudget budget(RunMemoryBudget(given.maxMemory));
    if (!videoOut) options.budget = &budget;
    const FrameContext context = ContextFor(module, declared, options);
    if (videoIn && static_cast<uint64_t>(source.width) * static_cast<uint64_t>(source.height) > options.maxPixels) {
        throw ToolError("cannot read " + options.input + ": " +
                        PixelLimitText(source.width, source.height, options.maxPixels));
    }

    // ---- The output: its codec, and the canvas every frame shares ----
    std::unique_ptr<VideoWriter> writer;
    std::string codec;
    PF_LRect canvas{};
    ChannelType renderType = ChannelType::UInt8;
    if (videoOut) {
        codec = options.codec.value_or(DefaultVideoCodec(options.output));
        if (codec.empty()) {
            throw UsageError("no codec goes with the name " + options.output + ": choose one with --codec (" +
                             CodecList() + ")");
        }
        const std::vector<std::string> names = VideoCodecNames();
        if (std::find(names.begin(), names.end(), codec) == names.end()) {
            throw UsageError("--codec " + codec + ": choose " + CodecList());
        }
        const std::string why = CheckVideoOutput(options.output, codec);
        if (!why.empty()) throw UsageError("cannot write " + options.output + ": " + why);
        const std::filesystem::path directory = std::filesystem::path(options.output).parent_path();
        std::error_code ignored;
        if (!directory.empty() && !std::filesystem::is_directory(directory, ignored)) {
            throw ToolError("cannot write " + options.output + ": there is no directory " + directory.string());
        }
        std::string error;
        writer = CreateVideoFile(codec, &error);
        if (!writer) throw ToolError("cannot write " + options.output + ": " + error);

        // Each frame's result rectangle, from its pre-render alone.
        std::map<std::string, FileHeader> headers;  // of image inputs, by file
        FrameResources preRendering;
        uint64_t layerPixels = 0;  // of the largest layer
        bool first = true;
        for (const int64_t frame : frames) {
            int32_t width = static_cast<int32_t>(source.width), height = static_cast<int32_t>(source.height);
            if (!videoIn) {
                const std::string path = inputPattern.fileFor(frame);
                auto found = headers.find(path);
                if (found == headers.end()) {
                    std::string why;
                    std::unique_ptr<ImageFileReader> image = OpenImageFile(path, &why);
                    if (!image) throw ToolError("cannot read " + path + ": " + why);
                    found = headers.emplace(path, image->header()).first;
                }
                const FileHeader& header = found->second;
                if (header.width <= 0 || header.height <= 0 || header.width > INT32_MAX / 4 ||
                    header.height > INT32_MAX / 4) {
                    throw ToolError("cannot read " + path + ": the image is empty or too large");
                }
                width = static_cast<int32_t>(header.width);
                height = static_cast<int32_t>(header.height);
                if (first) renderType = header.type;
            } else if (first) {
                renderType = source.type;
            }
            const PF_LRect rect = options.keepSize
                                      ? PF_LRect{0, 0, width, height}
                                      : FrameRenderer(context, options.tracks, frame, width, height, frameLabel(frame))
                                            .PreRender(preRendering);
            canvas = first ? rect : Union(canvas, rect);
            first = false;
            layerPixels = std::max(layerPixels, static_cast<uint64_t>(width) * static_cast<uint64_t>(height));
        }
        if (options.depth) renderType = ChannelTypeFor(*options.depth);
        // Room on the right and at the bottom where the codec needs even sizes.
        const int step = writer->sizeStep();
        canvas.right += (step - (canvas.right - canvas.left) % step) % step;
        canvas.bottom += (step - (canvas.bottom - canvas.top) % step) % step;
        const uint64_t canvasPixels = static_cast<uint64_t>(int64_t{canvas.right} - canvas.left) *
                                      static_cast<uint64_t>(int64_t{canvas.bottom} - canvas.top);
        if (canvasPixels > options.maxPixels) {
            throw ToolError("cannot write " + options.output + ": the canvas holding every frame, " +
                            std::to_string(canvas.right - canvas.left) + " x " +
                            std::to_string(canvas.bottom - canvas.top) + " pixels, is more than the limit of " +
                            std::to_string(options.maxPixels) + " pixels (--max-pixels)");
        }
        jobs = FramesAtOnce(jobs, budget.bytes(),
                            FrameByteCount(DefaultDepthFor(renderType), layerPixels, canvasPixels));
    }
    const size_t inFlight = static_cast<size_t>(jobs) + FramesInFlightBeyondJobs;

    // ---- The stages ----
    size_t nextWanted = 0;
    int64_t decodedFrames = 0;
    auto produce = [&]() -> std::unique_ptr<PipelineItem> {
        if (nextWanted == frames.size()) return nullptr;
        auto item = std::make_unique<VideoItem>();
        item->frame = frames[nextWanted];
        if (!videoIn) {
            item->pts = static_cast<int64_t>(nextWanted++);
            item->duration = 1;
            return item;
        }
        while (true) {
            std::unique_ptr<VideoFrame> picture = reader->next();
            if (!picture) {
                const std::string error = reader->error();
                if (!error.empty()) throw ToolError("cannot read " + frameLabel(reader->failedFrame()) + ": " + error);
                std::string counted;
                if (source.frameCount > decodedFrames) {
                    counted = " of the " + std::to_string(source.frameCount) + " its packets hold";
                }
                throw ToolError("cannot read " + frameLabel(decodedFrames + 1) + ": its video ends after frame " +
                                std::to_string(decodedFrames) + counted);
            }
            if (++decodedFrames != item->frame) continue;
            item->pts = picture->pts;
            item->duration = picture->duration;
            item->decoded = std::move(picture);
            ++nextWanted;
            return item;
        }
    };

    // A video output is opened once the first frame's time is known, before any render.
    std::unique_ptr<TemporaryFile> file;
    std::unique_ptr<PipelineItem> firstItem;
    int64_t firstPts = 0;
    Rational timeBase{1, 1};
    if (videoOut) {
        firstItem = produce();
        firstPts = static_cast<VideoItem&>(*firstItem).pts;
        VideoWriteHeader header;
        header.codec = codec;
        header.width = canvas.right - canvas.left;
        header.height = canvas.bottom - canvas.top;
        if (videoIn) {
            header.frameRate = source.frameRate;
            header.timeBase = source.timeBase;
        } else {
            header.frameRate = options.fps ? ParseFrameRate(*options.fps) : Rational{24, 1};
            header.timeBase = Rational{header.frameRate.den, header.frameRate.num};
        }
        timeBase = header.timeBase;
        header.type = renderType;
        if (videoIn && !options.noAudio && source.audioStreams > 0) {
            header.audioSource = options.input;
            header.audioStart = Seconds(firstPts, source.timeBase);
        }
        file = std::make_unique<TemporaryFile>(options.output);
        if (!writer->open(file->path(), options.output, header)) {
            throw ToolError("cannot write " + options.output + ": " + writer->error());
        }
        for (const std::string& note : writer->notes()) std::fprintf(stderr, "brevan: %s\n", note.c_str());
    }
    auto producer = [&]() -> std::unique_ptr<PipelineItem> {
        if (firstItem) return std::move(firstItem);
        return produce();
    };

    FrameWritten single;  // read only when one frame goes to one image
    // A frame waiting for memory holds no blocks of its last.
    FrameResourcePool pool(videoOut || jobs <= 1);
    auto work = [&](PipelineItem& base) {
        auto& item = static_cast<VideoItem&>(base);
        std::unique_ptr<FrameResources> resources = pool.Take();
        const std::string label = frameLabel(item.frame);
        if (!videoOut) {
            const FrameSource source{item.decoded.get(), label};
            const FrameWritten written = RenderFrameFile(module, declared, options, item.frame, resources.get(),
                                                         videoIn ? &source : nullptr);
            if (frames.size() == 1) single = written;
        } else {
            ReadImage layer = videoIn ? ReadLayerImage(*item.decoded, label, options.depth, options.maxPixels, maxBytes,
                                                       &resources->layer)
                                      : ReadLayerImage(inputPattern.fileFor(item.frame), options.depth,
                                                       options.maxPixels, maxBytes, &resources->layer);
            item.decoded.reset();
            RenderedLayer rendered = FrameRenderer(context, options.tracks, item.frame, layer.image.width(),
                                                   layer.image.height(), label)
                                         .Render(*resources, layer.image.view());
            FileLayout layout = layer.layout;
            layout.background = options.background;
            const PixelBuffer result = rendered.output.view();
            item.encoded = writer->frameWriter();
            const int32_t width = canvas.right - canvas.left, height = canvas.bottom - canvas.top;
            if (SameRect(rendered.rect, canvas)) {
                WriteLayerImage(*item.encoded, "", options.output, result, 0, 0, width, height, layout);
            } else {
                const LayerImage placed = PlaceOnCanvas(result, rendered.rect, canvas);
                WriteLayerImage(*item.encoded, "", options.output, placed.view(), 0, 0, width, height, layout);
            }
            resources->session->recycle(std::move(rendered.output));
            resources->layer = std::move(layer.image);
        }
        item.decoded.reset();
        pool.Give(std::move(resources));
    };

    int64_t lastPts = 0, lastDuration = 0;
    auto consume = [&](PipelineItem& base) {
        auto& item = static_cast<VideoItem&>(base);
        if (!videoOut) return;
        if (!writer->write(*item.encoded, item.pts - firstPts)) {
            throw ToolError("cannot write " + options.output + " at " + frameLabel(item.frame) + ": " +
                            writer->error());
        }
        lastPts = item.pts;
        lastDuration = item.duration;
    };

    const auto start = std::chrono::steady_clock::now();
    ProgressBar progress(frames.size());
    const PipelineResult result = RunPipeline(PipelineStages{producer, work, consume}, jobs, inFlight,
                                              [&](size_t done) { progress.draw(done); });
    progress.finish();

    if (!result.failed && videoOut) {
        // All the audio when the video runs to its end, else up to the last frame's end.
        double audioEnd = std::numeric_limits<double>::infinity();
        if (videoIn && frames.back() < source.frameCount) {
            audioEnd = Seconds(lastPts + std::max<int64_t>(lastDuration, 0), source.timeBase);
        }
        if (!writer->close(audioEnd)) {
            std::fprintf(stderr, "brevan: cannot write %s: %s\n", options.output.c_str(), writer->error().c_str());
            return 1;
        }
        writer.reset();
        file->commit();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.failed) {
        std::fprintf(stderr, "brevan: %s\n", result.message.c_str());
        if (videoOut) {
            std::fprintf(stderr, "brevan: nothing was written to %s\n", options.output.c_str());
        } else if (frames.size() > 1) {
            std::fprintf(stderr, "brevan: %zu of %zu frames were written before the failure\n", result.done,
                         frames.size());
        }
        return 1;
    }
    const double rate = seconds > 0 ? static_cast<double>(frames.size()) / seconds : 0.0;
    if (videoOut) {
        std::printf(
            "%s rendered to %s (%s) on a %d x %d canvas from (%d, %d) of the layer in %.2f s "
            "(%.1f frames/s, %s)\n",
            Counted(frames.size(), "frame").c_str(), options.output.c_str(), CodecDescription(codec).c_str(),
            canvas.right - canvas.left, canvas.bottom - canvas.top, canvas.left, canvas.top, seconds, rate,
            Counted(static_cast<size_t>(jobs), "job").c_str());
    } else if (outputPattern.isSequence()) {
        std::printf("%s rendered to %s in %.2f s (%.1f frames/s, %s)\n", Counted(frames.size(), "frame").c_str(),
                    options.output.c_str(), seconds, rate, Counted(static_cast<size_t>(jobs), "job").c_str());
    } else {
        std::printf("%s: %d x %d pixels from (%d, %d) of the layer, %s, rendered in %.2f s\n", options.output.c_str(),
                    single.width, single.height, single.left, single.top, DepthLabel(single.depth).c_str(), seconds);
    }
    return 0;
}

}  // namespace brevan::cli
