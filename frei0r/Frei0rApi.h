// The frei0r C API. Its header declares the entry points without C linkage.
#pragma once

extern "C" {
#include <frei0r.h>
}
