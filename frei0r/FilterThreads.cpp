#include "FilterThreads.h"

#include "TbbRowScheduler.h"

namespace brevan::frei0r {

const RowScheduler& FilterRows() {
    // Made on first use, so a host that only lists the filter starts no threads.
    static const TbbRowScheduler rows;
    return rows;
}

}  // namespace brevan::frei0r
