/*
 * Binds the `preview` subcommand's options to a PreviewOptions and, once they are parsed, serves
 * one input until the server stops. RunPreview copies the options into a session setup, builds the
 * render session, puts the server with a fresh access token on top of it, and blocks in the
 * server's loop. The port is bound before the address is printed or opened, because with port 0
 * the real port is not known earlier. Opening the browser is an extra: when it fails, a message
 * goes to stderr and serving goes on.
 */
#include "PreviewCommand.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "PreviewServer.h"
#include "RenderSession.h"

extern char** environ;

namespace brevan::preview {

namespace {

// Runs xdg-open on the address, as a program of its own, without a shell.
void OpenInBrowser(const std::string& address) {
    // The child gets /dev/null as stdin and stdout, so it neither takes terminal input nor mixes
    // its output with the printed address. Its stderr stays inherited.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = "xdg-open";
    std::vector<char*> argv = {program.data(), const_cast<char*>(address.c_str()), nullptr};
    pid_t child = 0;
    // posix_spawnp returns the error number itself instead of setting errno, which is why strerror
    // takes the result.
    const int failed = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        std::fprintf(stderr, "brevan: cannot run xdg-open (%s): open the address above yourself\n",
                     std::strerror(failed));
        return;
    }
    // The caller goes on to serve, so a detached thread waits for the child: this reaps it and
    // reports a bad exit. The pid is captured by value because this function returns before the
    // wait ends.
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "brevan: xdg-open could not open the page: open the address above yourself\n");
        }
    }).detach();
}

}  // namespace

// The options are bound by reference, so the struct must outlive the parsing. A field whose option
// is not given keeps the value it had.
CLI::App* AddPreviewCommand(CLI::App& app, PreviewOptions& options) {
    CLI::App* preview = app.add_subcommand(
        "preview", "Show the effect on an image, a frame sequence or a video in the web browser, live, while choosing its "
        "settings");
    preview->add_option("INPUT", options.input, "The layer: an image file, a frame pattern or a video")->required();
    preview->add_option("-o,--output", options.output,
                        "The output the page's `brevan render` command writes (default: the input's name with "
                        "-reflected, e.g. layer-reflected.png)");
    // The range is checked only on a given value: the default 0 stays usable, while an explicit
    // `--port 0` is refused.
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
    SessionSetup setup;
    setup.input = options.input;
    setup.output = options.output;
    setup.tool = tool;
    setup.pluginOption = pluginOption;
    setup.maxPixels = options.maxPixels;
    RenderSession session(module, declared, parameters, setup);
    PreviewServer server(session, MakeAccessToken());
    server.Bind(options.port);
    std::printf("Previewing %s (%d x %d%s) at\n  %s\nCtrl-C stops the server.\n", options.input.c_str(),
                session.layerWidth(), session.layerHeight(),
                session.isSequence() ? (", " + std::to_string(session.frames().size()) + " frames").c_str() : "",
                server.Address().c_str());
    // Run blocks, and stdout is buffered when it is a pipe or file, so without the flush a reader
    // would not get the address while the server runs.
    std::fflush(stdout);
    if (options.open) OpenInBrowser(server.Address());
    if (!server.Run()) throw cli::ToolError("the preview server stopped on an error");
    return 0;
}

}  // namespace brevan::preview
