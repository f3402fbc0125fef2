// frei0r's RGBA8888 frames (bytes red, green, blue, alpha in memory) and the
// renderer's alpha-first 8-bit pixels. Both keep colour straight.
#pragma once

#include <cstddef>
#include <cstdint>

#include "renderer/PixelBuffer.h"

namespace brevan::frei0r {

void UnpackRgba(const uint32_t* frame, size_t pixelCount, Pixel8* pixels);
void PackRgba(const Pixel8* pixels, size_t pixelCount, uint32_t* frame);

}  // namespace brevan::frei0r
