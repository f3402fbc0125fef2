#include "standalone/cli/PreviewCommand.h"

#include "standalone/modules/preview/PreviewModule.h"
#include "standalone/media/image/ToolModule.h"
#include "standalone/media/image/ToolPaths.h"

namespace brevan::preview {

CLI::App* AddPreviewCommand(CLI::App& app, PreviewOptions& options) {
    CLI::App* preview = app.add_subcommand(
        "preview", "Show the effect on an image, a frame sequence or a video in the web browser, live, while choosing its "
        "settings");
    preview->add_option("INPUT", options.input, "The layer: an image file, a frame pattern or a video")->required();
    preview->add_option("-o,--output", options.output,
                        "The output the page's `brevan render` command writes (default: the input's name with "
                        "-reflected, e.g. layer-reflected.png)");
    preview->add_option("--port", options.port, "The port to listen on at 127.0.0.1 (default: a free one)")
        ->check(CLI::Range(1, 65535));
    preview->add_flag("--open", options.open, "Open the page in the web browser (xdg-open)");
    preview->add_option("--max-pixels", options.maxPixels, "Refuse an input or a result of more pixels than this")
        ->check(CLI::PositiveNumber);
    preview->footer(
        "The server listens on 127.0.0.1 only and prints the page's address, which holds a random access\n"
        "token: every request without it is refused. The page renders through the plug-in at a size that\n"
        "fits the window, shows the `brevan render` command for its settings, and downloads the full-size\n"
        "result that command writes (for a video, the frame shown, as --frames N -o NAME.png writes it).\n"
        "Ctrl-C stops the server.");
    return preview;
}

int RunPreview(const hostemu::PluginModule& module, const std::vector<hostemu::DeclaredParameter>& declared,
               const std::vector<cli::ParameterOption>& parameters, const PreviewOptions& options,
               const std::string& tool, const std::string& pluginOption) {
    const std::string path = cli::BesideToolOr(BREVAN_PREVIEW_PATH);
    std::string error;
    const PreviewModuleEntry* entry = cli::LoadModuleEntry<PreviewModuleEntry>(
        path, PreviewModuleSymbol, PreviewModuleVersion, "the preview module", &error);
    if (entry == nullptr) throw cli::ToolError(error);
    switch (entry->serve(module, declared, parameters, options, tool, pluginOption, &error)) {
        case ServeOutcome::Stopped: return 0;
        case ServeOutcome::UsageFailure: throw cli::UsageError(error);
        case ServeOutcome::ToolFailure: break;
    }
    throw cli::ToolError(error);
}

}  // namespace brevan::preview
