// The readers and writers of image files, each for one file. PNG is read and written
// here through libpng; every other format goes through OpenImageIO in the formats
// module, which is loaded the first time such a file is met: a program linked with
// OpenImageIO takes a third of a second to start, more than a whole PNG frame.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brevan::cli {

// The channel types files store, as the tool converts them.
enum class ChannelType { UInt8, UInt16, Half, Float };

// Bytes of one channel value of the type.
constexpr size_t ChannelBytes(ChannelType type) {
    switch (type) {
        case ChannelType::UInt8: return 1;
        case ChannelType::UInt16:
        case ChannelType::Half: return 2;
        case ChannelType::Float: break;
    }
    return 4;
}

// A rectangle in a file's own pixel coordinates, for the windows of formats that store
// them (OpenEXR's data and display windows, TIFF's position): width 0 is none.
struct FileWindow {
    int64_t x = 0, y = 0, width = 0, height = 0;
};

// A field of a file's header that describes the picture or the shot (FramesPerSecond,
// Copyright, a studio's own), as OpenImageIO types it (its base type, aggregate,
// semantics and array length) with its values, strings apart.
struct FileAttribute {
    std::string name;
    std::array<int, 4> type{};
    std::vector<unsigned char> data;   // values that are not strings, as stored in memory
    std::vector<std::string> strings;  // the values of a string type
};

// What a file says beside its pixels, for a writer of the same kind to say again.
struct FileMetadata {
    std::string format;       // the reader's: "openexr", "tiff", "png", ...
    std::string compression;  // as the format names it ("piz", "lzw"); "" when it says none
    std::vector<FileAttribute> attributes;
};

// Channels of a picture beside the colour and alpha the effect renders (depth Z, mattes),
// the whole picture of each as float, interleaved in the order of names.
struct ExtraChannels {
    std::vector<std::string> names;
    std::vector<ChannelType> types;  // as the file stored each
    int64_t width = 0, height = 0;
    std::vector<float> values;  // width * height * names.size()
};

// The first subimage of a file, as its reader found it.
struct FileHeader {
    int64_t width = 0, height = 0;
    int64_t x = 0, y = 0;  // where the pixels lie: the data window's origin
    FileWindow display;    // the frame they belong to, when the file says
    int64_t depth = 1;     // slices of a volume image
    int channels = 0;
    int alphaChannel = -1;  // -1: none
    ChannelType type = ChannelType::UInt8;
    bool associatedAlpha = false;  // colour is stored multiplied by alpha
    // What the reader itself will hold while the rows are read (strips, tiles, an
    // interlaced copy), in bytes, as the header tells it.
    uint64_t readerBytes = 0;
    std::string iccProfile;                 // the embedded ICC colour profile as stored; empty: none
    std::vector<std::string> channelNames;  // each channel's, where the format names them
    std::vector<ChannelType> channelTypes;  // each channel's, where they differ; empty: all are type
    FileMetadata metadata;
    // The space the file tags its pixels with, in OpenImageIO's words ("sRGB", "Linear",
    // "lin_rec709"); empty: it says none.
    std::string colourSpace;
};

// What a reader may take. Known from the header, an image larger than these is left
// unread: the reader allocates nothing for its pixels or its chunks before the caller
// has seen the header and refused it.
struct ReadLimits {
    uint64_t maxPixels = UINT64_MAX;
    uint64_t maxBytes = UINT64_MAX;
};

class ImageFileReader {
public:
    virtual ~ImageFileReader() = default;
    virtual const FileHeader& header() const = 0;
    // Rows [y, y + count) of channels [0, channelEnd), packed, converted to type.
    // False on a failure, which error() describes.
    virtual bool readRows(int64_t y, int64_t count, int channelEnd, ChannelType type, void* rows) = 0;
    // The same rows, each handed to sink(y, row) as soon as it is read: the caller
    // converts it while it is still in the cache, and a reader that decodes row by row
    // hands out its own row without a copy. The row is valid during the call only.
    // Defined here: the formats module's readers take it as it is.
    virtual bool readRowsTo(int64_t y, int64_t count, int channelEnd, ChannelType type,
                            const std::function<void(int64_t y, const void* row)>& sink) {
        const size_t channelBytes = type == ChannelType::UInt8 ? 1 : type == ChannelType::Float ? 4 : 2;
        const size_t rowBytes = static_cast<size_t>(header().width) * static_cast<size_t>(std::max(channelEnd, 0)) *
                                channelBytes;
        std::vector<unsigned char> rows(rowBytes * static_cast<size_t>(std::max<int64_t>(count, 0)));
        if (!readRows(y, count, channelEnd, type, rows.data())) return false;
        for (int64_t j = 0; j < count; ++j) sink(y + j, rows.data() + static_cast<size_t>(j) * rowBytes);
        return true;
    }
    virtual std::string error() = 0;
};

