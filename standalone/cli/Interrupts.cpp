#include "standalone/cli/Interrupts.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "standalone/media/image/TemporaryFile.h"

namespace brevan::cli {

void HandleInterrupts() {
    static sigset_t signals;
    sigemptyset(&signals);
    bool any = false;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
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
        RemovePendingFiles();
        std::fprintf(stderr, "\nbrevan: interrupted\n");
        std::_Exit(128 + signal);
    }).detach();
}

}  // namespace brevan::cli
