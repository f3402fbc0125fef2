// The formats module: every image format but PNG, through OpenImageIO. Loaded by the
// tool only when such a file is met, so runs on PNG files do not pay OpenImageIO's
// start-up.
#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "standalone/media/image/CheckedFile.h"
#include "standalone/media/image/ImageCodec.h"
#include "standalone/media/image/LimitTexts.h"

namespace brevan::cli {

namespace {

using OIIO::TypeDesc;

std::string OiioMessage(const std::string& text) {
    std::string message = text;
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return message.empty() ? "unknown error" : message;
}

ChannelType ChannelTypeOf(TypeDesc type) {
    switch (type.basetype) {
        case TypeDesc::UINT8: return ChannelType::UInt8;
        case TypeDesc::UINT16: return ChannelType::UInt16;
        case TypeDesc::HALF: return ChannelType::Half;
        default: return ChannelType::Float;
    }
}

TypeDesc TypeDescOf(ChannelType type) {
    switch (type) {
        case ChannelType::UInt8: return TypeDesc::UINT8;
        case ChannelType::UInt16: return TypeDesc::UINT16;
        case ChannelType::Half: return TypeDesc::HALF;
        case ChannelType::Float: break;
    }
    return TypeDesc::FLOAT;
}

// OpenImageIO's WebP reader keeps the whole picture it decoded, 8-bit RGBA.
constexpr uint64_t WebpDecodedBytesPerPixel = 4;

// Rows of a scanline file are read as they are asked for; a tiled file cannot be read
// by rows, so a whole band of tiles is read at once and the rows are taken from it.
// Any failure the library records, even on a read it reports as done (a truncated or
// damaged file), fails the read.
class OiioReader final : public ImageFileReader {
public:
    explicit OiioReader(std::unique_ptr<OIIO::ImageInput> input) : input_(std::move(input)) {
        const OIIO::ImageSpec& stored = input_->spec();
        header_.width = stored.width;
        header_.height = stored.height;
        header_.depth = stored.depth;
        header_.x = stored.x;
        header_.y = stored.y;
        if (stored.full_width > 0 && stored.full_height > 0 &&
            (stored.full_x != stored.x || stored.full_y != stored.y || stored.full_width != stored.width ||
             stored.full_height != stored.height)) {
            header_.display = FileWindow{stored.full_x, stored.full_y, stored.full_width, stored.full_height};
        }
        header_.channels = stored.nchannels;
        header_.alphaChannel = (stored.alpha_channel >= 0 && stored.alpha_channel < stored.nchannels) ? stored.alpha_channel : -1;
        header_.type = ChannelTypeOf(stored.format);
        header_.associatedAlpha = header_.alphaChannel >= 0 && stored.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;
        // The library's copy of a strip or a band of tiles in the file's own type, and
        // for tiles the band kept here.
        const uint64_t pixelBytes = static_cast<uint64_t>(std::max(stored.nchannels, 0)) * ChannelBytes(header_.type);
        const uint64_t width = static_cast<uint64_t>(std::max(stored.width, 0));
        if (std::strcmp(input_->format_name(), "webp") == 0) {
            header_.readerBytes = WebpDecodedBytesPerPixel * width * static_cast<uint64_t>(std::max(stored.height, 0));
        } else if (tiled()) {
            const uint64_t tileWidth = static_cast<uint64_t>(stored.tile_width);
            const uint64_t bandWidth = (width + tileWidth - 1) / tileWidth * tileWidth;
            header_.readerBytes = 2 * bandWidth * static_cast<uint64_t>(stored.tile_height) * pixelBytes;
        } else {
            const int strip = stored.get_int_attribute("tiff:RowsPerStrip", 64);
            const uint64_t rows = static_cast<uint64_t>(std::clamp(strip, 1, std::max(stored.height, 1)));
            header_.readerBytes = 2 * rows * width * pixelBytes;
        }
    }
    ~OiioReader() override { input_->close(); }

    const FileHeader& header() const override { return header_; }
    bool readRows(int64_t y, int64_t count, int channelEnd, ChannelType type, void* rows) override {
        if (y < 0 || count < 0 || y + count > header_.height || channelEnd < 1 || channelEnd > header_.channels) {
            message_ = "rows were asked outside the image";
            return false;
        }
        if (count == 0) return true;
        const OIIO::ImageSpec& stored = input_->spec();
        bool done;
        if (tiled()) {
            done = readFromTiles(y, count, channelEnd, type, static_cast<unsigned char*>(rows));
        } else {
            done = input_->read_scanlines(0, 0, static_cast<int>(stored.y + y), static_cast<int>(stored.y + y + count),
                                          stored.z, 0, channelEnd, TypeDescOf(type), rows);
        }
        return done && !input_->has_error();
    }
    std::string error() override {
        if (!message_.empty()) return message_;
        return OiioMessage(input_->geterror());
    }

private:
    bool tiled() const {
        const OIIO::ImageSpec& stored = input_->spec();
        return stored.tile_width > 0 && stored.tile_height > 0;
    }

