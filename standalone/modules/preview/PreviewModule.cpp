/*
 * Runs the preview's web server on behalf of the tool that loads this module. BrevanPreviewServer
 * hands out an entry holding ServeReporting, which runs Serve and turns its exceptions into an
 * outcome and a message. Serve builds the session, binds the server, prints the address, sends the
 * browser there through a temporary page if asked, then blocks until the server stops.
 */
#include "standalone/modules/preview/PreviewModule.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <thread>

#include "standalone/modules/preview/PreviewServer.h"
#include "standalone/modules/preview/RenderSession.h"

// POSIX leaves this declaration to the program. OpenInBrowser passes it on so that xdg-open runs
// in the same environment as the tool.
extern char** environ;

namespace brevan::preview {

namespace {

// A page that sends the browser on to the address, in a folder only this user may
// enter: the browser is given its path, so the token stays off every command line,
// which any local user can read in ps. Removed when the preview stops; after an
// interrupt it stays behind in that folder, holding a token no server answers.
class RedirectPage {
public:
    explicit RedirectPage(const std::string& address) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::string pattern = std::string(runtime != nullptr && *runtime == '/' ? runtime : "/tmp") +
                              "/brevan-preview-XXXXXX";
        // mkdtemp fills in the X's in place and makes the folder with mode 0700. folder_ and path_
        // are set only as each step is reached, so after an early return the destructor tries to
        // remove no more than was begun.
        if (::mkdtemp(pattern.data()) == nullptr) return;
        folder_ = pattern;
        path_ = folder_ + "/open.html";
        const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file < 0) return;
        const std::string page =
            "<!DOCTYPE html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" + address +
            "\"><title>Brevan preview</title><a href=\"" + address + "\">Brevan preview</a>\n";
        // A short write counts as a failure. The test below calls close first, so the descriptor
        // is closed either way.
        const bool written = ::write(file, page.data(), page.size()) == static_cast<ssize_t>(page.size());
        if (::close(file) == 0 && written) ready_ = true;
    }
    ~RedirectPage() {
        if (!path_.empty()) ::unlink(path_.c_str());
        if (!folder_.empty()) ::rmdir(folder_.c_str());
    }
    RedirectPage(const RedirectPage&) = delete;
    RedirectPage& operator=(const RedirectPage&) = delete;

    bool ready() const { return ready_; }
    const std::string& path() const { return path_; }

private:
    std::string folder_, path_;
    bool ready_ = false;
};

// Runs xdg-open on the redirecting page, as a program of its own, without a shell.
void OpenInBrowser(const RedirectPage& page) {
    if (!page.ready()) {
        std::fprintf(stderr, "brevan: cannot write the page that opens the preview: open the address above yourself\n");
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = "xdg-open";
    std::string target = "file://" + page.path();
    std::vector<char*> argv = {program.data(), target.data(), nullptr};
    pid_t child = 0;
    // The error number is returned, not left in errno, hence strerror(failed) below.
    const int failed = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        std::fprintf(stderr, "brevan: cannot run xdg-open (%s): open the address above yourself\n",
                     std::strerror(failed));
        return;
    }
    // The wait has a thread of its own because xdg-open may run on for a while and Serve has yet
    // to start the server. It also reaps the child, which would otherwise stay a zombie. child is
    // copied since this function may return first.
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
           const std::vector<cli::ParameterOption>& parameters, const PreviewOptions& options, const std::string& tool,
           const std::string& pluginOption) {
    SessionSetup setup;
    setup.input = options.input;
    setup.output = options.output;
    setup.tool = tool;
    setup.pluginOption = pluginOption;
    setup.maxPixels = options.maxPixels;
    setup.maxMemory = options.maxMemory;
    setup.jobs = options.jobs;
    setup.depthBits = options.depthBits;
    setup.start = options.start;
    setup.colour = options.colour;
    // The server works on the session, so it is declared after it and destroyed before it: its
    // connection threads end while the session still exists.
    RenderSession session(module, declared, parameters, setup);
    PreviewServer server(session, MakeAccessToken());
    // Must come before Address: with port 0 the real port is known only once the socket is bound.
    server.Bind(options.port);
    std::printf("Previewing %s (%d x %d%s) at\n  %s\nCtrl-C stops the server.\n", options.input.c_str(),
                session.layerWidth(), session.layerHeight(),
                session.isSequence() ? (", " + std::to_string(session.frames().size()) + " frames").c_str() : "",
                server.Address().c_str());
    // Run blocks, and output into a pipe is buffered, so without this the address might not show
    // while the server runs.
    std::fflush(stdout);
    std::optional<RedirectPage> opener;
    // The socket already listens, so a browser quicker than Run waits in its queue. opener lasts
    // until Serve ends, because the browser reads the page some time after this call.
    if (options.open) OpenInBrowser(opener.emplace(server.Address()));
    if (!server.Run()) throw cli::ToolError("the preview server stopped on an error");
}

// Failures are handed back as messages: no exception crosses the module's edge.
ServeOutcome ServeReporting(const hostemu::PluginModule& module,
                            const std::vector<hostemu::DeclaredParameter>& declared,
                            const std::vector<cli::ParameterOption>& parameters, const PreviewOptions& options,
                            const std::string& tool, const std::string& pluginOption, std::string* error) {
    // *error is written only on failure. UsageError has its own clause ahead of the general one,
    // so that it keeps its separate outcome.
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

// C linkage keeps the name unmangled, and it must match PreviewModuleSymbol. The entry is static
// data of the module, so the pointer is good only while the module stays loaded.
extern "C" __attribute__((visibility("default"))) const brevan::preview::PreviewModuleEntry* BrevanPreviewServer() {
    return &brevan::preview::Entry;
}
