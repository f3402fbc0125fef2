// The pictures the preview page shows: the layer brought down to the preview's size,
// and a rendered result as an 8-bit PNG held in memory.
#pragma once

#include <cstdint>
#include <string>

#include "standalone/frames/FrameColour.h"
#include "standalone/media/image/ImageFile.h"
#include "renderer/PixelBuffer.h"

namespace brevan::preview {

// source resampled to width x height (each at least 1) at its own depth: every target
// pixel is the area-weighted average of the source pixels under it, colour weighted by
// alpha so transparent pixels lend no colour to their neighbours.
cli::LayerImage ScaleLayer(const PixelBuffer& source, int32_t width, int32_t height);

// image as an 8-bit RGBA PNG, at a light compression that costs little time; colour
// beyond the channel's range is clamped.
std::string EncodePreviewPng(const PixelBuffer& image);
// The same, seen through display (the colour configuration's display view), when given.
std::string EncodePreviewPng(const PixelBuffer& image, const cli::ColourConversion* display);

}  // namespace brevan::preview
