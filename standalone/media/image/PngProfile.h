// The ICC profile of a PNG file (its iCCP chunk), read and written through libpng.
#pragma once

#include <png.h>

#include <string>

namespace brevan::cli {

// The profile of the file whose info libpng has read, or "" when it has none (or one
// libpng found damaged and left out).
std::string PngProfile(png_structp png, png_infop info);

// Sets profile as the file's, before its info is written; nothing for an empty one.
void SetPngProfile(png_structp png, png_infop info, const std::string& profile);

}  // namespace brevan::cli
