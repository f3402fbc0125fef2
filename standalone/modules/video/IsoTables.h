// QuickTime and MP4 files (ISO base media) tell the sizes of their sample tables, and
// FFmpeg's reader allocates each table at the size told before it reads it: a few bytes
// may claim gigabytes. The tables are walked here as that reader finds them, and each
// must fit in its box.
#pragma once

#include <string>

namespace brevan::video {

// "" when every table path holds fits in its box, else why not. For a file FFmpeg reads
// as QuickTime or MP4.
std::string IsoTablesBeyondTheFile(const std::string& path);

}  // namespace brevan::video
