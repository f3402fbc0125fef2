// Where the tool finds the files it loads at run time.
#pragma once

#include <string>

namespace brevan::cli {

// Where an installed tool's modules lie, relative to the prefix it is installed in
// (PREFIX/bin/brevan loads PREFIX/lib/brevan/Brevan.so).
constexpr const char* InstalledModuleDirectory = "lib/brevan";

// The file of built's name next to the running executable (a copied tool), else in
// InstalledModuleDirectory of the prefix above it (an installed tool), else built,
// where the build put it.
std::string BesideToolOr(const std::string& built);

}  // namespace brevan::cli