    bool readFromTiles(int64_t y, int64_t count, int channelEnd, ChannelType type, unsigned char* out) {
        const OIIO::ImageSpec& stored = input_->spec();
        const int64_t tileHeight = stored.tile_height;
        const size_t rowBytes = static_cast<size_t>(header_.width) * channelEnd * ChannelBytes(type);
        for (int64_t row = y; row < y + count; ++row, out += rowBytes) {
            if (row < bandTop_ || row >= bandTop_ + bandRows_ || channelEnd != bandChannels_ || type != bandType_) {
                bandTop_ = row / tileHeight * tileHeight;
                bandRows_ = std::min(tileHeight, header_.height - bandTop_);
                bandChannels_ = channelEnd;
                bandType_ = type;
                band_.resize(rowBytes * static_cast<size_t>(bandRows_));
                const int top = static_cast<int>(stored.y + bandTop_);
                if (!input_->read_tiles(0, 0, stored.x, stored.x + stored.width, top, top + static_cast<int>(bandRows_),
                                        stored.z, stored.z + std::max(stored.depth, 1), 0, channelEnd,
                                        TypeDescOf(type), band_.data())) {
                    bandRows_ = 0;
                    return false;
                }
            }
            std::memcpy(out, band_.data() + static_cast<size_t>(row - bandTop_) * rowBytes, rowBytes);
        }
        return true;
    }

    std::unique_ptr<OIIO::ImageInput> input_;
    FileHeader header_;
    std::string message_;
    std::vector<unsigned char> band_;
    int64_t bandTop_ = 0, bandRows_ = 0;
    int bandChannels_ = 0;
    ChannelType bandType_ = ChannelType::UInt8;
};

// OpenImageIO's writers take their bytes through this where they can.
class CheckedProxy final : public OIIO::Filesystem::IOProxy {
public:
    explicit CheckedProxy(const std::string& path) : IOProxy(path, Write), file_(path) {}
    ~CheckedProxy() override { close(); }

    const char* proxytype() const override { return "checked-file"; }
    bool opened() const override { return file_.opened(); }
    void close() override {
        file_.close();
        m_mode = Closed;
    }
    bool seek(int64_t offset) override {
        if (offset < 0) return false;
        m_pos = offset;
        return true;
    }
    size_t read(void* buffer, size_t size) override {
        const size_t done = file_.read(buffer, size, m_pos);
        m_pos += static_cast<int64_t>(done);
        return done;
    }
    size_t pread(void* buffer, size_t size, int64_t offset) override { return file_.read(buffer, size, offset); }
    size_t write(const void* buffer, size_t size) override {
        file_.write(buffer, size, m_pos);
        m_pos += static_cast<int64_t>(size);
        return size;
    }
    size_t pwrite(const void* buffer, size_t size, int64_t offset) override {
        file_.write(buffer, size, offset);
        return size;
    }
    size_t size() const override { return static_cast<size_t>(file_.size()); }

    const CheckedFile& file() const { return file_; }

private:
    CheckedFile file_;
};

int BitsOf(ChannelType type) {
    switch (type) {
        case ChannelType::UInt8: return 8;
        case ChannelType::UInt16: return 16;
        default: return 32;
    }
}

class OiioWriter final : public ImageFileWriter {
public:
    explicit OiioWriter(std::unique_ptr<OIIO::ImageOutput> output) : output_(std::move(output)) {}
    // The writer lets go of its bytes before they close.
    ~OiioWriter() override {
        output_.reset();
        bytes_.reset();
    }

    std::string formatName() const override { return output_->format_name(); }
    bool supportsAlpha() const override { return output_->supports("alpha") != 0; }

