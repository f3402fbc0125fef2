// brevan: renders image files and frame sequences through the Brevan plug-in module,
// loaded into an emulated host.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "renderer/Version.h"
#include "standalone/cli/CommonOptions.h"
#include "standalone/cli/Interrupts.h"
#include "standalone/cli/ParameterFlags.h"
#include "standalone/cli/ParamsCommand.h"
#include "standalone/cli/PreviewCommand.h"
#include "standalone/cli/RenderCommand.h"
#include "standalone/cli/SheetCommand.h"
#include "standalone/frames/CommandLineMistakes.h"
#include "standalone/frames/ParameterOptions.h"
#include "standalone/hostemu/HostEmulation.h"
#include "standalone/media/image/ToolPaths.h"

namespace {

using namespace brevan;
using namespace brevan::cli;

// A failed run gives 1 and a mistake on the command line gives 2. A run ended by a signal gives
// neither: the signal thread exits with 128 plus its number, so SIGINT (2) ends in 130.
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

// Next to the executable first (an installed tool), else where the build put it.
std::string DefaultModulePath() { return BesideToolOr(BREVAN_MODULE_PATH); }

// --plugin decides which parameters there are, so it is read before the rest.
std::string ModulePathFrom(int argc, char** argv) {
    // The parser can't supply the path, because its options are built from the module this path
    // leads to. Both spellings count, `--plugin FILE` and `--plugin=FILE`, and the first one found
    // wins. A final `--plugin` with no value falls through to the default here and is left for the
    // parser to reject.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--plugin" && i + 1 < argc) return argv[i + 1];
        // rfind from position 0 tests the prefix alone. The prefix is 9 characters long, so
        // `--plugin=a.so` yields `a.so`.
        if (argument.rfind("--plugin=", 0) == 0) return argument.substr(9);
    }
    return DefaultModulePath();
}

// The module, started the way a host starts an effect: global setup, then parameter setup.
struct LoadedPlugin {
    // The session is built on *module and declared after it, so it is destroyed first. A failed
    // setup call leaves both pointers set and error filled: test error, not module, to learn
    // whether the plug-in can be used.
    std::unique_ptr<hostemu::PluginModule> module;
    std::unique_ptr<hostemu::HostSession> session;
    std::vector<hostemu::DeclaredParameter> declared;
    std::string error;  // why there is no module
};

// Failures come back in error instead of being thrown, so that the caller can still parse the
// command line and answer --help or --version. An early return leaves declared empty.
LoadedPlugin LoadPlugin(const std::string& path) {
    LoadedPlugin plugin;
    std::string why;
    plugin.module = hostemu::PluginModule::Load(path, &why);
    if (!plugin.module) {
        plugin.error = "cannot load the plug-in module " + path + ": " + why;
        return plugin;
    }
    plugin.session = std::make_unique<hostemu::HostSession>(*plugin.module);
    const hostemu::GlobalSetupResult global = plugin.session->globalSetup();
    if (global.error != PF_Err_NONE) {
        plugin.error = "the plug-in failed at global setup with " + hostemu::DescribeError(global.error);
        return plugin;
    }
    hostemu::ParamsSetupResult params = plugin.session->paramsSetup();
    if (params.error != PF_Err_NONE) {
        plugin.error = "the plug-in failed at parameter setup with " + hostemu::DescribeError(params.error);
        return plugin;
    }
    plugin.declared = std::move(params.params);
    return plugin;
}

// The tool's version, and the plug-in's as its About text gives it.
std::string VersionText(const LoadedPlugin& plugin) {
    std::string text = "brevan " BREVAN_VERSION_STRING;
    // This return must come before the lines below: when the module did not load, session and
    // module are null.
    if (!plugin.error.empty()) return text + "\n(no plug-in module: " + plugin.error + ")";
    std::string about = plugin.session->about().text;
    // Keeps the first line of the About text. With no line break, find_first_of gives npos and
    // substr keeps the whole text.
    about = about.substr(0, about.find_first_of("\r\n"));
    return text + "\nplug-in module: " + about + " (" + plugin.module->path() + ")";
}

