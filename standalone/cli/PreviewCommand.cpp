/*
 * Declares the `preview` subcommand and runs it by handing the work to a separately loaded preview
 * module. Registration binds the options to a PreviewCommand, which parsing fills. RunPreview then
 * completes its PreviewOptions from the limits, the colour options and the given parameters, loads
 * the module's entry and calls serve. Whatever outcome serve reports becomes an exit code of 0 or
 * an exception for the caller.
 */
#include "standalone/cli/PreviewCommand.h"

#include "standalone/modules/preview/PreviewModule.h"
#include "standalone/media/image/ToolModule.h"
#include "standalone/media/image/ToolPaths.h"

namespace brevan::preview {

// The options hold references into the PreviewCommand. It lives on the heap, so those stay valid
// when the returned pointer is moved.
std::unique_ptr<PreviewCommand> AddPreviewCommand(CLI::App& app) {
    auto command = std::make_unique<PreviewCommand>();
    PreviewOptions& options = command->options;
    CLI::App* preview = app.add_subcommand("preview",
                                           "Show the effect on an image, a frame sequence or a video in the web "
                                           "browser, live, while choosing its "
                                           "settings");
    preview->add_option("INPUT", options.input, "The layer: an image file, a frame pattern or a video")->required();
    preview->add_option("-o,--output", options.output,
                        "The output the page's `brevan render` command writes (default: the input's name with "
                        "-reflected, e.g. layer-reflected.png)");
    preview->add_option("--port", options.port, "The port to listen on at 127.0.0.1 (default: a free one)")
        ->check(CLI::Range(1, 65535));
    preview->add_flag("--open", options.open, "Open the page in the web browser (xdg-open)");
    // The page renders as the command it shows does, which repeats them.
    AddLimitOptions(*preview, command->limits, "Frames the page's `brevan render` command renders at once");
    // Registered here, ahead of the effect's parameters, which the caller adds once it has
    // collected the names already taken.
    cli::AddSettingsOption(*preview, command->flags);
    // The page renders in them and its command repeats them.
    cli::AddColourOptions(*preview, command->colour);
    preview->footer(
        "The server listens on 127.0.0.1 only and prints the page's address, which holds a random access\n"
        "token: every request without it is refused. The page renders through the plug-in at a size that\n"
        "fits the window, shows the `brevan render` command for its settings, and downloads the full-size\n"
        "result that command writes (for a video, the frame shown, as --frames N -o NAME.png writes it).\n"
        "The page opens with the parameters given here, as `brevan render` takes them, so its command\n"
        "run as `brevan preview` opens it again; \"Save settings\" downloads them for --settings.\n"
        "Ctrl-C stops the server.");
    command->command = preview;
    return command;
}

int RunPreview(PreviewCommand& preview, const hostemu::PluginModule& module,
               const std::vector<hostemu::DeclaredParameter>& declared,
               const std::vector<cli::ParameterOption>& parameters, const std::string& tool,
               const std::string& pluginOption) {
    PreviewOptions& options = preview.options;
    const cli::LimitOptions& limits = preview.limits;
    // A limit not given is passed as 0, which keeps it apart from one given with the default
    // value: `--jobs 4` passes 4, no --jobs passes 0. maxMemory is passed on as it stands in both
    // cases.
    options.maxPixels = *limits.maxPixelsOption ? limits.maxPixels : 0;
    options.maxMemory = limits.maxMemory;
    options.jobs = *limits.jobsOption ? limits.jobs : 0;
    options.depthBits = *limits.depthOption ? limits.depthBits : 0;
    options.colour = preview.colour.given();
    // Settings file and options are merged first, then each track is written back as text under
    // its option name, for the page to start from. A bad value throws here, before the preview
    // module is loaded.
    for (const cli::ParameterTrack& track : cli::GivenTracks(parameters, preview.flags)) {
        options.start[track.parameter->option] = cli::FormatTrack(track);
    }
    const std::string path = cli::BesideToolOr(BREVAN_PREVIEW_PATH);
    std::string error;
    // A null entry means loading failed, and error then holds the reason. The same string later
    // receives the message from serve.
    const PreviewModuleEntry* entry = cli::LoadModuleEntry<PreviewModuleEntry>(path, PreviewModuleSymbol,
                                                                               PreviewModuleVersion,
                                                                               "the preview module", &error);
    if (entry == nullptr) throw cli::ToolError(error);
    // The call lasts until the server ends. A usage failure is thrown as UsageError, which makes
    // main exit with 2; a tool failure leaves the switch and is thrown below.
    switch (entry->serve(module, declared, parameters, options, tool, pluginOption, &error)) {
        case ServeOutcome::Stopped: return 0;
        case ServeOutcome::UsageFailure: throw cli::UsageError(error);
        case ServeOutcome::ToolFailure: break;
    }
    throw cli::ToolError(error);
}

}  // namespace brevan::preview