    bool open(const std::string& path, const WriteHeader& asked) override {
        OIIO::ImageSpec header(static_cast<int>(asked.width), static_cast<int>(asked.height), asked.channels,
                               TypeDescOf(asked.type));
        if (asked.channels == 4) header.alpha_channel = 3;
        if (asked.channels == 4 && !asked.associatedAlpha) header.attribute("oiio:UnassociatedAlpha", 1);
        PlaceWindows(asked, header);
        if (!start(path, header)) return false;
        opened_ = ChannelTypeOf(output_->spec().format);
        if (BitsOf(opened_) < BitsOf(asked.type) && opened_ == ChannelType::UInt8) {
            // The format has no float channels: take its 16-bit ones rather than 8 bits.
            output_->close();
            header.set_format(TypeDesc::UINT16);
            if (!start(path, header)) return false;
            opened_ = ChannelTypeOf(output_->spec().format);
        }
        return true;
    }
    ChannelType openedType() const override { return opened_; }
    bool writeRows(int64_t y, int64_t count, const void* rows) override {
        const int ybegin = output_->spec().y;
        return output_->write_scanlines(static_cast<int>(ybegin + y), static_cast<int>(ybegin + y + count), 0,
                                        TypeDescOf(opened_), rows);
    }
    bool close() override {
        if (!output_->close()) return false;
        if (bytes_) {
            bytes_->close();
            if (bytes_->file().error() != 0) {
                message_ = bytes_->file().message();
                return false;
            }
        }
        return true;
    }
    std::string error() override {
        if (!message_.empty()) return message_;
        return OiioMessage(output_->geterror());
    }

private:
    // The data window where the format keeps one (a negative origin only where it may
    // be negative), the display window where it keeps that.
    void PlaceWindows(const WriteHeader& asked, OIIO::ImageSpec& header) const {
        const bool negative = asked.x < 0 || asked.y < 0 || asked.display.x < 0 || asked.display.y < 0;
        if (negative && output_->supports("negativeorigin") == 0) return;
        if (output_->supports("origin") != 0) {
            header.x = static_cast<int>(asked.x);
            header.y = static_cast<int>(asked.y);
            header.full_x = header.x;
            header.full_y = header.y;
        }
        if (asked.display.width > 0 && output_->supports("displaywindow") != 0) {
            header.full_x = static_cast<int>(asked.display.x);
            header.full_y = static_cast<int>(asked.display.y);
            header.full_width = static_cast<int>(asked.display.width);
            header.full_height = static_cast<int>(asked.display.height);
        }
    }

    // Where the format's writer takes its bytes through a proxy, they go through one
    // that keeps every failure; the others write the file themselves and report what
    // they find.
    bool start(const std::string& path, const OIIO::ImageSpec& header) {
        if (output_->supports("ioproxy") != 0) {
            bytes_ = std::make_unique<CheckedProxy>(path);
            output_->set_ioproxy(bytes_.get());
        }
        return output_->open(path, header);
    }

