// Where the tool finds the files it loads at run time.
#pragma once

#include <string>

namespace brevan::cli {

// The file of built's name next to the running executable when there is one (an
// installed tool), else built, where the build put it.
std::string BesideToolOr(const std::string& built);

}  // namespace brevan::cli
