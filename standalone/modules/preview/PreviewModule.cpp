#include "standalone/modules/preview/PreviewModule.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "standalone/modules/preview/PreviewServer.h"
#include "standalone/modules/preview/RenderSession.h"

extern char** environ;

namespace brevan::preview {

namespace {

// Runs xdg-open on the address, as a program of its own, without a shell.
void OpenInBrowser(const std::string& address) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = "xdg-open";
    std::vector<char*> argv = {program.data(), const_cast<char*>(address.c_str()), nullptr};
    pid_t child = 0;
    const int failed = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        std::fprintf(stderr, "brevan: cannot run xdg-open (%s): open the address above yourself\n",
                     std::strerror(failed));
        return;
    }
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "brevan: xdg-open could not open the page: open the address above yourself\n");
        }
    }).detach();
}

void Serve(const hostemu::PluginModule& module, const std::vector<hostemu::DeclaredParameter>& declared,
           const std::vector<cli::ParameterOption>& parameters, const PreviewOptions& options,
           const std::string& tool, const std::string& pluginOption) {
    SessionSetup setup;
    setup.input = options.input;
    setup.output = options.output;
    setup.tool = tool;
    setup.pluginOption = pluginOption;
    setup.maxPixels = options.maxPixels;
    setup.maxMemory = options.maxMemory;
    setup.jobs = options.jobs;
    setup.depthBits = options.depthBits;
    RenderSession session(module, declared, parameters, setup);
    PreviewServer server(session, MakeAccessToken());
    server.Bind(options.port);
    std::printf("Previewing %s (%d x %d%s) at\n  %s\nCtrl-C stops the server.\n", options.input.c_str(),
                session.layerWidth(), session.layerHeight(),
                session.isSequence() ? (", " + std::to_string(session.frames().size()) + " frames").c_str() : "",
                server.Address().c_str());
    std::fflush(stdout);
    if (options.open) OpenInBrowser(server.Address());
    if (!server.Run()) throw cli::ToolError("the preview server stopped on an error");
}

// Failures are handed back as messages: no exception crosses the module's edge.
ServeOutcome ServeReporting(const hostemu::PluginModule& module, const std::vector<hostemu::DeclaredParameter>& declared,
                            const std::vector<cli::ParameterOption>& parameters, const PreviewOptions& options,
                            const std::string& tool, const std::string& pluginOption, std::string* error) {
    try {
        Serve(module, declared, parameters, options, tool, pluginOption);
        return ServeOutcome::Stopped;
    } catch (const cli::UsageError& failure) {
        *error = failure.what();
        return ServeOutcome::UsageFailure;
    } catch (const std::bad_alloc&) {
        *error = "not enough memory for the preview";
    } catch (const std::exception& failure) {
        *error = failure.what();
    }
    return ServeOutcome::ToolFailure;
}

const PreviewModuleEntry Entry = {PreviewModuleVersion, ServeReporting};

}  // namespace

}  // namespace brevan::preview

extern "C" __attribute__((visibility("default"))) const brevan::preview::PreviewModuleEntry* BrevanPreviewServer() {
    return &brevan::preview::Entry;
}
