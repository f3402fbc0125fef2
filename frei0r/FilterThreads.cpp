#include "frei0r/FilterThreads.h"

#include "platform/PoolRowScheduler.h"

namespace brevan::frei0r {

const RowScheduler& FilterRows() {
    // The pool starts on first use, so a host that only lists the filter starts no
    // threads; a thread it cannot start is done without, never ending the host.
    static const PoolRowScheduler rows;
    return rows;
}

}  // namespace brevan::frei0r