int Run(int argc, char** argv) {
    // Loaded before the parser exists, since the declared parameters become its options. An error
    // waits in plugin.error until parsing is over.
    LoadedPlugin plugin = LoadPlugin(ModulePathFrom(argc, argv));

    CLI::App app{
        "Brevan draws a layer's reflection across a floor line: the reflection fades with\n"
        "distance, can be skewed, tinted and blurred more the farther it lies from the line.",
        "brevan"};
    app.require_subcommand(1);
    app.footer("Run `brevan render --help` for the render options and the effect's parameters.");
    // Filled by the parser after the module has been loaded, so it doesn't choose the module here.
    // It stays empty without --plugin, and is handed to the preview as it was given.
    std::string modulePath;
    app.add_option("--plugin", modulePath,
                   "The plug-in module to load (default: Brevan.so beside the tool, else in ../" +
                       std::string(InstalledModuleDirectory) + " of it, else the build's)")
        ->type_name("FILE");
    app.set_version_flag("--version", [&] { return VersionText(plugin); });

    // The command objects own the storage that the parser's options write into, so they have to
    // live until the chosen command has run.
    const std::unique_ptr<RenderCommand> render = AddRenderCommand(app, plugin.error);
    bool paramsJson = false;
    CLI::App* params = AddParamsCommand(app, paramsJson);
    CLI::App* about = app.add_subcommand("about", "Show the plug-in's About text");
    const std::unique_ptr<preview::PreviewCommand> preview = preview::AddPreviewCommand(app);
    const std::unique_ptr<SheetCommand> sheet = AddSheetCommand(app);
    // The effect's parameters become options last: they take no name the tool's own take.
    const std::vector<ParameterOption> parameters = MakeParameterOptions(
        [&] {
            // After a failed load this list is empty, and the subcommands get no effect options.
            std::vector<PF_ParamDef> defs;
            for (const hostemu::DeclaredParameter& parameter : plugin.declared) defs.push_back(parameter.def);
            return defs;
        }(),
        OptionNames(app));
    AddParameterFlags(*render->command, parameters, render->flags);
    AddParameterFlags(*sheet->command, parameters, sheet->flags);
    AddParameterFlags(*preview->command, parameters, preview->flags);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 also ends parsing with a ParseError for --help and --version, but with exit code
        // 0. A nonzero code means a mistake, and a misspelt name gets its own explanation first.
        if (error.get_exit_code() != 0) {
            if (const auto mistake = ExplainUnknownName(app, std::vector<std::string>(argv + 1, argv + argc))) {
                std::fprintf(stderr, "brevan: %s\n", mistake->c_str());
                return ExitUsage;
            }
        }
        if (error.get_exit_code() == 0) return app.exit(error);
        // The parser's own words, in the tool's voice, and where to look next.
        std::string command = "brevan";
        // get_subcommands() gives the subcommands met while parsing, so a bad value after `render`
        // points to `brevan render --help`, and a mistake before a subcommand to `brevan --help`.
        for (const CLI::App* sub : app.get_subcommands()) command += " " + sub->get_name();
        std::fprintf(stderr, "brevan: %s\nRun `%s --help` for what it takes.\n", error.what(), command.c_str());
        return ExitUsage;
    }
    // Help and version have been answered by now, so a missing plug-in can stop the run. Past this
    // line module and session are not null.
    if (!plugin.error.empty()) throw ToolError(plugin.error);

    if (*about) {
        std::string text = plugin.session->about().text;
        // A bare carriage return would send the terminal back to the start of the line, and the
        // next line would overwrite it.
        std::replace(text.begin(), text.end(), '\r', '\n');
        std::printf("%s\n", text.c_str());
        return 0;
    }
    if (*params) {
        PrintParameters(parameters, paramsJson);
        return 0;
    }
    if (*preview->command) {
        return preview::RunPreview(*preview, *plugin.module, plugin.declared, parameters, argv[0], modulePath);
    }
    if (*sheet->command) return RunSheet(*sheet, *plugin.module, plugin.declared, parameters);
    // require_subcommand(1) lets parsing succeed with exactly one subcommand, and the other four
    // have been tested above, so this one is render.
    return RunRenderCommand(*render, *plugin.module, plugin.declared, parameters);
}

}  // namespace

// The signals are blocked before Run can start a thread, because new threads inherit the mask of
// the one that creates them. The result of Run is held while OrAwaitTheInterrupt checks for a
// signal: otherwise returning 1 here could overtake the signal thread and hide its 130.
int main(int argc, char** argv) {
    HandleInterrupts();
    try {
        const int code = Run(argc, argv);
        OrAwaitTheInterrupt();
        return code;
    } catch (const UsageError& error) {
        std::fprintf(stderr, "brevan: %s\n", error.what());
        return ExitUsage;
    } catch (const std::bad_alloc&) {
        // bad_alloc needs a handler ahead of std::exception, its base class, which would print
        // just the bare what() text.
        OrAwaitTheInterrupt();
        std::fprintf(stderr,
                     "brevan: not enough memory for this run: fewer --jobs, a lower --max-memory or "
                     "--max-pixels, or a smaller layer may help\n");
        return ExitFailure;
    } catch (const std::exception& error) {
        OrAwaitTheInterrupt();
        std::fprintf(stderr, "brevan: %s\n", error.what());
        return ExitFailure;
    }
}