// What is asked of a writer: the channels are red, green, blue and, when there are
// four, alpha.
struct WriteHeader {
    int64_t width = 0, height = 0;
    int64_t x = 0, y = 0;  // the data window's origin, where the format stores one
    FileWindow display;    // the display window, where the format stores one; none: the data window
    int channels = 4;
    ChannelType type = ChannelType::UInt8;
    bool associatedAlpha = false;
    std::string iccProfile;                                  // embedded where the format keeps one; empty: none
    std::string compression;                                 // the format's name for it; "": the writer's own choice
    const std::vector<FileAttribute>* attributes = nullptr;  // to write into the header
    // Written beside the colour, by writers that hold them (supportsExtraChannels()): of
    // the written size, row y of the picture beside row y of the colour.
    const ExtraChannels* extras = nullptr;
};

// Makes rows [y, y + count) of the image being written, packed, in the writer's
// openedType(). Called from several threads at once, for rows in any order.
using RowSource = std::function<void(int64_t y, int64_t count, void* rows)>;

class ImageFileWriter {
public:
    virtual ~ImageFileWriter() = default;
    // "png", "tiff", "openexr", ...
    virtual std::string formatName() const = 0;
    virtual bool supportsAlpha() const = 0;
    // Whether channels beyond colour and alpha, each in its own type, can be written.
    virtual bool supportsExtraChannels() const { return false; }
    // Starts writing header to path (a temporary name); the channel type may be changed
    // to the nearest the format stores, which openedType() then tells.
    virtual bool open(const std::string& path, const WriteHeader& header) = 0;
    virtual ChannelType openedType() const = 0;
    // Rows [y, y + count), packed, in openedType().
    virtual bool writeRows(int64_t y, int64_t count, const void* rows) = 0;
    // Writers that make their rows on several threads take every row at once from a
    // source instead of writeRows.
    virtual bool takesRowSource() const { return false; }
    virtual bool writeFromSource(const RowSource&) { return false; }
    // Finishes the file; its bytes are on the disk when this returns true.
    virtual bool close() = 0;
    virtual std::string error() = 0;
};

// The reader of path, or null with *error set ("no such file", "not a PNG file", ...).
// Only regular files are read: a device, a FIFO or a directory is refused by name.
std::unique_ptr<ImageFileReader> OpenImageFile(const std::string& path, std::string* error,
                                               const ReadLimits& limits = {});
// The writer for path's format, chosen by its extension; null with *error set when no
// format is known for the name.
std::unique_ptr<ImageFileWriter> CreateImageFile(const std::string& path, std::string* error);

// Text to draw as coverage (0 to 1) into a one-channel float image, the baseline of its
// first line starting at (x, y), in a font file of size pixels; lines end with '\n'.
struct TextRequest {
    float* coverage = nullptr;  // width x height, packed rows; null: only measured
    int width = 0, height = 0;
    int x = 0, y = 0;
    int size = 16;
    std::string text, font;
};

// Draws request's text, through the formats module (OpenImageIO draws it), and gives
// the width of its widest line; false with *error set when the module or the font
// cannot be had.
bool DrawText(const TextRequest& request, int* width, std::string* error);

// What the formats module exports, under FormatsModuleSymbol, for the formats but PNG.
struct FormatsModuleEntry {
    int version;
    std::unique_ptr<ImageFileReader> (*openReader)(const std::string& path, const ReadLimits& limits,
                                                   std::string* error);
    std::unique_ptr<ImageFileWriter> (*createWriter)(const std::string& path, std::string* error);
    bool (*drawText)(const TextRequest& request, int* width, std::string* error);
};
constexpr int FormatsModuleVersion = 5;
constexpr const char* FormatsModuleSymbol = "BrevanImageFormats";

}  // namespace brevan::cli
