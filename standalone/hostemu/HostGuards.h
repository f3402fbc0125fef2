// The byte patterns of a checking session: guard bytes around its worlds and blocks,
// and the test for records the plug-in must hand over cleared.
#pragma once

#include <cstddef>

namespace brevan::hostemu {

// storage holds guard bytes, size bytes of content, then guard bytes again: sets the
// guards to a fixed pattern, or says whether they still hold it (a changed byte is a
// stray write).
void FillGuards(unsigned char* storage, size_t guard, size_t size);
bool GuardsIntact(const unsigned char* storage, size_t guard, size_t size);

// Whether size bytes at data are all zero.
bool AllZero(const void* data, size_t size);

}  // namespace brevan::hostemu