    std::unique_ptr<OIIO::ImageOutput> output_;
    std::unique_ptr<CheckedProxy> bytes_;
    ChannelType opened_ = ChannelType::UInt8;
    std::string message_;
};

// The bytes OpenEXR reads for a value of a fixed-size attribute type, whatever size the
// header gives it; 0 for the types read at the header's size.
int64_t ExrFixedSize(const std::string& type) {
    static const std::pair<const char*, int64_t> sizes[] = {
        {"box2i", 16},   {"box2f", 16},  {"chromaticities", 32}, {"compression", 1}, {"double", 8},
        {"envmap", 1},   {"float", 4},   {"int", 4},             {"keycode", 28},    {"lineOrder", 1},
        {"m33f", 36},    {"m33d", 72},   {"m44f", 64},           {"m44d", 128},      {"rational", 8},
        {"tiledesc", 9}, {"timecode", 8}, {"v2i", 8},            {"v2f", 8},         {"v2d", 16},
        {"v3i", 12},     {"v3f", 12},    {"v3d", 24},            {"deepImageState", 1}};
    for (const auto& [name, bytes] : sizes) {
        if (type == name) return bytes;
    }
    return 0;
}

// OpenEXR allocates a header's string, preview and unknown attributes at the size the
// header gives them, before reading them: a few bytes may claim gigabytes. The header
// is walked here as the library reads it, and every such size must lie within the
// file. "" when it does (or the file is no OpenEXR file), else why not.
std::string ExrAttributesBeyondTheFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return "";
    std::fseek(file, 0, SEEK_END);
    const int64_t end = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    unsigned char start[8] = {};
    std::string why;
    auto readName = [&](std::string* name) {
        name->clear();
        for (int c; (c = std::fgetc(file)) != EOF;) {
            if (c == 0) return true;
            if (name->size() >= 256) return false;
            name->push_back(static_cast<char>(c));
        }
        return false;
    };
    auto readInt = [&](int64_t* value) {
        unsigned char bytes[4];
        if (std::fread(bytes, 1, 4, file) != 4) return false;
        *value = static_cast<int32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24);
        return true;
    };
    const std::string cut = "the OpenEXR header is cut short";
    if (std::fread(start, 1, 8, file) == 8 && start[0] == 0x76 && start[1] == 0x2f && start[2] == 0x31 &&
        start[3] == 0x01) {
        const bool multipart = (start[5] & 0x10) != 0;
        for (bool more = true; more && why.empty();) {
            int attributes = 0;
            for (std::string name, type; why.empty(); ++attributes) {
                int64_t size = 0;
                if (!readName(&name)) {
                    why = cut;
                    break;
                }
                if (name.empty()) break;  // the end of this part's header
                if (!readName(&type) || !readInt(&size)) {
                    why = cut;
                    break;
                }
                const int64_t left = end - std::ftell(file);
                if (const int64_t fixed = ExrFixedSize(type); fixed > 0) {
                    std::fseek(file, static_cast<long>(std::min(fixed, left)), SEEK_CUR);
                } else if (type == "chlist") {
                    // Channels until an empty name: name, type, linear, 3 reserved, 2 samplings.
                    for (std::string channel; readName(&channel) && !channel.empty();) {
                        std::fseek(file, 16, SEEK_CUR);
                    }
                } else if (type == "preview") {
                    int64_t width = 0, height = 0;
                    if (!readInt(&width) || !readInt(&height)) {
                        why = cut;
                        break;
                    }
                    const int64_t bytes = uint32_t(width) * uint64_t(uint32_t(height)) * 4 > uint64_t(INT64_MAX / 2)
                                              ? INT64_MAX
                                              : int64_t(uint32_t(width) * uint64_t(uint32_t(height)) * 4);
                    if (bytes > end - std::ftell(file)) {
                        why = "the OpenEXR header's preview image claims more bytes than the file holds";
                        break;
                    }
                    std::fseek(file, static_cast<long>(bytes), SEEK_CUR);
                } else if (size < 0 || size > left) {
                    why = "the OpenEXR header's attribute \"" + name + "\" claims " + std::to_string(size) +
                          " bytes, more than the file holds";
                } else {
                    std::fseek(file, static_cast<long>(size), SEEK_CUR);
                }
            }
            more = multipart && attributes > 0;  // a multi-part file ends on an empty header
        }
    }
    std::fclose(file);
    return why;
}

// The first and the last bytes of a file, which name its format.
struct FileEnds {
    std::string first, last;
};

FileEnds ReadEnds(const std::string& path) {
    FileEnds ends;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return ends;
    char bytes[32];
    ends.first.assign(bytes, std::fread(bytes, 1, sizeof bytes, file));
    constexpr long FooterBytes = 18;
    if (std::fseek(file, -FooterBytes, SEEK_END) == 0) ends.last.assign(bytes, std::fread(bytes, 1, FooterBytes, file));
    std::fclose(file);
    return ends;
}

bool StartsWith(std::string_view text, std::string_view start, size_t at = 0) {
    return text.size() >= at + start.size() && text.substr(at, start.size()) == start;
}

// The reader a file's content names, or "": each file goes to that one reader alone,
// never to every reader in turn, as some allocate for whatever size a few bytes claim.
// Targa has no signature: a name of its own, or its footer, makes it one.
std::string FormatOf(const std::string& path, const FileEnds& ends) {
    using namespace std::literals;
    static const std::pair<const char*, std::string_view> signatures[] = {
        {"tiff", "II*\0"sv},
        {"tiff", "MM\0*"sv},
        {"tiff", "II+\0"sv},  // BigTIFF
        {"tiff", "MM\0+"sv},
        {"openexr", "\x76\x2f\x31\x01"sv},
        {"jpeg", "\xff\xd8\xff"sv},
        {"bmp", "BM"sv},
        {"hdr", "#?"sv},
        {"dpx", "SDPX"sv},
        {"dpx", "XPDS"sv},
        {"cineon", "\x80\x2a\x5f\xd7"sv},
        {"cineon", "\xd7\x5f\x2a\x80"sv},
        {"sgi", "\x01\xda"sv},
    };
    const std::string_view first = ends.first;
    for (const auto& [format, signature] : signatures) {
        if (StartsWith(first, signature)) return format;
    }
    if (StartsWith(first, "RIFF") && StartsWith(first, "WEBP", 8)) return "webp";
    if (first.size() >= 3 && first[0] == 'P' && std::strchr("123456", first[1]) != nullptr &&
        std::isspace(static_cast<unsigned char>(first[2]))) {
        return "pnm";
    }
    std::string extension = std::filesystem::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ends.last == std::string_view("TRUEVISION-XFILE.\0", 18) || extension == ".tga" || extension == ".tpic") {
        return "targa";
    }
    return "";
}

