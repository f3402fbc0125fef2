// What the formats module knows of image files before OpenImageIO opens one: which
// reader the file's content names, and the sizes its header claims that a reader would
// allocate as it opens the file, held to the file and the limits.
#pragma once

#include <cstdint>
#include <string>

#include "standalone/media/image/ImageCodec.h"

namespace brevan::cli {

// OpenImageIO's WebP reader keeps the whole picture it decoded, 8-bit RGBA.
constexpr uint64_t WebpDecodedBytesPerPixel = 4;

// The OpenImageIO reader ("tiff", "openexr", ...) the first bytes of path name (Targa,
// which has no signature, by its footer or its name), or "". Each file goes to that
// reader alone, never to every reader in turn.
std::string ReaderFor(const std::string& path);

// Why path's header, for reader, claims more than the file holds or the limits allow,
// or "" when it does not.
std::string HeaderBeyondTheFile(const std::string& path, const std::string& reader, const ReadLimits& limits);

}  // namespace brevan::cli
