// The threads the filter spreads a frame's rows over.
#pragma once

#include "renderer/RowScheduler.h"

namespace brevan::frei0r {

// Every core the process may use, shared by all instances: a host running several instances at once does
// not get a pool of threads per instance.
const RowScheduler& FilterRows();

}  // namespace brevan::frei0r