uint32_t Little(std::string_view bytes, size_t at, int count) {
    uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// OpenImageIO's WebP reader decodes the whole picture, 8-bit RGBA, as it opens the
// file: the size its header claims is held to the limits before, with the least the
// tool then holds (the layer twice at 8 bits) beside it. "" when within them.
std::string WebpBeyondLimits(std::string_view first, const ReadLimits& limits) {
    const std::string_view chunk = first.substr(12, 4);
    if (first.size() < (chunk == "VP8L" ? 25u : 30u)) return "the WebP header is cut short";
    int64_t width = 0, height = 0;
    if (chunk == "VP8X") {
        width = int64_t{Little(first, 24, 3)} + 1;
        height = int64_t{Little(first, 27, 3)} + 1;
    } else if (chunk == "VP8L") {
        const uint32_t size = Little(first, 21, 4);
        width = (size & 0x3fff) + 1;
        height = (size >> 14 & 0x3fff) + 1;
    } else if (chunk == "VP8 ") {
        width = Little(first, 26, 2) & 0x3fff;
        height = Little(first, 28, 2) & 0x3fff;
    } else {
        return "the WebP file has no picture header";
    }
    const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (pixels > limits.maxPixels) return PixelLimitText(width, height, limits.maxPixels);
    const uint64_t bytes = (WebpDecodedBytesPerPixel + 2 * 4) * pixels;
    if (bytes > limits.maxBytes) return MemoryLimitText(width, height, bytes, limits.maxBytes);
    return "";
}

std::unique_ptr<ImageFileReader> OpenReader(const std::string& path, const ReadLimits& limits, std::string* error) {
    const FileEnds ends = ReadEnds(path);
    const std::string format = FormatOf(path, ends);
    if (format.empty()) {
        *error = "not an image file of a format the tool reads (PNG, TIFF, OpenEXR, JPEG, DPX, Cineon, BMP, Targa, "
                 "Radiance HDR, PNM, SGI or WebP)";
        return nullptr;
    }
    *error = format == "openexr" ? ExrAttributesBeyondTheFile(path)
             : format == "webp"  ? WebpBeyondLimits(ends.first, limits)
                                 : "";
    if (!error->empty()) return nullptr;
    // Keep associated and unassociated alpha as stored: unassociated TIFF then comes in
    // untouched, and the header says which of the two it is.
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::create(format, false, &config);
    OIIO::ImageSpec opened;
    if (!input || !input->open(path, opened, config)) {
        *error = OiioMessage(input ? input->geterror() : OIIO::geterror());
        return nullptr;
    }
    return std::make_unique<OiioReader>(std::move(input));
}

std::unique_ptr<ImageFileWriter> CreateWriter(const std::string& path, std::string* error) {
    auto output = OIIO::ImageOutput::create(path);
    if (!output) {
        OIIO::geterror();  // not kept: the name alone says what is wrong
        *error = "no image format is known for this file name";
        return nullptr;
    }
    return std::make_unique<OiioWriter>(std::move(output));
}

bool DrawTextWithOiio(const TextRequest& request, int* width, std::string* error) {
    std::error_code missing;
    if (!std::filesystem::is_regular_file(request.font, missing)) {
        *error = "there is no font file " + request.font;
        return false;
    }
    const OIIO::ROI size = OIIO::ImageBufAlgo::text_size(request.text, request.size, request.font);
    if (!size.defined()) {
        *error = "cannot draw text in " + request.font + ": " + OiioMessage(OIIO::geterror());
        return false;
    }
    *width = size.width();
    if (request.coverage == nullptr) return true;
    OIIO::ImageBuf canvas(OIIO::ImageSpec(request.width, request.height, 1, TypeDesc::FLOAT), request.coverage);
    const float white = 1.0f;
    if (!OIIO::ImageBufAlgo::render_text(canvas, request.x, request.y, request.text, request.size, request.font,
                                         OIIO::cspan<float>(&white, 1))) {
        *error = "cannot draw text in " + request.font + ": " + OiioMessage(canvas.geterror());
        return false;
    }
    return true;
}

const FormatsModuleEntry entry{FormatsModuleVersion, OpenReader, CreateWriter, DrawTextWithOiio};

}  // namespace

}  // namespace brevan::cli

extern "C" __attribute__((visibility("default"))) const brevan::cli::FormatsModuleEntry* BrevanImageFormats() {
    return &brevan::cli::entry;
}
