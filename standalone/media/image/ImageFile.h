// Image files in and out of the host's pixel layout: ARGB, straight colour, 16-bit
// channels running 0 to 32768.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/FrameMemory.h"
#include "standalone/media/image/ImageCodec.h"
#include "standalone/media/image/LimitTexts.h"
#include "renderer/PixelBuffer.h"

namespace brevan::cli {

// A failure the tool reports and exits on; the message is complete and names the file.
struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What a file's channels were, so the result is written back the same way.
struct FileLayout {
    ChannelType channelType = ChannelType::UInt8;
    bool associatedAlpha = false;  // colour was stored multiplied by alpha
    // Where the layer lies in the file's coordinates (its data window), and the frame
    // the file gave it (none for most formats).
    int64_t originX = 0, originY = 0;
    FileWindow display;
    // What a result is laid over in a file without alpha: red, green, blue.
    std::array<uint8_t, 3> background{0, 0, 0};
    // The input's ICC profile, written with the result where the format keeps one.
    std::string iccProfile;
    // The input's header fields, written into any format that keeps them, and its
    // compression, kept by a file of its own format unless compression names another.
    std::shared_ptr<const FileMetadata> metadata;
    std::string compression;
    // The input's channels beside colour and alpha, by name, and their pixels when they
    // are to be written beside the result's (ReadExtraChannels).
    std::vector<std::string> extraChannels;
    std::shared_ptr<const ExtraChannels> extras;
};

// Pixels in the host's layout, owned, starting transparent black. Rows are packed:
// rowBytes = width * PixelSize(depth).
class LayerImage {
public:
    LayerImage() = default;
    LayerImage(PixelDepth depth, int32_t width, int32_t height);
    // Not cleared, for an image every pixel of which is written next: takes the pixels
    // of storage when they are of the same size, else allocates.
    LayerImage(PixelDepth depth, int32_t width, int32_t height, LayerImage&& storage);

    PixelDepth depth() const { return depth_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    PixelBuffer view() const;

private:
    PixelDepth depth_ = PixelDepth::Depth8;
    int32_t width_ = 0, height_ = 0;
    platform::FrameBytes pixels_;
};

// The host's 16-bit white is 32768; files use 65535. Both directions round to nearest,
// and host -> file -> host gives back every host value 0..32768.
constexpr uint16_t FileToHost16(uint32_t fileValue) {
    return static_cast<uint16_t>((fileValue * 32768u + 32767u) / 65535u);
}
constexpr uint16_t HostToFile16(uint32_t hostValue) {
    if (hostValue >= 32768u) return 65535u;
    return static_cast<uint16_t>((hostValue * 65535u + 16384u) / 32768u);
}

// The depth a file renders at by default: 8- and 16-bit integers keep their size,
// everything else (half, float, other integer widths) renders as float.
PixelDepth DefaultDepthFor(ChannelType type);
// The file channels of a render depth: 8 and 16 bits, or float.
ChannelType ChannelTypeFor(PixelDepth depth);

struct ReadImage {
    LayerImage image;
    FileLayout layout;
};

// Reads the first subimage of path at depth (or its default depth). Refuses, before
// allocating, an image of more than maxPixels pixels, or one whose pixels, held twice
// (by the tool and by the host), need more than maxBytes. Grey is spread to red, green
// and blue; a missing alpha reads as fully opaque; associated alpha is divided out.
// The image takes reuse's pixels when they are of its size (a sequence's next frame).
ReadImage ReadLayerImage(const std::string& path, std::optional<PixelDepth> depth, uint64_t maxPixels,
                         uint64_t maxBytes = UINT64_MAX, LayerImage* reuse = nullptr);

// The same, from a reader already open; path names it in messages.
ReadImage ReadLayerImage(ImageFileReader& reader, const std::string& path, std::optional<PixelDepth> depth,
                         uint64_t maxPixels, uint64_t maxBytes = UINT64_MAX, LayerImage* reuse = nullptr);

// The channels of path that the layer does not take (layout.extraChannels), all of the
// picture, as float. Throws ToolError.
std::shared_ptr<const ExtraChannels> ReadExtraChannels(const std::string& path, uint64_t maxBytes);

// Writes the rectangle (left, top) to (left+width, top+height) of image to path, in
// channelType where the format allows it (else the closest the format offers),
// associated alpha for formats that store it so, laid over layout.background for
// formats without alpha. The file appears under its name only when complete: it is
// written to a temporary name in the same directory and renamed. Formats that store
// windows get the data window at origin and layout's display window (when it has one).
void WriteLayerImage(const std::string& path, const PixelBuffer& image, int32_t left, int32_t top, int32_t width,
                     int32_t height, const FileLayout& layout, FileWindow origin = {});

// The same through a writer not yet open, which is opened on writtenPath; path names
// the result in messages. The writer is closed, and left to the caller.
void WriteLayerImage(ImageFileWriter& writer, const std::string& writtenPath, const std::string& path,
                     const PixelBuffer& image, int32_t left, int32_t top, int32_t width, int32_t height,
                     const FileLayout& layout, FileWindow origin = {});

}  // namespace brevan::cli
