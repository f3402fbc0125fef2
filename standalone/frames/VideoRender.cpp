/*
 * Turns a video or images into a video or images, keeping the frames in order while several
 * threads render them. RunVideoRender refuses options that do not fit, opens the input, lists the
 * wanted frames and settles colour, memory and any shared canvas. It then gives RunPipeline three
 * lambdas: one decodes in order, one renders on several threads, one writes encoded frames in
 * order. The first frame of a video output is made before the pipeline starts, because its time
 * becomes zero in the output. The temporary file is committed only after the writer has closed
 * without error. VideoCursor reads single frames and does not use the pipeline.
 */
#include "standalone/frames/VideoRender.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <numeric>
#include <optional>

#include "standalone/frames/FramePattern.h"
#include "standalone/media/video/CodecChoice.h"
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

// What the stages hand each other. The decoded picture is set for video inputs only and dropped by
// the worker; the encoded one is set by the worker for video outputs only and read by the last
// stage. The time and duration are in the video's own time base, or count one tick a frame for
// image inputs.
struct VideoItem final : PipelineItem {
    std::unique_ptr<VideoFrame> decoded;
    int64_t pts = 0, duration = 0;
    std::unique_ptr<ImageFileWriter> encoded;
};

std::string CodecDescription(const std::string& codec) {
    const VideoCodecChoice* choice = FindVideoCodec(codec);
    return choice != nullptr ? choice->description : codec;
}

// Both conditions must hold: clip.%04d.mp4 is refused, while frame.%04d.png and clip.mp4 pass.
void RefusePlaceholder(const std::string& path) {
    if (IsVideoPath(path) && FramePattern(path).isSequence()) {
        throw UsageError(path +
                         " names a video, one file holding every frame, yet has a frame number placeholder: "
                         "name one video file, or images such as frame.%04d.png");
    }
}

