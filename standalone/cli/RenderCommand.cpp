/*
 * Declares the options of `render` and turns what was parsed into the RenderOptions of a render
 * job. While CLI11 parses, it writes into a RenderCommand: some options go straight into its
 * options field, others into texts and numbers kept beside it. RunRenderCommand must come after
 * the parse: it copies those values over, a value with its own CLI::Option pointer only when the
 * option was given, and then calls RunRender. With --json the job also fills a report, which is
 * sorted and printed once the run has succeeded.
 */
#include "standalone/cli/RenderCommand.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "standalone/frames/ColourText.h"
#include "standalone/frames/FrameShard.h"
#include "standalone/media/video/CodecChoice.h"

namespace brevan::cli {

namespace {

// The figures here are typed in by hand: a change to TimeStep, TimeScale or the exit codes has to
// be repeated in this text.
const char* RenderFooter() {
    return "Files: PNG (through libpng, written fast at zlib level 3), TIFF, JPEG, OpenEXR and\n"
           "the other formats OpenImageIO knows. The render depth follows the input file (8-bit,\n"
           "16-bit, half or float as 32-bit float) unless --depth says otherwise; the output keeps\n"
           "the input's channel type where its format allows.\n"
           "\n"
           "Sequences: INPUT and OUTPUT may hold a frame number placeholder, %04d or ####.\n"
           "Without --frames, the frames of the INPUT pattern found on disk are rendered. A single\n"
           "INPUT file may be rendered to an OUTPUT pattern over --frames.\n"
           "\n"
           "Keyframes: VALUE@FRAME,VALUE@FRAME,... e.g. --reflection-angle 0@1,30@48 or\n"
           "--floor-position 160,240@1,200,240@48. Values are linear between keys by frame number\n"
           "(choices hold until the next key) and hold before the first and after the last key.\n"
           "Frame F is host time F/24 s (current_time F, time_step 1, time_scale 24); a single\n"
           "file is frame 0 unless --frames names another.\n"
           "\n"
           "Render farms: --shard I/N --skip-existing in each of N tasks renders the shot once and\n"
           "resumes where a task was stopped (scripts/slurm-render does so for a Slurm array); each\n"
           "task writes on the canvas of the whole shot. A video file cannot be written by many\n"
           "workers: render an image sequence, then encode it.\n"
           "\n"
           "Exit status: 0 done, 1 a file or the plug-in failed, 2 a wrong command line.";
}

// Gives the four edges and no size: the width is right minus left. The ordered JSON type prints
// the keys in the order written here.
nlohmann::ordered_json RectJson(const PF_LRect& rect) {
    return {{"left", rect.left}, {"top", rect.top}, {"right", rect.right}, {"bottom", rect.bottom}};
}

// What --json prints: the run's input and output, and each frame rendered, in frame order.
std::string RenderJson(const RenderOptions& options, RenderReport& report) {
    using Json = nlohmann::ordered_json;
    // Sorts the caller's report in place, which is why it is not const. Frames rendered at once
    // need not be reported in order.
    std::sort(report.frames.begin(), report.frames.end(),
              [](const FrameReport& a, const FrameReport& b) { return a.frame < b.frame; });
    // Made an array from the start, so a run that rendered no frames prints [] and not null.
    Json frames = Json::array();
    for (const FrameReport& frame : report.frames) {
        const FrameWritten& written = frame.written;
        // With the footer's step of 1 and scale of 24, frame 30 gives current_time 30 and 1.25
        // seconds; without the cast to double below, the division would give 1.
        const int64_t time = frame.frame * TimeStep;
        frames.push_back(
            {{"frame", frame.frame},
             {"time",
              {{"current_time", time}, {"time_scale", TimeScale}, {"seconds", static_cast<double>(time) / TimeScale}}},
             {"file", frame.file},
             {"result", RectJson(written.result)},
             {"written",
              {{"left", written.left}, {"top", written.top}, {"width", written.width}, {"height", written.height}}},
             {"depth", DepthLabel(written.depth)}});
    }
    // A report without a canvas prints null, so the key is there in either case and a reader need
    // not test for it.
    const Json summary = {{"input", options.input},
                          {"output", options.output},
                          {"frames", frames},
                          {"canvas", report.canvas ? RectJson(*report.canvas) : Json(nullptr)}};
    return summary.dump(2) + "\n";
}

}  // namespace

// CLI11 keeps references to the fields bound below, so the RenderCommand lives on the heap and
// must outlive the parse. Handing on the unique_ptr does not move the fields.
std::unique_ptr<RenderCommand> AddRenderCommand(CLI::App& app, const std::string& pluginError) {
    auto render = std::make_unique<RenderCommand>();
    RenderOptions& options = render->options;
    CLI::App* command = app.add_subcommand("render", "Render an image file or a frame sequence");
    render->command = command;
    command->add_option("INPUT", options.input, "The layer: an image file or a frame pattern")
        ->required()
        ->type_name("FILE");
    command->add_option("-o,--output", options.output, "Where the result goes: an image file or a frame pattern")
        ->required()
        ->type_name("FILE");
    // Kept as text beside the options, with its CLI::Option, so that RunRenderCommand can tell a
    // list that was given from one left out.
    render->framesOption =
        command->add_option("--frames", render->frames, "Frames to render: 1-240, 7, 1,3,5 or 1-10,20-30")
            ->type_name("LIST");
    AddLimitOptions(*command, render->limits, "Frames rendered at once");
    AddReportOptions(*command, render->report);
    AddSettingsOption(*command, render->flags);
    // The validator tries ParseCanvas during the parse, so a bad canvas is refused as a command
    // line mistake; an empty string from it means accepted. Its own description is empty because
    // CLI11 would add it to the type name in the help.
    render->canvasOption =
        command
            ->add_option("--canvas", render->canvas,
                         "What every frame is written on: union (the default) of the frames' result "
                         "rectangles, from their pre-renders; layer, the layer's own rectangle; first, the "
                         "first frame's result rectangle; or WxH+X+Y, X and Y from the layer's top-left "
                         "corner, either may be negative (1920x1080-100+0). Transparent where a frame's "
                         "result does not reach; OpenEXR keeps it as the display window (unless the input "
                         "has one) and each frame's pixels as the data window. --trim writes each frame's own "
                         "box instead")
            ->check(CLI::Validator(
                [](std::string& text) { return ParseCanvas(text) ? std::string() : CanvasRefusal(text); }, ""))
            ->type_name("union|layer|first|WxH+X+Y");
    // Needs canvasOption, so --canvas is registered first. Exclusion works both ways in CLI11,
    // whichever of the two the user writes first.
    command
        ->add_flag("--keep-size", render->keepSize,
                   "Write only the layer's own rectangle instead of the whole result, as --canvas layer does "
                   "(with the floor on the layer's bottom edge at 0 degrees, as by default, the reflection lies "
                   "wholly outside it and the layer comes back unchanged)")
        ->excludes(render->canvasOption);
    // Excluded by name, which CLI11 looks up among the options already registered: --keep-size has
    // to stand above this one. --canvas together with --trim is accepted.
    command
        ->add_flag("--trim", options.trim,
                   "Write only the bounding box of the result's pixels that are not transparent, frame by "
                   "frame, whatever the canvas (the summary, and the data window of formats that keep one, "
                   "say where it lies)")
        ->excludes("--keep-size");
    render->shardOption =
        command
            ->add_option("--shard", render->shard,
                         "Render only slice I of N equal runs of the frames (I from 0 to N-1): one task of "
                         "an array job; not for a video OUTPUT")
            ->type_name("I/N")
            ->group("Render farm");
    command
        ->add_flag("--skip-existing", options.skipExisting,
                   "Leave frames whose output file exists, so a stopped or failed run can be run again")
        ->group("Render farm");
    // The codec names come from VideoCodecList, so the help follows that list without an edit
    // here.
    render->codecOption =
        command->add_option("--codec", render->codec, "Codec of a video output: " + VideoCodecList() + " (see below)")
            ->type_name("CODEC");
    render->crfOption = command
                            ->add_option("--crf", render->crf,
                                         "Constant rate factor of a " + RatedVideoCodecs() +
                                             " output, lower is better (see below)")
                            ->type_name("N");
    // Rate factor and average bitrate are two ways to set the same thing, so only one may be
    // given; crfOption must be set by now.
    render->bitrateOption = command
                                ->add_option("--bitrate", render->bitrate,
                                             "Average bits a second of a " + RatedVideoCodecs() +
                                                 " output, e.g. 8M or 2500k, instead of a constant rate factor")
                                ->excludes(render->crfOption)
                                ->type_name("RATE");
    render->fpsOption =
        command
            ->add_option("--fps", render->fps,
                         "Frames a second of a video made from images (default 24): 25, 29.97, 30000/1001")
            ->type_name("RATE");
    render->backgroundOption = AddBackgroundOption(*command, render->background,
                                                   "Colour under the result in an output without alpha, e.g. an .mp4 "
                                                   "or a JPEG (default #000000)");
    // Only the exclusion on --audio needs this pointer, so it is not kept in the RenderCommand;
    // the flag itself writes straight into the options.
    CLI::Option* noAudio = command->add_flag("--no-audio", options.noAudio, "Leave out the input video's audio");
    render->audioOption =
        command
            ->add_option("--audio", render->audio,
                         "The input video's audio: copy (as it is, refused where the container cannot hold it), "
                         "convert (to AAC in .mp4, Opus in .webm, PCM in .mov and .mkv) or none (default: copied "
                         "where the container holds it, else converted)")
            ->check(CLI::IsMember({"copy", "convert", "none"}).description(""))
            ->excludes(noAudio)
            ->type_name("copy|convert|none");
    render->compressionOption =
        command
            ->add_option("--compression", render->compression,
                         "Compression of an OpenEXR or TIFF output, e.g. piz, zip, dwaa:45 or lzw (default: the "
                         "input's, when it is of the same format)")
            ->type_name("NAME");
    command->add_flag("--drop-channels", options.dropChannels,
                      "Leave out the input's channels beside colour and alpha (depth, mattes), which are otherwise "
                      "written beside the result where the output holds them and its pixels are the layer's");
    command->add_flag("--json", render->json,
                      "Print the summary as JSON: the input, the output, and each frame's time, result rectangle "
                      "and written rectangle in the layer's coordinates (and the canvas its frames lie on)");
    AddColourOptions(*command, render->colour);
    // RenderFooter returns a plain char pointer, so it is wrapped in a string before anything can
    // be added to it.
    command->footer(pluginError.empty() ? std::string(RenderFooter()) + "\n\n" + VideoCodecHelp()
                                        : "Effect parameters are not shown: " + pluginError);
    return render;
}

// Hands back the exit code of RunRender as it is; exceptions from the parsing helpers or the job
// pass through to the caller.
int RunRenderCommand(RenderCommand& render, const hostemu::PluginModule& module,
                     const std::vector<hostemu::DeclaredParameter>& declared,
                     const std::vector<ParameterOption>& parameters) {
    RenderOptions& options = render.options;
    // A CLI::Option tests true when it was given on the command line. Without these tests an
    // unused option would overwrite the job's default with an empty text, or with -1 for crf.
    if (*render.framesOption) options.frames = render.frames;
    if (*render.shardOption) options.shard = ParseShard(render.shard);
    if (*render.codecOption) options.codec = render.codec;
    if (*render.fpsOption) options.fps = render.fps;
    if (*render.compressionOption) options.compression = render.compression;
    if (*render.audioOption) options.audio = render.audio;
    if (*render.crfOption) options.crf = render.crf;
    if (*render.bitrateOption) options.bitrate = render.bitrate;
    if (*render.backgroundOption) options.background = ParseBackground(render.background);
    // The validator has already parsed this same text, so value_or serves to unwrap the optional
    // rather than to handle a bad canvas.
    if (*render.canvasOption) options.canvas = ParseCanvas(render.canvas).value_or(CanvasRequest{});
    // Stands after the canvas line so that nothing overwrites it. The two options exclude each
    // other, so it changes only the kind of a default request.
    if (render.keepSize) options.canvas.kind = CanvasKind::Layer;
    options.depth = render.limits.depth();
    options.maxPixels = render.limits.maxPixels;
    options.maxMemory = render.limits.maxMemory;
    options.jobs = render.limits.jobs;
    options.colour = render.colour.given();
    options.tracks = GivenTracks(parameters, render.flags);
    // ApplyReportOptions stands first so that it runs with --json too; the other way round, &&
    // would skip it. The job's own summary is turned off for --json, which prints its own.
    options.printSummary = ApplyReportOptions(render.report) && !render.json;
    if (!render.json) return RunRender(module, declared, options);
    RenderReport report;
    // Set before the run, since the job fills the report through this pointer.
    options.report = &report;
    const int code = RunRender(module, declared, options);
    // A failed run prints no JSON, so a script should look at the exit code before it parses the
    // output.
    if (code == 0) std::fputs(RenderJson(options, report).c_str(), stdout);
    return code;
}

}  // namespace brevan::cli
