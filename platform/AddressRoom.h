// Whether the process's address-space limit (ulimit -v) leaves room for a library that
// maps much and starts threads as it loads or on first use: OpenImageIO's libraries,
// and the thread pools there, end the process (or hang) when a thread cannot be
// started, where our own code would report that it is out of memory.
#pragma once

#include <cstddef>

namespace brevan::platform {

// Whether the process's address space is limited (RLIMIT_AS).
bool AddressSpaceIsLimited();

// True without a limit on the address space; with one, whether bytes of address space
// and threads threads (each with the default stack), all at once, can be had now.
// They are let go again before it returns.
bool RoomInAddressSpace(size_t bytes, int threads);

}  // namespace brevan::platform