// The frames asked of a video, numbered from 1. Of one cut short, only frames it holds.
std::vector<int64_t> VideoFrames(const RenderOptions& options, const VideoHeader& source) {
    // A count of zero or less does not refuse an explicit --frames list below, unless the video is
    // cut short; the producing stage then reports it if the video ends too early.
    const int64_t count = source.frameCount;
    // Names the first frame that is not there. With 120 frames held the message speaks of frame
    // 121 and suggests --frames 1-120; with none held the suggestion is left out.
    auto refuseCut = [&] {
        const std::string held = " (--frames 1-" + std::to_string(count) + " renders the frames it holds)";
        return ToolError("cannot read frame " + std::to_string(count + 1) + " of " + options.input + ": " +
                         source.cutShort + (count > 0 ? held : ""));
    };
    if (!options.frames) {
        // Asking for the whole of a cut video fails instead of quietly giving a shorter result.
        // The user has to choose the shorter range with --frames.
        if (!source.cutShort.empty()) throw refuseCut();
        if (count <= 0) throw ToolError("cannot read " + options.input + ": it holds no video frames");
        std::vector<int64_t> frames(static_cast<size_t>(count));
        std::iota(frames.begin(), frames.end(), int64_t{1});
        return frames;
    }
    std::vector<int64_t> frames = ParseFrameList(*options.frames);
    // Only the first and last entries are compared with the limits, so the list has to be
    // ascending and not empty.
    if (frames.front() < 1) {
        throw UsageError("--frames " + *options.frames + ": the frames of a video count from 1, its first frame");
    }
    // Comes before the plain range check, so that a frame lost to the cut is reported with the
    // reason for the cut and not as a mistake in the option.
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

// What the decoder may hold for one frame before the frames rendered at once are known.
ReadLimits VideoLimits(const RenderOptions& options) {
    // The number of jobs is not settled when the reader is opened, so without a limit from the
    // user one frame may take all of the machine's memory here. RunVideoRender divides it later.
    return ReadLimits{options.maxPixels, options.maxMemory != 0 ? options.maxMemory : MachineMemory()};
}

// Converts to floating point before multiplying, so a long video's time cannot overflow an
// integer. A time of 3003 in a base of 1/30000 gives 0.1001 seconds.
double Seconds(int64_t pts, const Rational& base) {
    return static_cast<double>(pts) * static_cast<double>(base.num) / static_cast<double>(base.den);
}

// How the input's audio goes into the output; none when it has none or none is asked.
std::optional<AudioHandling> AudioFor(const RenderOptions& options, bool videoIn, const VideoHeader& source) {
    // No option given, or a value other than the three tested here, ends as Auto. The same answer
    // is needed twice, for the check before the output is made and for the header, so both call
    // this.
    if (!videoIn || options.noAudio || options.audio == "none" || source.audioStreams == 0) return std::nullopt;
    if (options.audio == "copy") return AudioHandling::Copy;
    if (options.audio == "convert") return AudioHandling::Convert;
    return AudioHandling::Auto;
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
            // std::stoll stops at the first character it cannot use. Comparing the characters used
            // with the position of the slash refuses text such as 30x/1001.
            if (used != slash) throw refuse();
            const std::string denText = text.substr(slash + 1);
            const long long den = std::stoll(denText, &used);
            // The range is tested by cross-multiplying, without rounding: for 30000/1001, 30000 is
            // not above 1001000 and 30000000 is not below 1001, so it passes.
            if (used != denText.size() || num <= 0 || den <= 0 || num > 1000LL * den || 1000LL * num < den ||
                num > INT32_MAX || den > INT32_MAX) {
                throw refuse();
            }
            // Returned as written and not reduced: 50/2 stays 50/2.
            return Rational{num, den};
        }
        const double rate = std::stod(text, &used);
        // Written as a negated range so that "nan", which std::stod accepts, is refused too.
        // Trailing text such as 24fps fails the length test.
        if (used != text.size() || !(rate >= 0.001 && rate <= 1000)) throw refuse();
        // The NTSC rates, 24000/1001 and the like, as they are usually written.
        const double ntsc = std::round(rate * 1.001);
        // For 29.97, rounding 29.99997 gives 30, and 30/1.001 is within 0.006 of the rate, so the
        // result is 30000/1001. For 24 the nearest such rate is 23.976, too far off, so it stays
        // 24. The last test protects low whole rates: 5 lies within 0.006 of 5/1.001, yet is
        // exactly 5 and stays so.
        if (ntsc >= 1 && std::fabs(rate - ntsc / 1.001) < 0.006 && std::fabs(rate - ntsc) > 0.006) {
            return Rational{static_cast<int64_t>(ntsc) * 1000, 1001};
        }
        // Keeps three decimals and reduces: 12.5 becomes 12500/1000, the divisor is 500, and the
        // result is 25/2. The lowest rate allowed, 0.001, still gives a numerator of 1.
        int64_t num = std::llround(rate * 1000), den = 1000;
        const int64_t divisor = std::gcd(num, den);
        return Rational{num / divisor, den / divisor};
    } catch (const std::logic_error&) {
        // std::stoll and std::stod throw std::invalid_argument or std::out_of_range, both logic
        // errors, so an empty side of the slash or a number too large ends in the same message.
        throw refuse();
    }
}

VideoFrame& VideoCursor::At(int64_t frame) {
    if (frame < 1) throw ToolError("cannot read " + path_ + ": the frames of a video count from 1");
    // Asking again for the frame held costs no decoding.
    if (current_ && frame == position_) return *current_;
    // The reader only moves forward. Standing at frame 10, a request for 12 decodes two more
    // frames, while a request for 5 opens the file again and decodes five. The position goes back
    // to 0 before the file is opened, so a failure to open leaves a state from which the next call
    // starts afresh.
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
            // The error and the failed frame's number are taken before the reader is let go, since
            // they come from it. Dropping the reader and the position makes the next call open the
            // file again instead of going on from a reader that has stopped.
            const std::string error = reader_->error();
            const int64_t read = position_, failed = reader_->failedFrame();
            reader_.reset();
            position_ = 0;
            if (!error.empty())
                throw ToolError("cannot read frame " + std::to_string(failed) + " of " + path_ + ": " + error);
            // No error text means that the video simply ended; the position counted so far is then
            // its number of frames.
            throw ToolError("cannot read " + path_ + ": it has " + std::to_string(read) + " frames, not frame " +
                            std::to_string(frame));
        }
        ++position_;
    }
    return *current_;
}

