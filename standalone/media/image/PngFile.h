// PNG files through libpng: read at their own 8 or 16 bits, palette and grey expanded,
// transparency chunks turned into alpha; written quickly, at a light compression.
#pragma once

#include <memory>
#include <string>

#include "standalone/media/image/ImageCodec.h"

namespace brevan::cli {

// True when the file starts with the PNG signature.
bool HasPngSignature(const std::string& path);
// True when the name ends in ".png", in any case.
bool HasPngName(const std::string& path);

// Reads the header only; the rows are decoded, and their buffers allocated, when first asked for.
std::unique_ptr<ImageFileReader> OpenPngFile(const std::string& path, const ReadLimits& limits, std::string* error);
std::unique_ptr<ImageFileWriter> CreatePngFile();

// Starts the writer's threads and readies a zlib stream and buffers for each, for a
// caller to run beside reading a first frame large enough to be written in parts:
// fifteen threads mapping their buffers at once wait on each other for the process's
// memory lock. What cannot be had (memory, threads) is left for the writing to find.
void StartPngWriterThreads() noexcept;
// Whether an 8-bit RGBA image of this size is written in several parts, on several threads.
bool PngWrittenInParts(int64_t width, int64_t height);

// The size a PNG file's header gives, read from its first bytes alone; false when it
// does not start as a PNG file does.
bool PngImageSize(const std::string& path, int64_t* width, int64_t* height);

}  // namespace brevan::cli
