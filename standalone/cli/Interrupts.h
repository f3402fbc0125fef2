// What the tool does on an interrupt, a hang-up or a termination request.
#pragma once

namespace brevan::cli {

// From here on, SIGINT, SIGTERM, SIGHUP, SIGQUIT and the other signals that would end
// the process are taken by a thread of their own, which removes the files being
// written and ends the run with 128 + the signal; SIGPIPE is ignored. Every other
// thread keeps them blocked. A signal the caller set to be ignored (nohup, trap '')
// stays ignored. Call before starting any thread.
void HandleInterrupts();

// Returns at once, unless an interrupt has arrived: then it waits for the interrupt to
// end the run. For a thread about to report a failure, which may be only the interrupt
// removing the file it was writing, or to end the run with a code of its own.
void OrAwaitTheInterrupt();

}  // namespace brevan::cli
