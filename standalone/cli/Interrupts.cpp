#include "standalone/cli/Interrupts.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "standalone/media/image/TemporaryFile.h"

namespace brevan::cli {

namespace {
std::atomic<bool> arrived{false};
}  // namespace

void HandleInterrupts() {
    static sigset_t signals;
    sigemptyset(&signals);
    bool any = false;
    // A write to a reader that has gone (`brevan ... | head`) fails with EPIPE instead of
    // ending the tool, whose output files are its work and are committed regardless.
    signal(SIGPIPE, SIG_IGN);
    // Every signal whose default is to end the process, so none leaves a temporary.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF}) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&signals, signal);
        any = true;
    }
    if (!any) return;
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([] {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) return;
        arrived.store(true);
        RemovePendingFiles();
        std::fprintf(stderr, "\nbrevan: interrupted\n");
        std::_Exit(128 + signal);
    }).detach();
}

void OrAwaitTheInterrupt() {
    if (!arrived.load()) return;
    // The writes this thread saw fail were the interrupt's doing: the interrupt's own
    // thread ends the process, with its code, in a moment.
    for (;;) ::pause();
}

}  // namespace brevan::cli
