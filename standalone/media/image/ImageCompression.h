// The compressions image outputs take by name (--compression), for the formats whose
// writers choose among several.
#pragma once

#include <string>

namespace brevan::cli {

// Why an image written to path cannot be compressed as name ("piz", "zip:6", "lzw"),
// or "" when it can.
std::string CheckImageCompression(const std::string& path, const std::string& name);

}  // namespace brevan::cli
