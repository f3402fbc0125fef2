// A file's header fields and extra channels between OpenImageIO's image headers and the tool's
// own types, so that what describes the picture or the shot is written again.
#pragma once

#include <OpenImageIO/imageio.h>

#include "standalone/media/image/ImageCodec.h"

namespace brevan::cli {

// OpenImageIO's type for a channel type of the tool's.
OIIO::TypeDesc TypeDescOf(ChannelType type);

// The compression and the fields of stored that describe the picture or the shot: not
// those the writer sets itself (windows, channels, compression) nor OpenImageIO's own
// or a format's storage fields ("oiio:", "tiff:", "openexr:"...), nor the ICC profile,
// which goes with the colour.
FileMetadata MetadataOf(const OIIO::ImageSpec& stored, const std::string& format);

// Writes asked's attributes and compression into header.
void PutMetadata(const WriteHeader& asked, OIIO::ImageSpec& header);

// Adds asked's extra channels to header after its colour and alpha, each in its own
// type.
void AddExtraChannels(const WriteHeader& asked, OIIO::ImageSpec& header);

}  // namespace brevan::cli
