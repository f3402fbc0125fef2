// What the tool does on an interrupt, a hang-up or a termination request.
#pragma once

namespace brevan::cli {

// From here on, SIGINT, SIGTERM and SIGHUP are taken by a thread of their own, which
// removes the files being written and ends the run with 128 + the signal. Every other
// thread keeps them blocked. A signal the caller set to be ignored (nohup, trap '')
// stays ignored. Call before starting any thread.
void HandleInterrupts();

}  // namespace brevan::cli