// Opens the video anew at each call and decodes from its first frame, so frame 500 costs 500
// decodes. For several frames of one video, keep a VideoCursor instead.
ReadImage ReadVideoFrame(const std::string& path, int64_t frame, std::optional<PixelDepth> depth, uint64_t maxPixels) {
    VideoCursor cursor(path, ReadLimits{maxPixels, MachineMemory()});
    return ReadLayerImage(cursor.At(frame), "frame " + std::to_string(frame) + " of " + path, depth, maxPixels);
}

int RunVideoRender(const hostemu::PluginModule& module, const std::vector<hostemu::DeclaredParameter>& declared,
                   const RenderOptions& given) {
    // A copy, because the memory limit, colour spaces and budget are filled in below. The caller's
    // own memory limit is still needed unchanged for the budget of the whole run.
    RenderOptions options = given;
    const bool videoIn = IsVideoPath(options.input), videoOut = IsVideoPath(options.output);
    RefusePlaceholder(options.input);
    RefusePlaceholder(options.output);
    const FramePattern inputPattern(options.input), outputPattern(options.output);
    // The message names one option even when several were given, in the order codec, crf, bitrate.
    if (!videoOut && (options.codec || options.crf || options.bitrate)) {
        throw UsageError(std::string(options.codec ? "--codec"
                                     : options.crf ? "--crf"
                                                   : "--bitrate") +
                         " is for video outputs (.mov, .mp4, .mkv, .webm), not " + options.output);
    }
    RefuseOutputOverInput(options.input, options.output);
    RefuseDirectoryAsOutput(options.output);
    if (options.shard || options.skipExisting) {
        throw UsageError(std::string(options.shard ? "--shard" : "--skip-existing") +
                         " is for frames read from images: " + options.input +
                         " is a video; extract its frames to an image sequence first");
    }
    if (options.audio && !(videoIn && videoOut)) {
        throw UsageError("--audio is for a video input's audio in a video output");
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
        // Several frames cannot share one plain image name, so this is refused before anything is
        // rendered. A single chosen frame may go to such a name.
        if (!videoOut && frames.size() > 1 && !outputPattern.isSequence()) {
            throw UsageError(options.input + " is a video of " + std::to_string(frames.size()) +
                             " frames: write them to a frame pattern such as out.%04d.png or to a video, or "
                             "choose one with --frames");
        }
    } else {
        frames = ImageFrames(options);
    }
    const std::string inputLabel = options.input;
    // Gives "frame 7 of clip.mp4" for a video, "frame 7 (in.0007.png)" for a sequence and the bare
    // file name for one image. Workers call it at the same time, so it must only read what it
    // captures.
    auto frameLabel = [&](int64_t frame) {
        if (videoIn) return "frame " + std::to_string(frame) + " of " + options.input;
        return inputPattern.isSequence() ? "frame " + std::to_string(frame) + " (" + inputPattern.fileFor(frame) + ")"
                                         : inputPattern.fileFor(frame);
    };
    // Asking for 8 jobs with 3 frames gives 3, and zero or a negative number gives 1. The result
    // must not be zero, as the next line divides by it.
    int jobs = static_cast<int>(std::min<size_t>(std::max(options.jobs, 1), frames.size()));
    // With no limit given, each job gets an equal share: 32 GiB and 4 jobs make 8 GiB a frame. A
    // limit given by the user is not divided here.
    if (options.maxMemory == 0) options.maxMemory = MachineMemory() / static_cast<uint64_t>(jobs);
    const uint64_t maxBytes = options.maxMemory;
    // For a sequence, the first frame's colour space stands for all of them. A video made from a
    // video stays in the input's space, one made from images goes to sRGB, and image outputs take
    // the space that goes with their name.
    if (!options.spaces) {
        const std::string inputSpace = videoIn ? VideoSpaceFor(source.colour)
                                               : InputImageSpaceFor(inputPattern.fileFor(frames.front()));
        options.spaces = std::make_shared<FrameColour>(
            options.colour, inputSpace, videoOut ? (videoIn ? inputSpace : SrgbSpace) : ImageSpaceFor(options.output));
    }
    // Frames written to images wait for room in the run's memory once their results are
    // known; those of a video share a canvas, and as many as fit render at once.
    FrameBudget budget(RunMemoryBudget(given.maxMemory));
    // The options hold a plain pointer to this local object, so it has to live until the pipeline
    // has returned.
    if (!videoOut) options.budget = &budget;
    const FrameContext context = ContextFor(module, declared, options);
    // The product is taken in 64 bits, so that large sides cannot wrap round and slip under the
    // limit.
    if (videoIn && static_cast<uint64_t>(source.width) * static_cast<uint64_t>(source.height) > options.maxPixels) {
        throw ToolError("cannot read " + options.input + ": " +
                        PixelLimitText(source.width, source.height, options.maxPixels));
    }

    // ---- The output: its codec, and the canvas every frame shares ----
    std::unique_ptr<VideoWriter> writer;
    std::string codec;
    ChannelType renderType = ChannelType::UInt8;
    if (videoOut) {
        codec = options.codec.value_or(DefaultVideoCodec(options.output));
        // An empty default means that the output's name suggests no codec, so the user must name
        // one.
        if (codec.empty()) {
            throw UsageError("no codec goes with the name " + options.output + ": choose one with --codec (" +
                             VideoCodecList() + ")");
        }
        const VideoCodecChoice* choice = FindVideoCodec(codec);
        // Past this point the codec is known to be in the table, and the canvas check below relies
        // on that when it dereferences the lookup without testing it.
        if (choice == nullptr) throw UsageError("--codec " + codec + ": choose " + VideoCodecList());
        const std::string refused = RefuseVideoCodec(*choice, options.output, options.crf, options.bitrate);
        if (!refused.empty()) throw UsageError("cannot write " + options.output + ": " + refused);
        const std::string why = CheckVideoOutput(options.output, codec);
        if (!why.empty()) throw UsageError("cannot write " + options.output + ": " + why);
        const std::optional<AudioHandling> audio = AudioFor(options, videoIn, source);
        // Audio that cannot go into the output is refused here, before the long work of rendering
        // and before the temporary file is made.
        const std::string audioWhy = audio ? CheckVideoAudio(options.input, options.output, *audio) : "";
        if (!audioWhy.empty()) throw UsageError("cannot write " + options.output + ": " + audioWhy);
        const std::filesystem::path directory = std::filesystem::path(options.output).parent_path();
        std::error_code ignored;
        // An empty parent means the current directory and passes. The error_code form does not
        // throw, so a directory that cannot be examined is reported as missing.
        if (!directory.empty() && !std::filesystem::is_directory(directory, ignored)) {
            throw ToolError("cannot write " + options.output + ": there is no directory " + directory.string());
        }
        std::string error;
        writer = CreateVideoFile(codec, &error);
        if (!writer) throw ToolError("cannot write " + options.output + ": " + error);
    }
    // Every frame written on one canvas: a video's, or a sequence's from a video.
    Canvas canvas;
    // A trimmed image sequence has no shared canvas, and neither has a single image. A video
    // output always has one.
    const bool onCanvas = videoOut || (outputPattern.isSequence() && !options.trim);
    if (onCanvas) {
        ImageHeaders headers(options.input);
        // A video's frames all count with the size in its header, while each image is measured by
        // its own, since sizes within a sequence may differ.
        const auto layerSize = [&](int64_t frame) {
            if (!videoIn) return headers.layerSize(frame);
            return LayerSize{static_cast<int32_t>(source.width), static_cast<int32_t>(source.height)};
        };
        canvas = ChooseCanvas(options.canvas, CanvasFrames{context, options.tracks, frames, layerSize, frameLabel});
        if (videoOut) {
            // The depth asked for wins. Without it a video keeps its own channel type, and for
            // images the first frame decides for the whole output.
            renderType = videoIn ? source.type : headers.at(frames.front()).type;
            if (options.depth) renderType = ChannelTypeFor(*options.depth);
            // Room on the right and at the bottom where the codec needs even sizes.
            const int step = writer->sizeStep();
            // With a step of 2, a width of 1921 grows by 1 to 1922, while 1920 grows by 0 thanks
            // to the outer remainder. Left and top do not move, so the results keep their place on
            // the canvas.
            canvas.rect.right += (step - canvas.width() % step) % step;
            canvas.rect.bottom += (step - canvas.height() % step) % step;
            // Tested after the rounding, because this is the size that the codec is given.
            const std::string small = RefuseVideoCanvas(*FindVideoCodec(codec), canvas.width(), canvas.height());
            if (!small.empty()) throw ToolError("cannot write " + options.output + ": " + small);
            // As many frames at once as the run's memory holds, each on the whole canvas.
            uint64_t layerPixels = 0;  // of the largest layer
            // The largest layer counts, not the first, so the memory reckoned for one frame covers
            // every frame of a sequence with mixed sizes.
            for (const int64_t frame : frames) {
                const LayerSize size = layerSize(frame);
                layerPixels = std::max(layerPixels,
                                       static_cast<uint64_t>(size.width) * static_cast<uint64_t>(size.height));
            }
            const uint64_t canvasPixels = static_cast<uint64_t>(canvas.width()) *
                                          static_cast<uint64_t>(canvas.height());
            // This may change the number of jobs, so the number in flight and the resource pool
            // have to be set up after it.
            jobs = FramesAtOnce(jobs, budget.bytes(),
                                FrameByteCount(DefaultDepthFor(renderType), layerPixels, canvasPixels));
        }
        RefuseCanvasOverLimit(canvas, options.maxPixels, options.output);
    }

    if (onCanvas && options.report) options.report->canvas = canvas.rect;
    // With 8 jobs, 10 frames may be between decoding and encoding.
    const size_t inFlight = static_cast<size_t>(jobs) + FramesInFlightBeyondJobs;

    // ---- The stages ----
    size_t nextWanted = 0;
    // Counts every picture taken from the reader, also those skipped, so it is the number of the
    // last frame decoded. The index beside it counts only wanted frames.
    int64_t decodedFrames = 0;
    // For the frames 1 and 5 it hands on 1, decodes and drops 2, 3 and 4, then hands on 5. The
    // list has to rise without repeats: a number already passed would never match again, and the
    // search would run to the end of the video.
    auto produce = [&]() -> std::unique_ptr<PipelineItem> {
        if (nextWanted == frames.size()) return nullptr;
        auto item = std::make_unique<VideoItem>();
        item->frame = frames[nextWanted];
        if (!videoIn) {
            // The time is the place in the list, not the frame number: frames 10, 20 and 30 get
            // the times 0, 1 and 2 and play without gaps. No picture is loaded here, so the
            // workers read the image files in parallel.
            item->pts = static_cast<int64_t>(nextWanted++);
            item->duration = 1;
            return item;
        }
        while (true) {
            std::unique_ptr<VideoFrame> picture = reader->next();
            if (!picture) {
                // A null picture means either a failure or the end. With no error text the video
                // has ended before a wanted frame, and the message adds the header's count if that
                // promised more.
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
        // The list is not empty, so this is not null. A failure here is thrown to the caller,
        // unlike later ones, which come back in the pipeline's result.
        firstItem = produce();
        firstPts = static_cast<VideoItem&>(*firstItem).pts;
        VideoWriteHeader header;
        header.codec = codec;
        header.width = canvas.width();
        header.height = canvas.height();
        if (videoIn) {
            header.frameRate = source.frameRate;
            header.timeBase = source.timeBase;
        } else {
            header.frameRate = options.fps ? ParseFrameRate(*options.fps) : Rational{24, 1};
            // One tick lasts one frame, to match the times given to image inputs: a rate of
            // 30000/1001 gives a time base of 1001/30000.
            header.timeBase = Rational{header.frameRate.den, header.frameRate.num};
        }
        timeBase = header.timeBase;
        // The source's tags where its colour goes out as it came in, else the output space's.
        const FrameColour& spaces = *options.spaces;
        if (spaces.output() != spaces.input()) {
            header.colour = VideoTagsFor(spaces.output());
        } else if (videoIn) {
            header.colour = source.colour;
        }
        header.type = renderType;
        // Here -1 stands for no --crf given, and 0 on the next line for no --bitrate.
        header.crf = options.crf.value_or(-1);
        header.bitRate = options.bitrate ? ParseBitRate(*options.bitrate) : 0;
        if (videoIn) {
            header.tagSource = options.input;
            // Frames 101 to 200 of a video leave 100 before them.
            header.framesBefore = frames.front() - 1;
        }
        if (const std::optional<AudioHandling> audio = AudioFor(options, videoIn, source)) {
            header.audioSource = options.input;
            header.audio = *audio;
            // The audio starts at the first chosen frame's time in the source, the same point that
            // the last stage moves to zero for the pictures. Changing one without the other would
            // put sound and picture out of step.
            header.audioStart = Seconds(firstPts, source.timeBase);
        }
        file = std::make_unique<TemporaryFile>(options.output);
        // Written under a temporary path until the commit at the end; the final name is passed
        // alongside it.
        if (!writer->open(file->path(), options.output, header)) {
            throw ToolError("cannot write " + options.output + ": " + writer->error());
        }
        for (const std::string& note : writer->notes()) std::fprintf(stderr, "brevan: %s\n", note.c_str());
    }
    auto producer = [&]() -> std::unique_ptr<PipelineItem> {
        // The first call hands over the frame made above. Moving from it leaves the pointer null,
        // so later calls go on to decode.
        if (firstItem) return std::move(firstItem);
        return produce();
    };

    FrameWritten single;  // read only when one frame goes to one image
    // Images are written by the workers, out of order: after a failure more of them are
    // on disk than have passed the in-order last stage.
    std::atomic<size_t> imagesWritten{0};
    // A frame waiting for memory holds no blocks of its last.
    FrameResourcePool pool(videoOut || jobs <= 1);
    // Runs on several threads at once, so it may change only its own item and what it took from
    // the pool. Shared results go through the atomic counter and the report, whose Add is called
    // from these threads.
    auto work = [&](PipelineItem& base) {
        auto& item = static_cast<VideoItem&>(base);
        std::unique_ptr<FrameResources> resources = pool.Take();
        const std::string label = frameLabel(item.frame);
        if (!videoOut) {
            const FrameSource source{item.decoded.get(), label};
            // A null source makes the image path go by the input's file, and a null canvas leaves
            // the frame on a rectangle of its own.
            const FrameWritten written = RenderFrameFile(module, declared, options, item.frame, resources.get(),
                                                         videoIn ? &source : nullptr,
                                                         onCanvas ? &canvas.rect : nullptr);
            // With one frame there is one worker call, so this plain variable is never written by
            // two threads.
            if (frames.size() == 1) single = written;
            ++imagesWritten;
            if (options.report) options.report->Add({item.frame, outputPattern.fileFor(item.frame), written});
        } else {
            ReadImage layer = videoIn ? ReadLayerImage(*item.decoded, label, options.depth, options.maxPixels, maxBytes,
                                                       &resources->layer)
                                      : ReadLayerImage(inputPattern.fileFor(item.frame), options.depth,
                                                       options.maxPixels, maxBytes, &resources->layer);
            if (!options.dropChannels) RefuseExtraChannels(layer.layout, options.output, "");
            // The layer has been made from the picture, which is freed now so that it takes no
            // memory while the frame renders.
            item.decoded.reset();
            RenderedLayer rendered = FrameRenderer(context, options.tracks, item.frame, layer.image.width(),
                                                   layer.image.height(), label)
                                         .Render(*resources, layer.image.view());
            FileLayout layout = layer.layout;
            layout.background = options.background;
            const PixelBuffer result = rendered.view();
            // The worker fills this writer, and the last stage only hands it to the video in
            // order. The costly conversion therefore runs in parallel.
            item.encoded = writer->frameWriter();
            const int32_t width = canvas.width(), height = canvas.height();
            // A result that already covers the canvas exactly is written straight from its buffer,
            // without the copy that placing it needs.
            if (SameRect(rendered.rect, canvas.rect)) {
                WriteLayerImage(*item.encoded, "", options.output, result, 0, 0, width, height, layout);
            } else {
                const LayerImage placed = PlaceOnCanvas(result, rendered.rect, canvas.rect);
                WriteLayerImage(*item.encoded, "", options.output, placed.view(), 0, 0, width, height, layout);
            }
            if (options.report) {
                options.report->Add(
                    {item.frame, options.output,
                     FrameWritten{width, height, canvas.rect.left, canvas.rect.top, result.depth, rendered.rect}});
            }
            // Has to come after the frame is written and reported, because the result is a view of
            // this buffer. The output and the layer go back for a later frame to use again.
            resources->session->recycle(std::move(rendered.output));
            resources->layer = std::move(layer.image);
        }
        item.decoded.reset();
        // Reached only when the frame succeeded. If something above throws, the resources are
        // freed with their pointer and not handed to another frame.
        pool.Give(std::move(resources));
    };

    int64_t lastPts = 0, lastDuration = 0;
    auto consume = [&](PipelineItem& base) {
        auto& item = static_cast<VideoItem&>(base);
        // Images were written by the workers already; passing through here only lets the pipeline
        // count them.
        if (!videoOut) return;
        // Times are shifted so that the output starts at zero: with a first frame at 1001, one at
        // 2002 is written at 1001.
        if (!writer->write(*item.encoded, item.pts - firstPts)) {
            throw ToolError("cannot write " + options.output + " at " + frameLabel(item.frame) + ": " +
                            writer->error());
        }
        lastPts = item.pts;
        lastDuration = item.duration;
    };

    const auto start = std::chrono::steady_clock::now();
    ProgressBar progress(frames.size());
    // The lambdas refer to locals of this function, and the last times and the single result are
    // read once this call has returned.
    const PipelineResult result = RunPipeline(PipelineStages{producer, work, consume}, jobs, inFlight,
                                              [&](size_t done) { progress.draw(done); });
    progress.finish();

    if (!result.failed && videoOut) {
        // All the audio when the video runs to its end, else up to the last frame's end.
        double audioEnd = std::numeric_limits<double>::infinity();
        // For frames 1-48 of 240 the audio stops where frame 48 ends. The end is in the source's
        // time, like the audio's start, so the first frame's time is not subtracted. A negative
        // duration counts as zero.
        if (videoIn && frames.back() < source.frameCount) {
            audioEnd = Seconds(lastPts + std::max<int64_t>(lastDuration, 0), source.timeBase);
        }
        // Closing can still fail after every frame was accepted. Returning here skips the commit,
        // so the output's name is not given to an unfinished file.
        if (!writer->close(audioEnd)) {
            std::fprintf(stderr, "brevan: cannot write %s: %s\n", options.output.c_str(), writer->error().c_str());
            return 1;
        }
        // The writer goes first, so that it no longer holds the temporary file when the commit
        // puts it in place.
        writer.reset();
        file->commit();
    }
    // Covers rendering and closing the file, but not opening the input or making the first frame
    // of a video output.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.failed) {
        std::fprintf(stderr, "brevan: %s\n", result.message.c_str());
        if (videoOut) {
            std::fprintf(stderr, "brevan: nothing was written to %s\n", options.output.c_str());
        } else if (frames.size() > 1) {
            std::fprintf(stderr, "brevan: %zu of %zu frames were written before the failure\n", imagesWritten.load(),
                         frames.size());
        }
        return 1;
    }
    if (!options.printSummary) return 0;
    // The test avoids a division by zero on a coarse clock. 24 frames in 1.5 seconds print as 16.0
    // frames/s.
    const double rate = seconds > 0 ? static_cast<double>(frames.size()) / seconds : 0.0;
    if (videoOut || outputPattern.isSequence()) {
        const std::string written = videoOut ? " (" + CodecDescription(codec) + ")" : "";
        const std::string where = onCanvas ? " on " + CanvasText(canvas) : "";
        std::printf("%s rendered to %s%s%s in %.2f s (%.1f frames/s, %s)\n", Counted(frames.size(), "frame").c_str(),
                    options.output.c_str(), written.c_str(), where.c_str(), seconds, rate,
                    Counted(static_cast<size_t>(jobs), "job").c_str());
    } else {
        // Reached only for an image output without a pattern, where the one worker call has filled
        // the measurements printed here.
        std::printf("%s: %d x %d pixels from (%d, %d) of the layer, %s, rendered in %.2f s\n", options.output.c_str(),
                    single.width, single.height, single.left, single.top, DepthLabel(single.depth).c_str(), seconds);
    }
    return 0;
}

}  // namespace brevan::cli
