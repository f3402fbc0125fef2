// The colour chunks of a PNG file (its ICC profile, sRGB and gamma), through libpng.
#pragma once

#include <png.h>

#include <string>

namespace brevan::cli {

// The profile of the file whose info libpng has read, or "" when it has none (or one
// libpng found damaged and left out).
std::string PngProfile(png_structp png, png_infop info);

// The space the file's sRGB chunk ("sRGB") or a gamma chunk of 1.0 ("Linear") says,
// in OpenImageIO's words; "" when it says neither.
std::string PngColourSpace(png_structp png, png_infop info);

// Sets profile as the file's, before its info is written; nothing for an empty one.
void SetPngProfile(png_structp png, png_infop info, const std::string& profile);

}  // namespace brevan::cli
